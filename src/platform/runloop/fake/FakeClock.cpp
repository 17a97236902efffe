/*
 * Holds three separate time points, a zone offset and a zone name behind one mutex, and nothing
 * here reads the system's time. Each getter locks on its own, so two successive reads may straddle
 * another thread's change. Local time comes from the caller's seconds plus the offset, not from
 * the stored wall time.
 */
#include "platform/runloop/fake/FakeClock.h"

#include <time.h>

#include "base/Exception.h"

namespace portico::platform {

// The monotonic and boot clocks start far from their epochs, and apart from each other, so that
// a duration computed against a zero time point, or one clock read for the other, would show.
FakeClock::FakeClock()
    : now_(std::chrono::seconds(1767225600)),
      monotonicNow_(std::chrono::hours(1000)),
      bootNow_(std::chrono::hours(3000)) {}

WallTime FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

MonotonicTime FakeClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonicNow_;
}

BootTime FakeClock::bootNow() const {
  std::lock_guard lock(mutex_);
  return bootNow_;
}

LocalTime FakeClock::localTime(int64_t unixSeconds) const {
  int64_t offset;
  {
    std::lock_guard lock(mutex_);
    offset = utcOffset_;
  }
  // Shifting first makes the UTC conversion yield local fields: 0 with an offset of 3600 gives
  // 01:00 on 1 January 1970, from tm_year 70 and tm_mon 0.
  time_t t = static_cast<time_t>(unixSeconds + offset);
  struct tm tm {};
  // gmtime_r() returns null when the year does not fit tm_year; the caller then gets a
  // value-initialized LocalTime.
  if (!gmtime_r(&t, &tm)) return LocalTime{};
  return LocalTime{tm.tm_year + 1900, tm.tm_yday,    tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         tm.tm_mon + 1, tm.tm_mday};
}

void FakeClock::setUnixSeconds(int64_t unixSeconds) {
  set(WallTime(std::chrono::seconds(unixSeconds)));
}

void FakeClock::set(WallTime time) {
  std::lock_guard lock(mutex_);
  now_ = time;
}

void FakeClock::step(std::chrono::nanoseconds delta) {
  std::lock_guard lock(mutex_);
  // duration_cast truncates toward zero, so any part of delta finer than the wall clock's tick is
  // lost.
  now_ += std::chrono::duration_cast<WallTime::duration>(delta);
}

void FakeClock::advance(std::chrono::nanoseconds delta) {
  PORTICO_CHECK(delta.count() >= 0);
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<WallTime::duration>(delta);
  monotonicNow_ += std::chrono::duration_cast<MonotonicTime::duration>(delta);
  bootNow_ += delta;
}

void FakeClock::suspend(std::chrono::nanoseconds delta) {
  PORTICO_CHECK(delta.count() >= 0);
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<WallTime::duration>(delta);
  bootNow_ += delta;
}

std::string FakeClock::timeZoneName() const {
  std::lock_guard lock(mutex_);
  return timeZoneName_;
}

void FakeClock::setTimeZoneName(std::string name) {
  std::lock_guard lock(mutex_);
  timeZoneName_ = std::move(name);
}

void FakeClock::setUtcOffset(int64_t seconds) {
  std::lock_guard lock(mutex_);
  // Later localTime() calls use the new offset; the zone's name does not follow it.
  utcOffset_ = seconds;
}

}  // namespace portico::platform
