#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/runloop/Clock.h"

namespace portico::platform {

// A clock for tests: it stands still until the test sets or advances it, and its time zone is a
// fixed offset from UTC (default 0). Starts at 2026-01-01 00:00:00 UTC. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();

  WallTime now() const override;
  LocalTime localTime(int64_t unixSeconds) const override;
  std::string timeZoneName() const override;

  // Sets the time to `unixSeconds` since 1970 UTC.
  void setUnixSeconds(int64_t unixSeconds);
  void set(WallTime time);
  // Moves the time by `delta` (negative moves it back).
  void advance(std::chrono::nanoseconds delta);
  // The local time zone's offset east of UTC, in seconds.
  void setUtcOffset(int64_t seconds);
  // The time zone's name (default "UTC").
  void setTimeZoneName(std::string name);

 private:
  mutable std::mutex mutex_;
  WallTime now_;                      // guarded by mutex_
  int64_t utcOffset_ = 0;             // guarded by mutex_
  std::string timeZoneName_ = "UTC";  // guarded by mutex_
};

}  // namespace portico::platform
