/*
 * Callers append blocks to a deque under one mutex; a worker thread, started by the first block,
 * takes them from the front and runs each with the mutex released. Destruction sets a flag that
 * ends the worker only once the deque is empty.
 */
#include "platform/runloop/SerialQueue.h"

#include <pthread.h>

#include "base/Exception.h"
#include "base/Thread.h"

namespace portico::platform {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.push_back(std::move(fn));
  if (!thread_.joinable()) thread_ = base::startThread([this] { work(); });
  changed_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  PORTICO_CHECK(!isCurrent());
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  async([&] {
    fn();
    // Notifying under the lock keeps the waiter from returning, and so destroying the condition
    // variable, before notify_all() has finished with it.
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneChanged.notify_all();
  });
  std::unique_lock<std::mutex> lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == workerId_.load(); }

void SerialQueue::work() {
  workerId_ = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !blocks_.empty(); });
    if (blocks_.empty()) return;  // stopping, and everything submitted has run
    std::function<void()> fn = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    fn();
    // Destroys the block's captures while the mutex is free, so that a destructor among them can
    // call async().
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace portico::platform
