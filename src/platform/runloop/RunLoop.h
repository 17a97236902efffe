#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace portico::platform {

// Durations and times of run loops. A loop's clock is steady; the fake loop's clock is virtual.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Converts seconds given as a real number (0.5) to a Duration.
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// A scheduled call. Destroying the handle or calling cancel() on the loop's own thread guarantees
// the call never runs afterwards. Both may also happen on another thread (an object holding a
// timer can be released anywhere): the call is not made again, but one already running finishes.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
  // True while the call is still pending (one-shot) or scheduled (repeating).
  virtual bool isActive() const = 0;
};

// Readiness events of a file descriptor watch. Errors and hang-ups are reported as kReadable so
// the owner's read discovers them.
enum FdEvents : unsigned { kReadable = 1u << 0, kWritable = 1u << 1 };

// A watch on a file descriptor; stops watching when destroyed or cancelled. The descriptor is not
// owned. Loop thread only.
class FdWatch {
 public:
  virtual ~FdWatch() = default;
  virtual void cancel() = 0;
  // Changes the events watched (a writer adds kWritable while it has queued bytes).
  virtual void setEvents(unsigned events) = 0;
};

// An event loop bound to one thread. The main loop drives GTK and WebKit; worker threads can own
// loops of their own. post() is thread-safe; everything else is for the loop's own thread.
class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // Runs `fn` on the loop's thread, after the callbacks already posted (FIFO). Thread-safe.
  virtual void post(std::function<void()> fn) = 0;

  // Runs `fn` once after `delay`. Due timers fire in due order; equal due times in the order they
  // were scheduled.
  [[nodiscard]] virtual std::unique_ptr<Timer> postDelayed(Duration delay,
                                                           std::function<void()> fn) = 0;

  // Runs `fn` every `interval` until the handle is cancelled or destroyed.
  [[nodiscard]] virtual std::unique_ptr<Timer> repeating(Duration interval,
                                                         std::function<void()> fn) = 0;

  // Calls `fn(events)` whenever `fd` is ready for one of `events` (FdEvents bits).
  [[nodiscard]] virtual std::unique_ptr<FdWatch> watchFd(int fd, unsigned events,
                                                         std::function<void(unsigned)> fn) = 0;

  // Deletes `object` on this loop after the current callback returns (for objects that may be
  // destroyed from inside their own callback).
  template <typename T>
  void deleteSoon(std::unique_ptr<T> object) {
    std::shared_ptr<T> holder(std::move(object));
    post([holder]() mutable { holder.reset(); });
  }

  // True when called on the thread that runs this loop.
  virtual bool isCurrentThread() const = 0;

  // The loop's clock (virtual for the fake).
  virtual TimePoint now() const = 0;
  // True when the loop's clock is virtual: it moves only when a test moves it, so devices that
  // run in real time (sound output and input) cannot follow it and are modelled on the clock.
  virtual bool hasVirtualClock() const { return false; }

  // Runs until quit().
  virtual void run() = 0;
  // Runs until `predicate` is true (checked after every callback) or `timeout` of the loop's
  // clock has passed; returns the predicate's last answer.
  virtual bool runUntil(const std::function<bool()>& predicate, Duration timeout) = 0;
  // Makes the innermost run()/runUntil() return after the current callback. Thread-safe.
  virtual void quit() = 0;

  // Keeps the loop from running its own work — posts, timers and descriptor watches — for as
  // long as it lives. Code that must wait, on the loop's thread, for a library sharing the loop's
  // context (the web view waiting for WebKit) turns that library's events under a hold, so that
  // no callback of the application runs inside the wait: what became due meanwhile runs once the
  // last hold has ended, in its usual order. Other sources of the context (GTK's, WebKit's) are
  // not held. Holds nest. While held, run() and runUntil() run none of the loop's work either;
  // the fake loop's runUntil() then returns at once, as if its deadline had passed. A null loop
  // holds nothing. Loop thread only.
  class DispatchHold {
   public:
    explicit DispatchHold(RunLoop* loop);
    ~DispatchHold();
    DispatchHold(const DispatchHold&) = delete;
    DispatchHold& operator=(const DispatchHold&) = delete;

   private:
    RunLoop* loop_;
  };

  // True while a DispatchHold holds this loop. Loop thread only.
  bool isDispatchHeld() const { return holds_ > 0; }

  // The loop run by the calling thread, or null when it runs none.
  static RunLoop* current();

  // The main loop: the loop made on the process's main thread (the latest of those still alive),
  // or null when the main thread has none. Thread-safe; the loop may only be posted to from other
  // threads.
  static RunLoop* main();

  // The main loop, else the calling thread's loop (for work that belongs on the main thread in a
  // process that has one); null when neither exists. Thread-safe as main().
  static RunLoop* mainOrCurrent();

  // True on the process's main thread (the one that ran static initialisation). Thread-safe.
  static bool isMainThread();

 protected:
  // Implementations mark the calling thread as running `loop` (null to clear).
  static void setCurrent(RunLoop* loop);

  // Implementations call attachToThread() when they are made, on the thread they run on, and
  // detachFromThread() when they go: the loop becomes the thread's current loop (and, on the main
  // thread, the main loop) until it goes, when the loop it replaced comes back.
  void attachToThread();
  void detachFromThread();

  // Stops (true) or resumes (false) dispatching the loop's posts, timers and watches: called when
  // the first DispatchHold begins and when the last one ends.
  virtual void setDispatchHeld(bool held) = 0;

 private:
  RunLoop* previousCurrent_ = nullptr;  // the thread's current loop before this one
  int holds_ = 0;                       // live DispatchHolds; loop thread only
};

// Aborts, naming `file` and `line`, when the calling thread does not run `loop`: the check behind
// PORTICO_ASSERT_ON_LOOP.
void assertOnLoop(const RunLoop& loop, const char* file, int line);
// Aborts, naming `file` and `line`, off the main thread: the check behind
// PORTICO_ASSERT_ON_MAIN_THREAD.
void assertOnMainThread(const char* file, int line);
inline void assertOnLoop(const std::shared_ptr<RunLoop>& loop, const char* file, int line) {
  assertOnLoop(*loop, file, line);
}

}  // namespace portico::platform

// Whether PORTICO_ASSERT_ON_LOOP checks: in debug builds and sanitizer builds.
#if !defined(PORTICO_THREAD_CHECKS)
#if !defined(NDEBUG) || defined(PORTICO_SANITIZE_BUILD)
#define PORTICO_THREAD_CHECKS 1
#else
#define PORTICO_THREAD_CHECKS 0
#endif
#endif

// The entry check of a class whose objects belong to one loop's thread (the main thread, for
// most): aborts when called on another thread. `loop` is a RunLoop& or a shared_ptr to one. Checked
// in debug and sanitizer builds; nothing (and `loop` is not evaluated) in release builds.
// PORTICO_ASSERT_ON_MAIN_THREAD() is the same check for classes that hold no loop (views, web
// views): the calling thread must be the process's main thread.
#if PORTICO_THREAD_CHECKS
#define PORTICO_ASSERT_ON_LOOP(loop) ::portico::platform::assertOnLoop((loop), __FILE__, __LINE__)
#define PORTICO_ASSERT_ON_MAIN_THREAD() ::portico::platform::assertOnMainThread(__FILE__, __LINE__)
#else
#define PORTICO_ASSERT_ON_LOOP(loop) \
  do {                               \
  } while (false)
#define PORTICO_ASSERT_ON_MAIN_THREAD() \
  do {                                  \
  } while (false)
#endif
