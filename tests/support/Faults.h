#pragma once

// Real faults on the calling thread, for crash handling tests: the processor faults, the kernel
// sends the signal. Neither AddressSanitizer nor UndefinedBehaviorSanitizer checks them first.

namespace portico::testing {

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

}  // namespace portico::testing
