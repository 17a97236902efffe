#pragma once

#include <memory>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

// A RunLoop on a GLib main context. The main thread's loop runs GLib's default context, so GTK and
// WebKit sources dispatch from the same loop; a worker thread's loop has a context of its own,
// pushed as that thread's default so GLib-based libraries used there attach to it. Posts and
// timers are dispatched by one source of the loop's own, which keeps FIFO and due order exact.
// Descriptor watches are kept in an epoll set of the loop's own, one descriptor of the context, so
// that adding, changing and removing them does not wake the context (a descriptor epoll cannot
// watch, such as a regular file, or one watched twice, is polled by the context itself). While
// the loop is held (DispatchHold) the posts' source reports nothing ready and the watches leave
// the context's poll set, so turning the context runs only other sources.
// Thread rule: post() and quit() are thread-safe; everything else belongs to the loop's thread
// (the thread that created it).
class GlibRunLoop final : public RunLoop {
 public:
  // The loop of the calling (main) thread on the default context. It becomes the thread's current
  // loop until it is destroyed.
  static std::unique_ptr<GlibRunLoop> createForMainThread();
  // A loop with a context of its own, pushed as the calling thread's default context. Create, run
  // and destroy it on the worker thread that runs it.
  static std::unique_ptr<GlibRunLoop> createForWorkerThread();

  ~GlibRunLoop() override;

  void post(std::function<void()> fn) override;
  [[nodiscard]] std::unique_ptr<Timer> postDelayed(Duration delay,
                                                   std::function<void()> fn) override;
  [[nodiscard]] std::unique_ptr<Timer> repeating(Duration interval,
                                                 std::function<void()> fn) override;
  [[nodiscard]] std::unique_ptr<FdWatch> watchFd(int fd, unsigned events,
                                                 std::function<void(unsigned)> fn) override;
  bool isCurrentThread() const override;
  TimePoint now() const override;
  void run() override;
  bool runUntil(const std::function<bool()>& predicate, Duration timeout) override;
  void quit() override;

  struct Impl;

 protected:
  void setDispatchHeld(bool held) override;

 private:
  explicit GlibRunLoop(bool worker);
  std::shared_ptr<Impl> impl_;
};

}  // namespace portico::platform
