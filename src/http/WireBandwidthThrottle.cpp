#include "http/WireBandwidthThrottle.h"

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

uint64_t WireBandwidthThrottle::maxUploadReadLength() {
  std::lock_guard<std::mutex> lock(lock_);
  uint64_t length = maxBandwidth_ / 4;
  if (maxBandwidth_ > 0 && used_ + length > maxBandwidth_) {
    length = used_ >= maxBandwidth_ ? 0 : maxBandwidth_ - used_;
  }
  if (length == 0 || !deadline_ || *deadline_ < now_()) wakeUp_ = deadline_;
  return length;
}

size_t WireBandwidthThrottle::downloadReadLength(size_t buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!throttledLocked() || maxBandwidth_ == 0) return buffer;
  int64_t remaining = static_cast<int64_t>(maxBandwidth_) - static_cast<int64_t>(used_);
  if (remaining < 0) return 1;
  size_t share = static_cast<size_t>(remaining / 4);
  if (share < buffer) buffer = share;
  return buffer == 0 ? 1 : buffer;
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

void WireBandwidthThrottle::setWWANRule(bool wwanOnly, uint64_t limit) {
  std::lock_guard<std::mutex> lock(lock_);
  wwanOnly_ = wwanOnly;
  maxBandwidth_ = limit;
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
