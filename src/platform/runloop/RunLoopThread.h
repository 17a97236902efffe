#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

// A new run loop for the calling thread, which becomes its current loop: a GLib loop on a context
// of its own, as RunLoopThread makes by default. For work that spins a loop on a worker thread it
// does not own (an operation of a queue). Use and destroy it on the calling thread.
std::unique_ptr<RunLoop> makeWorkerThreadRunLoop();

// A thread of its own running a RunLoop: the network thread, an SDK's client thread. Other
// threads reach the loop only by posting to it. Thread rule: create on one thread and destroy on
// that one or from a callback of the loop itself; loop() may be used from any thread for post()
// and quit().
class RunLoopThread {
 public:
  using Factory = std::function<std::unique_ptr<RunLoop>()>;

  // Starts a thread named `name` (shortened to the system's limit) that makes its loop with
  // `factory` (called on the new thread; by default a GLib loop with a context of its own) and
  // runs it. Returns once the loop exists.
  explicit RunLoopThread(std::string name, Factory factory = {});
  // Stops the loop after the callbacks already posted to it, and joins the thread. The loop is
  // destroyed on its own thread. Destroyed from a callback on that thread, it lets the thread end
  // by itself instead of joining it.
  ~RunLoopThread();
  RunLoopThread(const RunLoopThread&) = delete;
  RunLoopThread& operator=(const RunLoopThread&) = delete;

  RunLoop& loop() const { return *loop_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  RunLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace portico::platform
