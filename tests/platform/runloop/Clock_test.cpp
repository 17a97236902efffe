#include "platform/runloop/Clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "platform/runloop/fake/FakeClock.h"

namespace portico::platform {
namespace {

using namespace std::chrono_literals;

BootTime kernelBootTime() {
  struct timespec ts {};
  EXPECT_EQ(::clock_gettime(CLOCK_BOOTTIME, &ts), 0);
  return BootTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The system's boot time is the kernel's CLOCK_BOOTTIME (which counts suspend), not the monotonic
// clock (which does not): read between two readings of the kernel's clock, it falls between them.
TEST(ClockTest, TheSystemsBootTimeIsTheKernelsBootClock) {
  std::shared_ptr<Clock> clock = Clock::system();
  const BootTime before = kernelBootTime();
  const BootTime read = clock->bootNow();
  const BootTime after = kernelBootTime();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  EXPECT_GE(clock->elapsedSince(before), 0ns);
  EXPECT_EQ(clock->elapsedSince(after + 1h), 0ns);  // never negative
}

// What each way of letting time pass, or of setting the clock, does to the three clocks of the
// fake: awake, all move; asleep, the monotonic clock stands; set, only the wall clock moves.
TEST(ClockTest, TheFakeClockSuspendsAdvancesAndSteps) {
  struct {
    const char* name;
    void (*act)(FakeClock&);
    std::chrono::seconds wall, monotonic, boot;
  } const cases[] = {
      {"advance", [](FakeClock& c) { c.advance(90s); }, 90s, 90s, 90s},
      {"suspend", [](FakeClock& c) { c.suspend(8h); }, 8h, 0s, 8h},
      {"step back", [](FakeClock& c) { c.step(-24h); }, -24h, 0s, 0s},
      {"set", [](FakeClock& c) { c.setUnixSeconds(1767225600 + 60); }, 60s, 0s, 0s},
      {"awake, asleep, awake",
       [](FakeClock& c) {
         c.advance(3s);
         c.suspend(1h);
         c.advance(4s);
       },
       1h + 7s, 7s, 1h + 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const WallTime wall = clock.now();
    const MonotonicTime monotonic = clock.monotonicNow();
    const BootTime boot = clock.bootNow();
    c.act(clock);
    EXPECT_EQ(clock.now() - wall, c.wall);
    EXPECT_EQ(clock.elapsedSince(monotonic), c.monotonic);
    EXPECT_EQ(clock.elapsedSince(boot), c.boot);
  }
}

}  // namespace
}  // namespace portico::platform
