#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/runloop/Clock.h"

namespace portico::platform {

// A clock for tests: it stands still until the test sets or advances it, and its time zone is a
// fixed offset from UTC (default 0). The wall clock starts at 2026-01-01 00:00:00 UTC. advance()
// lets time pass on all three clocks; suspend() lets it pass with the machine asleep, on the wall
// and boot clocks only; set(), setUnixSeconds() and step() set the wall clock as a user or a time
// server would, leaving the monotonic and boot clocks where they are. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();

  WallTime now() const override;
  MonotonicTime monotonicNow() const override;
  BootTime bootNow() const override;
  LocalTime localTime(int64_t unixSeconds) const override;
  std::string timeZoneName() const override;

  // Sets the wall clock to `unixSeconds` since 1970 UTC; the monotonic and boot clocks do not move.
  void setUnixSeconds(int64_t unixSeconds);
  void set(WallTime time);
  // Steps the wall clock by `delta` (negative sets it back); the monotonic and boot clocks do not
  // move.
  void step(std::chrono::nanoseconds delta);
  // Lets `delta` (not negative) pass with the machine awake: every clock moves forward by it.
  void advance(std::chrono::nanoseconds delta);
  // Lets `delta` (not negative) pass with the machine suspended: the wall and boot clocks move
  // forward by it, the monotonic clock stands still.
  void suspend(std::chrono::nanoseconds delta);
  // The local time zone's offset east of UTC, in seconds.
  void setUtcOffset(int64_t seconds);
  // The time zone's name (default "UTC").
  void setTimeZoneName(std::string name);

 private:
  mutable std::mutex mutex_;
  WallTime now_;                      // guarded by mutex_
  MonotonicTime monotonicNow_;        // guarded by mutex_
  BootTime bootNow_;                  // guarded by mutex_
  int64_t utcOffset_ = 0;             // guarded by mutex_
  std::string timeZoneName_ = "UTC";  // guarded by mutex_
};

}  // namespace portico::platform
