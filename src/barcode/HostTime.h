#pragma once

#include <chrono>
#include <functional>

namespace portico::barcode {

// The host time base of the reader's timing: seconds of a steady clock. Readers take it as a
// function so that tests can move it by hand. Thread-safe.
using HostClock = std::function<double()>;

inline double steadyHostSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace portico::barcode
