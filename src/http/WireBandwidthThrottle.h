#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace portico::http {

// The bandwidth budget all requests of one engine context share, in bytes per second. With a
// limit set (always, or only while the throttled flag says the device is on WWAN), bytes moved
// are counted in one-second windows. A window's budget is spread over its second: a sixteenth
// of the limit may go at once, and more becomes due as the window's time passes, up to the whole
// limit. Reads take at most what is due (and at most a quarter of the limit); once nothing is
// due, a wake-up time tells requests to take their streams off the loop until the next share
// is. A limit of 0 means no limit (also with the WWAN rule on).
//
// Thread rule: thread-safe; every member runs under one plain (non-recursive) lock, which callers
// hold before any connection lock and never while calling back in.
class WireBandwidthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // The limit the WWAN rule sets by default, bytes per second.
  static constexpr uint64_t kWWANBandwidthLimit = 14800;

  // `now` tells the time (the steady clock when empty); tests drive it.
  explicit WireBandwidthThrottle(Now now = {});

  // True when the throttled flag is set, or the WWAN-only rule is off and a limit is set.
  bool isBandwidthThrottled();
  uint64_t maxBandwidthPerSecond();
  void setMaxBandwidthPerSecond(uint64_t bytes);
  void incrementBandwidthUsedInLastSecond(uint64_t bytes);
  // Closes the window when its second is over; sets the wake-up time when the window overshot
  // the limit: (used - limit) / limit seconds after the window's end.
  void measureBandwidthUsage();
  // The integer mean of the last windows' byte counts.
  uint64_t averageBandwidthUsedPerSecond();
  // How many body bytes an upload read may take now: a quarter of the limit, less when less is
  // due or left of the window, 0 when nothing is. At 0 the wake-up time becomes the moment the
  // next share is due (the window's end once the window's limit is spent); outside a window it
  // becomes the window's end.
  uint64_t maxUploadReadLength();
  // The size of the next download read for a buffer of `buffer` bytes: the same share as an
  // upload read's while throttled (0: read nothing now, the wake-up time is set), the whole
  // buffer otherwise.
  size_t downloadReadLength(size_t buffer);

  // What a request's read stream should do now, after measuring: be scheduled, taken off the
  // loop, or stay as it is.
  enum class Decision { kSchedule, kUnschedule, kKeep };
  Decision throttle(bool streamScheduled);
  // False while a wake-up time lies in the future: a new connection waits for it.
  bool mayScheduleNewConnection();
  // How long until the wake-up time, when it lies in the future while throttled.
  std::optional<Clock::duration> timeUntilWakeUp();

  // The WWAN rule: with `wwanOnly` the limit applies only while the throttled flag is set.
  void setWWANRule(bool wwanOnly, uint64_t limit);
  bool isWWANOnly();
  // The throttled flag, from reachability.
  void setThrottled(bool throttled);

  // Held by a body read around its budget check (before the bandwidth lock), so that one read's
  // check and wake-up decision are atomic with respect to the other bodies' reads.
  std::mutex& readLock() { return readLock_; }

  // State for tests and diagnostics.
  std::vector<uint64_t> bandwidthUsageSamples();
  uint64_t bandwidthUsedInLastSecond();
  std::optional<Clock::time_point> measurementDeadline();
  std::optional<Clock::time_point> wakeUpTime();

 private:
  bool throttledLocked() const;
  void recordBandwidthUsage();
  void measureLocked();
  void setLimitLocked(uint64_t bytes);
  // The read share allowed now (see maxUploadReadLength), with the lock held.
  uint64_t readShareLocked();

  Now now_;
  std::mutex readLock_;
  std::mutex lock_;  // the bandwidth lock: guards everything below
  uint64_t maxBandwidth_ = 0;
  uint64_t used_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> wakeUp_;
  std::deque<uint64_t> samples_;
  uint64_t average_ = 0;
  bool throttled_ = false;
  bool wwanOnly_ = false;
};

}  // namespace portico::http
