#pragma once

#include <memory>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

// A RunLoop with a virtual clock for tests. Time moves only when the test says so (advance()) or
// when runUntil()/run() has nothing ready and jumps to the next timer, so timer tests run
// instantly and in a fixed order. Posts run in FIFO order; descriptor watches are polled (with a
// zero timeout) whenever the loop runs.
//
// Outside input (posts from other threads, watched descriptors fed by a server thread) arrives in
// real time. So that a loopback exchange is not overtaken by a jump to a far-away timeout,
// runUntil() first waits idleRealWait() of real time for such input before jumping the clock;
// when no timer is due before its deadline it waits in real time up to the deadline, moving the
// clock along by the time waited.
//
// Thread rule: post() and quit() are thread-safe; everything else belongs to the thread that
// created the loop (it becomes that thread's current loop until destroyed).
class FakeRunLoop final : public RunLoop {
 public:
  FakeRunLoop();
  ~FakeRunLoop() override;

  // Runs what is ready, then moves the clock forward by `delta`, stopping at each timer due on
  // the way (in due order) to fire it with the clock at its due time and to run what it posted.
  // The clock ends exactly `delta` later. A callback that calls quit() does not stop the advance.
  void advance(Duration delta);
  // Runs posts, ready descriptors and due timers until none is left; the clock does not move.
  void runUntilIdle();

  // Real time runUntil() waits for outside input before jumping the clock to the next timer
  // (default 20 ms). Zero makes runUntil() jump at once.
  Duration idleRealWait() const;
  void setIdleRealWait(Duration wait);

  // Timers still scheduled (for tests of cleanup).
  size_t pendingTimerCount() const;

  void post(std::function<void()> fn) override;
  [[nodiscard]] std::unique_ptr<Timer> postDelayed(Duration delay,
                                                   std::function<void()> fn) override;
  [[nodiscard]] std::unique_ptr<Timer> repeating(Duration interval,
                                                 std::function<void()> fn) override;
  [[nodiscard]] std::unique_ptr<FdWatch> watchFd(int fd, unsigned events,
                                                 std::function<void(unsigned)> fn) override;
  bool isCurrentThread() const override;
  TimePoint now() const override;
  bool hasVirtualClock() const override { return true; }
  void run() override;
  bool runUntil(const std::function<bool()>& predicate, Duration timeout) override;
  void quit() override;

  struct Impl;

 protected:
  void setDispatchHeld(bool held) override;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portico::platform
