#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/runloop/RunLoop.h"

namespace portico::testing {

// How far one spin of a loop may go before the test is failed instead of hanging.
struct SpinLimits {
  platform::Duration loopTime = std::chrono::seconds(30);  // on the loop's own clock
  std::chrono::milliseconds realTime{30000};               // wall-clock time
  size_t callbacks = 1000000;  // callbacks run (a loop that reposts forever)
};

// Runs `loop` until `predicate` holds and returns true. When a limit passes first, fails the
// current test with a message naming `what` and the limit, and returns false. Call it on the
// loop's thread.
bool spinUntil(platform::RunLoop& loop, const std::function<bool()>& predicate,
               SpinLimits limits = {}, std::string_view what = {});

}  // namespace portico::testing
