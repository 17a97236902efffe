#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace portico::platform {

// A point in wall-clock time (the calendar time of the system, which can jump backwards when the
// user or the network sets the clock).
using WallTime = std::chrono::system_clock::time_point;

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

// The wall clock and the local time zone, as a service so that tests can set the date and move
// it (also backwards) without waiting. Thread rule: thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual WallTime now() const = 0;
  // `unixSeconds` (seconds since 1970 UTC) broken down in the local time zone.
  virtual LocalTime localTime(int64_t unixSeconds) const = 0;
  // The name of the local time zone ("Europe/Berlin"; "UTC" when the system names none).
  virtual std::string timeZoneName() const = 0;

  // The current time as whole seconds since 1970 UTC, truncated toward zero.
  int64_t unixSeconds() const;

  // The system's clock and time zone (the TZ environment and /etc/localtime).
  static std::shared_ptr<Clock> system();
};

}  // namespace portico::platform
