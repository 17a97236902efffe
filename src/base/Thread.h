#pragma once

#include <cstddef>
#include <thread>
#include <utility>

namespace portico::base {

// The size of the alternate signal stack each thread the application starts gets.
inline constexpr size_t kAlternateSignalStackBytes = size_t{64} << 10;

// Gives the calling thread an alternate signal stack for as long as the object lives. A thread
// that overflows its stack faults in the guard page below it, and the kernel can run a handler for
// that fault (the crash reporter's) only on another stack: without one the process ends at once,
// with no report. The constructor maps kAlternateSignalStackBytes with a guard page below them and
// makes them the thread's alternate stack, unless the thread has one already (a sanitizer runtime
// gives its threads one); the destructor takes back what the constructor set up. When the memory
// cannot be mapped the thread runs without one. Create and destroy on the same thread.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* mapping_ = nullptr;  // the guard page and the stack; null when none was set up
};

// `body` wrapped so that it runs with an AlternateSignalStack, for a std::thread or std::jthread
// of the application's: every thread the application starts itself runs its body this way.
template <class Body>
auto withAlternateSignalStack(Body&& body) {
  return [body = std::forward<Body>(body)]() mutable {
    AlternateSignalStack stack;
    body();
  };
}

// A thread running `body` with an AlternateSignalStack.
template <class Body>
std::thread startThread(Body&& body) {
  return std::thread(withAlternateSignalStack(std::forward<Body>(body)));
}

}  // namespace portico::base
