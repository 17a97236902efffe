#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace portico::platform {

// A point in wall-clock time (the calendar time of the system, which can jump backwards when the
// user or the network sets the clock).
using WallTime = std::chrono::system_clock::time_point;

// A point on the monotonic clock, which moves forward at the rate time passes whatever is done to
// the wall clock. Durations are differences of two of these; the value itself means nothing
// outside the process. The same type as the run loops' TimePoint.
using MonotonicTime = std::chrono::steady_clock::time_point;

// A wall-clock time broken down in the device's local time zone.
struct LocalTime {
  int year = 1970;  // e.g. 2026
  int yearDay = 0;  // day of the year, 0 to 365
  int hour = 0;     // 0 to 23
  int minute = 0;   // 0 to 59
  int second = 0;   // 0 to 60
  int month = 1;    // 1 to 12
  int day = 1;      // day of the month, 1 to 31
};

// The wall clock, the monotonic clock and the local time zone, as a service so that tests can set
// the date and move it (also backwards) without waiting. The wall clock gives dates only (when a
// page was shown, an expiry date): every duration, time-out and throttle is measured on the
// monotonic clock, so that a user or a time server setting the clock changes no duration. Thread
// rule: thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual WallTime now() const = 0;
  // The current monotonic time.
  virtual MonotonicTime monotonicNow() const = 0;
  // `unixSeconds` (seconds since 1970 UTC) broken down in the local time zone.
  virtual LocalTime localTime(int64_t unixSeconds) const = 0;
  // The name of the local time zone ("Europe/Berlin"; "UTC" when the system names none).
  virtual std::string timeZoneName() const = 0;

  // The current time as whole seconds since 1970 UTC, truncated toward zero.
  int64_t unixSeconds() const;
  // The monotonic time passed since `start` (a monotonicNow() of this clock): never negative.
  std::chrono::nanoseconds elapsedSince(MonotonicTime start) const;

  // The system's clock and time zone (the TZ environment and /etc/localtime).
  static std::shared_ptr<Clock> system();
};

}  // namespace portico::platform
