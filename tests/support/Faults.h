#pragma once

// Real faults on the calling thread, for crash handling tests: the processor faults, the kernel
// sends the signal. Neither AddressSanitizer nor UndefinedBehaviorSanitizer checks them first.

#include <chrono>
#include <cstdlib>
#include <string>

namespace portico::testing {

// How long a crashed process may take from its crash to its end: the crash reporter ends it within
// a second of its report. In an AddressSanitizer build the report's stack walk, symbol lookup and
// writes, and the runtime's own work as the process ends, are slower, and a whole crash, from the
// fault to the end, took 0.06 to 0.55 s there on a machine busy with other builds (0.2 to 0.45 s
// with a WebKit view shown) against 0.17 to 0.39 s in a release build, so such a build gets
// kSanitizerCrashFactor times as long.
inline constexpr int kSanitizerCrashFactor = 3;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kCrashLimit{1000 * kSanitizerCrashFactor};
#else
inline constexpr std::chrono::milliseconds kCrashLimit{1000};
#endif

// ASAN_OPTIONS for a process that is to crash as a build without AddressSanitizer does: the
// runtime otherwise gives each thread an alternate signal stack of its own, which hides whether
// the program gives its threads theirs.
inline std::string asanOptionsForACrash() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string(options != nullptr ? options : "") + ":use_sigaltstack=0";
}

// Reads through a null pointer: SIGSEGV.
[[gnu::no_sanitize("address", "undefined"), gnu::noinline]] inline void readThroughNull() {
  int* volatile pointer = nullptr;
  int value = *pointer;
  asm volatile("" : : "r"(value));
}

// Calls address 0: SIGSEGV with the program counter at 0.
[[gnu::no_sanitize("address", "undefined"), gnu::noinline]] inline void jumpToZero() {
  void (*volatile target)() = nullptr;
  target();
}

// Calls itself without end, each call with a frame of its own, until the thread's stack runs out:
// SIGSEGV in the guard page below the stack. The call goes through a pointer the compiler cannot
// see through, so it becomes neither a loop nor a jump; the frames are on the thread's real stack
// (not AddressSanitizer's heap frames).
[[gnu::no_sanitize("address", "undefined"), gnu::noinline]] inline int overflowStack(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  int (*volatile next)(int) = overflowStack;
  return next(depth + 1) + frame[0];
}

}  // namespace portico::testing
