/*
 * Reads the system's clocks and time zone behind the Clock interface, and builds the whole-second
 * and elapsed-time helpers on the virtual readings, so they follow whichever clock implements
 * them. The system clock holds no state, and one shared instance serves every caller.
 */
#include "platform/runloop/Clock.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/FileStream.h"

namespace portico::platform {
namespace {

// tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 0 become 2026 and 1;
// tm_yday already starts at 0.
LocalTime fromTm(const struct tm& tm) {
  return LocalTime{tm.tm_year + 1900, tm.tm_yday,    tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         tm.tm_mon + 1, tm.tm_mday};
}

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  BootTime bootNow() const override {
    struct timespec ts {};
    // CLOCK_BOOTTIME is there on every kernel the app runs on; should the call fail all the
    // same, the monotonic clock is the nearest that never steps.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
      return BootTime(std::chrono::duration_cast<BootClock::duration>(
          std::chrono::steady_clock::now().time_since_epoch()));
    }
    return BootTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  LocalTime localTime(int64_t unixSeconds) const override {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // A time that cannot be broken down gives LocalTime's defaults, midnight on 1 January 1970.
    if (!localtime_r(&t, &tm)) return LocalTime{};
    return fromTm(tm);
  }
  std::string timeZoneName() const override {
    // A leading colon is dropped: ":Europe/Berlin" gives "Europe/Berlin".
    if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? tz + 1 : tz;
    std::error_code ec;
    std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    // The zone is what follows "zoneinfo/" (9 characters): "/usr/share/zoneinfo/Europe/Berlin"
    // gives "Europe/Berlin". Where the link cannot be read or has no such part, /etc/timezone is
    // tried next.
    if (size_t at = target.find("zoneinfo/"); !ec && at != std::string::npos) {
      return target.substr(at + 9);
    }
    InputFileStream file("/etc/timezone");
    std::string name;
    if (std::getline(file, name) && !name.empty()) return name;
    return "UTC";
  }
};

}  // namespace

int64_t Clock::unixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::chrono::nanoseconds Clock::elapsedSince(MonotonicTime start) const {
  // A `start` later than the current reading gives zero.
  return std::max(std::chrono::nanoseconds(0), monotonicNow() - start);
}

std::chrono::nanoseconds Clock::elapsedSince(BootTime start) const {
  return std::max(std::chrono::nanoseconds(0), bootNow() - start);
}

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace portico::platform
