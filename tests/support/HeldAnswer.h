#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace portico::testing {

// What a loopback server's handler waits on until the test lets it answer (a page's picture, a
// document that comes late). Declare it after the server: it lets every handler go when it goes,
// so the server's threads never outlive the test waiting for them. Thread-safe.
class HeldAnswer {
 public:
  ~HeldAnswer() { release(); }
  // Lets the waiting handlers answer, and every later one at once.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_condition_.notify_all();
  }
  // Waits until release(), at most `limit`. For the server's threads.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_condition_.wait_for(lock, limit, [&] { return released_; });
  }

 private:
  std::mutex mutex_;  // guards released_
  std::condition_variable released_condition_;
  bool released_ = false;
};

}  // namespace portico::testing
