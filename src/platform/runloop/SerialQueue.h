#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace portico::platform {

// A private serial queue: blocks run one at a time, in the order they were submitted, on one
// worker thread of the queue's own. Thread rule: thread-safe.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  // Runs the blocks already submitted, then joins the worker. Not from a block of this queue.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Submits `fn` and returns at once.
  void async(std::function<void()> fn);
  // Submits `fn` and waits until it has run. Calling it from a block of this queue would wait
  // forever, so that is a fault of the caller (checked).
  void sync(const std::function<void()>& fn);
  // True when called from a block running on this queue.
  bool isCurrent() const;
  const std::string& name() const { return name_; }

 private:
  void work();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> blocks_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::thread thread_;                        // started by the first block, guarded by mutex_
  std::atomic<std::thread::id> workerId_{};
};

}  // namespace portico::platform
