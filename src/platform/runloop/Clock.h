#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace portico::platform {

// A point in wall-clock time (the calendar time of the system, which can jump backwards when the
// user or the network sets the clock).
using WallTime = std::chrono::system_clock::time_point;

// A point on the monotonic clock (CLOCK_MONOTONIC), which moves forward at the rate time passes
// whatever is done to the wall clock, and stands still while the machine is suspended. Durations
// are differences of two of these; the value itself means nothing outside the process. The same
// type as the run loops' TimePoint.
using MonotonicTime = std::chrono::steady_clock::time_point;

// The boot clock (CLOCK_BOOTTIME): like the monotonic clock it never steps, but it also counts the
// time the machine spends suspended. A tag for its time points, which no other clock's mix with.
struct BootClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
};

// A point on the boot clock. Time away and periods are differences of two of these; the value
// itself means nothing outside the process.
using BootTime = BootClock::time_point;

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

// The wall clock, the monotonic and boot clocks and the local time zone, as a service so that tests
// can set the date, move it (also backwards) and suspend the machine without waiting. Which clock
// a use takes:
// - the wall clock gives dates only (when a page was shown, an expiry date, the day a session
//   belongs to);
// - the monotonic clock measures time the app spends doing or showing something: time-outs of
//   waits on a server or a device, throttles, time on a screen. A machine asleep runs no wait and
//   shows nothing, so suspend does not count;
// - the boot clock measures time away and periods: a new session after time away, a session
//   time-out, a send period, a refresh every few hours. A night with the lid closed counts as the
//   night it was.
// Neither of the last two steps when a user or a time server sets the wall clock. Thread rule:
// thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual WallTime now() const = 0;
  // The current monotonic time.
  virtual MonotonicTime monotonicNow() const = 0;
  // The current boot time.
  virtual BootTime bootNow() const = 0;
  // `unixSeconds` (seconds since 1970 UTC) broken down in the local time zone.
  virtual LocalTime localTime(int64_t unixSeconds) const = 0;
  // The name of the local time zone ("Europe/Berlin"; "UTC" when the system names none).
  virtual std::string timeZoneName() const = 0;

  // The current time as whole seconds since 1970 UTC, truncated toward zero.
  int64_t unixSeconds() const;
  // The monotonic time passed since `start` (a monotonicNow() of this clock): never negative.
  std::chrono::nanoseconds elapsedSince(MonotonicTime start) const;
  // The boot time passed since `start` (a bootNow() of this clock), suspend included: never
  // negative.
  std::chrono::nanoseconds elapsedSince(BootTime start) const;

  // The system's clock and time zone (the TZ environment and /etc/localtime).
  static std::shared_ptr<Clock> system();
};

}  // namespace portico::platform
