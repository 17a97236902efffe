#include "http/WireBandwidthThrottle.h"

#include <algorithm>
#include <numeric>

namespace portico::http {

WireBandwidthThrottle::WireBandwidthThrottle(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

bool WireBandwidthThrottle::throttledLocked() const {
  // A limit of 0 means no limit, with or without the WWAN rule: the overshoot would divide by it.
  return maxBandwidth_ > 0 && (throttled_ || !wwanOnly_);
}

bool WireBandwidthThrottle::isBandwidthThrottled() {
  std::lock_guard<std::mutex> lock(lock_);
  return throttledLocked();
}

uint64_t WireBandwidthThrottle::maxBandwidthPerSecond() {
  std::lock_guard<std::mutex> lock(lock_);
  return maxBandwidth_;
}

void WireBandwidthThrottle::setMaxBandwidthPerSecond(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  setLimitLocked(bytes);
}

void WireBandwidthThrottle::setLimitLocked(uint64_t bytes) {
  // A new limit starts a new window: the time the current one has run under the old limit must
  // not make bytes due at once under the new one.
  if (bytes != maxBandwidth_) deadline_.reset();
  maxBandwidth_ = bytes;
}

void WireBandwidthThrottle::incrementBandwidthUsedInLastSecond(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  used_ += bytes;
}

void WireBandwidthThrottle::recordBandwidthUsage() {
  Clock::time_point now = now_();
  if (used_ == 0) {
    samples_.clear();
  } else {
    // A late close drops one old sample per whole or begun second of lateness.
    double t = deadline_ ? std::chrono::duration<double>(*deadline_ - now).count() : 0;
    while ((t < 0 || samples_.size() > 5) && !samples_.empty()) {
      samples_.pop_front();
      t += 1;
    }
  }
  samples_.push_back(used_);
  deadline_ = now + std::chrono::seconds(1);
  used_ = 0;
  average_ = std::accumulate(samples_.begin(), samples_.end(), uint64_t{0}) / samples_.size();
}

void WireBandwidthThrottle::measureBandwidthUsage() {
  std::lock_guard<std::mutex> lock(lock_);
  measureLocked();
}

void WireBandwidthThrottle::measureLocked() {
  if (!deadline_ || *deadline_ < now_()) recordBandwidthUsage();
  if (throttledLocked() && used_ > maxBandwidth_) {
    double late = static_cast<double>(used_ - maxBandwidth_) / static_cast<double>(maxBandwidth_);
    wakeUp_ = *deadline_ +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(late));
  }
}

uint64_t WireBandwidthThrottle::averageBandwidthUsedPerSecond() {
  std::lock_guard<std::mutex> lock(lock_);
  return average_;
}

uint64_t WireBandwidthThrottle::readShareLocked() {
  measureLocked();  // a read counts as a measurement: it never spends a finished window's budget
  const Clock::time_point now = now_();
  uint64_t length = maxBandwidth_ / 4;
  if (maxBandwidth_ > 0 && used_ + length > maxBandwidth_) {
    length = used_ >= maxBandwidth_ ? 0 : maxBandwidth_ - used_;
  }
  if (length == 0) {
    wakeUp_ = deadline_;
    return 0;
  }
  // What the window has made due by now: a sixteenth of the limit at its start, growing with
  // the window's time to the whole limit. Spread so, the budget holds over short transfers too,
  // not only over many windows.
  const double limit = static_cast<double>(maxBandwidth_);
  const uint64_t step = std::max<uint64_t>(1, maxBandwidth_ / 16);
  const double elapsed =
      std::clamp(1.0 - std::chrono::duration<double>(*deadline_ - now).count(), 0.0, 1.0);
  const uint64_t due = std::min(maxBandwidth_, step + static_cast<uint64_t>(limit * elapsed));
  if (due > used_) return std::min(length, due - used_);
  // Nothing is due: wake up when the next sixteenth of the limit is (no later than the window's
  // end, and never at once).
  const double next = static_cast<double>(used_);
  const Clock::time_point start = *deadline_ - std::chrono::seconds(1);
  Clock::time_point wake = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(next / limit));
  wakeUp_ = std::clamp(wake, now + std::chrono::milliseconds(1), *deadline_);
  return 0;
}

uint64_t WireBandwidthThrottle::maxUploadReadLength() {
  std::lock_guard<std::mutex> lock(lock_);
  return readShareLocked();
}

size_t WireBandwidthThrottle::downloadReadLength(size_t buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!throttledLocked()) return buffer;
  return static_cast<size_t>(std::min<uint64_t>(buffer, readShareLocked()));
}

WireBandwidthThrottle::Decision WireBandwidthThrottle::throttle(bool streamScheduled) {
  measureBandwidthUsage();
  std::lock_guard<std::mutex> lock(lock_);
  if (!throttledLocked()) return streamScheduled ? Decision::kKeep : Decision::kSchedule;
  if (!wakeUp_) return Decision::kKeep;
  bool waiting = *wakeUp_ > now_();
  if (waiting && streamScheduled) return Decision::kUnschedule;
  if (!waiting && !streamScheduled) return Decision::kSchedule;
  return Decision::kKeep;
}

bool WireBandwidthThrottle::mayScheduleNewConnection() {
  std::lock_guard<std::mutex> lock(lock_);
  return !wakeUp_ || *wakeUp_ <= now_();
}

std::optional<WireBandwidthThrottle::Clock::duration> WireBandwidthThrottle::timeUntilWakeUp() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!throttledLocked() || !wakeUp_) return std::nullopt;
  Clock::time_point now = now_();
  if (*wakeUp_ <= now) return std::nullopt;
  return *wakeUp_ - now;
}

void WireBandwidthThrottle::setWWANRule(bool wwanOnly, uint64_t limit) {
  std::lock_guard<std::mutex> lock(lock_);
  wwanOnly_ = wwanOnly;
  setLimitLocked(limit);
  if (!wwanOnly) throttled_ = false;
}

bool WireBandwidthThrottle::isWWANOnly() {
  std::lock_guard<std::mutex> lock(lock_);
  return wwanOnly_;
}

void WireBandwidthThrottle::setThrottled(bool throttled) {
  std::lock_guard<std::mutex> lock(lock_);
  throttled_ = throttled;
}

std::vector<uint64_t> WireBandwidthThrottle::bandwidthUsageSamples() {
  std::lock_guard<std::mutex> lock(lock_);
  return {samples_.begin(), samples_.end()};
}

uint64_t WireBandwidthThrottle::bandwidthUsedInLastSecond() {
  std::lock_guard<std::mutex> lock(lock_);
  return used_;
}

std::optional<WireBandwidthThrottle::Clock::time_point>
WireBandwidthThrottle::measurementDeadline() {
  std::lock_guard<std::mutex> lock(lock_);
  return deadline_;
}

std::optional<WireBandwidthThrottle::Clock::time_point> WireBandwidthThrottle::wakeUpTime() {
  std::lock_guard<std::mutex> lock(lock_);
  return wakeUp_;
}

}  // namespace portico::http
