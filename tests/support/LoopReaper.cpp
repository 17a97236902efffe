/*
 * Wraps the caller's predicate in one that also gives up at a limit, so a loop that never settles
 * ends as a test failure with a reason.
 */
#include "tests/support/LoopReaper.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::testing {

bool spinUntil(platform::RunLoop& loop, const std::function<bool()>& predicate, SpinLimits limits,
               std::string_view what) {
  auto realStart = std::chrono::steady_clock::now();
  size_t checks = 0;
  std::string reaped;
  // The loop checks the predicate after every callback, so the limits are checked there too.
  auto guarded = [&] {
    // Asked before the limits, so a condition met on the very last check still counts as success.
    if (predicate()) return true;
    if (++checks > limits.callbacks) {
      reaped = "ran more than " + std::to_string(limits.callbacks) + " callbacks";
    } else if (std::chrono::steady_clock::now() - realStart > limits.realTime) {
      reaped = "ran longer than " + std::to_string(limits.realTime.count()) + " ms of real time";
    }
    return !reaped.empty();
  };
  bool done = loop.runUntil(guarded, limits.loopTime);
  // runUntil() also returns true when `guarded` gave up; an empty `reaped` tells the two apart.
  // False means loop time ran out.
  if (done && reaped.empty()) return true;
  if (reaped.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.loopTime).count();
    reaped = "ran past " + std::to_string(ms) + " ms of loop time";
  }
  ADD_FAILURE() << "the loop " << reaped << " without "
                << (what.empty() ? std::string("the condition holding") : std::string(what));
  return false;
}

}  // namespace portico::testing
