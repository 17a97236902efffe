// One suite for every RunLoop implementation: the GLib loop and the virtual-clock fake must keep
// the same promises.
#include "platform/runloop/RunLoop.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/RunLoopThread.h"
#include "platform/runloop/WeakFactory.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"

namespace portico::platform {
namespace {

using std::chrono::milliseconds;

struct GlibLoops {
  static std::unique_ptr<RunLoop> main() { return GlibRunLoop::createForMainThread(); }
  static std::unique_ptr<RunLoop> worker() { return GlibRunLoop::createForWorkerThread(); }
};

struct FakeLoops {
  static std::unique_ptr<RunLoop> main() { return std::make_unique<FakeRunLoop>(); }
  static std::unique_ptr<RunLoop> worker() { return std::make_unique<FakeRunLoop>(); }
};

// Every wait in this suite is bounded by the loop's clock; a real loop never waits this long
// unless something is broken.
constexpr Duration kLimit = std::chrono::seconds(10);

template <typename Loops>
class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopTest() : loop_(Loops::main()) {}

  // Runs the loop until `predicate` holds, failing the test when the limit passes.
  void spin(const std::function<bool()>& predicate) {
    ASSERT_TRUE(loop_->runUntil(predicate, kLimit)) << "loop spun past its limit";
  }
  // Runs the loop for `d` of its clock, letting every timer due by then fire.
  void spinFor(Duration d) {
    loop_->runUntil([] { return false; }, d);
  }

  std::unique_ptr<RunLoop> loop_;
};

using Implementations = ::testing::Types<GlibLoops, FakeLoops>;
class ImplementationNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, GlibLoops> ? "Glib" : "Fake";
  }
};
TYPED_TEST_SUITE(RunLoopTest, Implementations, ImplementationNames);

TYPED_TEST(RunLoopTest, TimersFireInDueOrderAndEqualTimesInSchedulingOrder) {
  RunLoop& loop = *this->loop_;
  // A delay counts from the moment of scheduling: the order below holds when the five calls take
  // less than the 10 ms between due times. A busy machine may stop the thread for longer between
  // two of them; such a try tells nothing and is made again.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> fired;
    std::vector<std::unique_ptr<Timer>> timers;
    auto at = [&](int ms, std::string name) {
      timers.push_back(
          loop.postDelayed(milliseconds(ms), [&fired, name] { fired.push_back(name); }));
    };
    TimePoint start = loop.now();
    at(30, "30");
    at(10, "10a");
    at(20, "20");
    at(10, "10b");
    at(0, "0");
    if (loop.now() - start >= milliseconds(5) && attempt < 20) continue;
    // Even when the loop gets to them late, all at once, they keep their order.
    if (auto* fake = dynamic_cast<FakeRunLoop*>(&loop)) {
      fake->advance(milliseconds(50));
    } else {
      std::this_thread::sleep_for(milliseconds(40));
    }
    this->spin([&] { return fired.size() == 5; });
    EXPECT_EQ(fired, (std::vector<std::string>{"0", "10a", "10b", "20", "30"}));
    for (auto& t : timers) EXPECT_FALSE(t->isActive());
    break;
  }
}

TYPED_TEST(RunLoopTest, CancelledOrDestroyedTimerNeverFires) {
  RunLoop& loop = *this->loop_;
  std::vector<std::string> fired;
  std::unique_ptr<Timer> cancelled =
      loop.postDelayed(milliseconds(5), [&] { fired.push_back("cancelled"); });
  std::unique_ptr<Timer> destroyed =
      loop.postDelayed(milliseconds(5), [&] { fired.push_back("destroyed"); });
  // Due at the same moment as `first`, cancelled by it: being already due must not save it.
  std::unique_ptr<Timer> second;
  std::unique_ptr<Timer> first = loop.postDelayed(milliseconds(10), [&] {
    fired.push_back("first");
    second.reset();
  });
  second = loop.postDelayed(milliseconds(10), [&] { fired.push_back("second"); });
  bool done = false;
  std::unique_ptr<Timer> last = loop.postDelayed(milliseconds(20), [&] { done = true; });

  cancelled->cancel();
  EXPECT_FALSE(cancelled->isActive());
  destroyed.reset();
  this->spin([&] { return done; });
  EXPECT_EQ(fired, (std::vector<std::string>{"first"}));
}

TYPED_TEST(RunLoopTest, TimerCancelledInsideItsOwnCallbackIsReleased) {
  RunLoop& loop = *this->loop_;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::unique_ptr<Timer> timer;
  timer = loop.postDelayed(milliseconds(1), [&timer, token] { timer.reset(); });
  token.reset();
  this->spin([&] { return timer == nullptr; });
  EXPECT_TRUE(watch.expired());
}

TYPED_TEST(RunLoopTest, RepeatingTimerFiresUntilCancelled) {
  RunLoop& loop = *this->loop_;
  int count = 0;
  std::unique_ptr<Timer> timer;
  timer = loop.repeating(milliseconds(5), [&] {
    if (++count == 3) timer->cancel();
  });
  EXPECT_TRUE(timer->isActive());
  this->spin([&] { return count == 3; });
  EXPECT_FALSE(timer->isActive());
  this->spinFor(milliseconds(30));
  EXPECT_EQ(count, 3);
}

TYPED_TEST(RunLoopTest, PostsFromOtherThreadsRunOnTheLoopThreadInFifoOrder) {
  RunLoop& loop = *this->loop_;
  constexpr int kPerThread = 500;
  std::vector<int> fromA, fromB;
  std::atomic<int> offThread{0};
  auto poster = [&](std::vector<int>& into, int base) {
    return std::thread([&, base] {
      for (int i = 0; i < kPerThread; ++i) {
        loop.post([&, i, base] {
          if (!loop.isCurrentThread() || RunLoop::current() != &loop) ++offThread;
          into.push_back(base + i);
        });
      }
    });
  };
  std::thread a = poster(fromA, 0);
  std::thread b = poster(fromB, 10000);
  this->spin([&] { return fromA.size() + fromB.size() == 2 * kPerThread; });
  a.join();
  b.join();
  EXPECT_EQ(offThread.load(), 0);
  for (int i = 0; i < kPerThread; ++i) {
    ASSERT_EQ(fromA[i], i);
    ASSERT_EQ(fromB[i], 10000 + i);
  }
}

// One post at a time, each only after the loop ran the one before and went back to sleep: every
// post must wake the loop on its own (a lost wake-up leaves the loop asleep until the limit).
TYPED_TEST(RunLoopTest, EachPostFromAnotherThreadWakesASleepingLoop) {
  RunLoop& loop = *this->loop_;
  constexpr int kRounds = 300;
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (int i = 0; i < kRounds && !stop.load(); ++i) {
      loop.post([&] { ran.fetch_add(1); });
      // Waits for the loop to run the post; gives up when the test has already failed.
      while (ran.load() == i && !stop.load()) std::this_thread::yield();
    }
  });
  this->spin([&] { return ran.load() == kRounds; });
  stop.store(true);
  poster.join();
  EXPECT_EQ(ran.load(), kRounds);
}

TYPED_TEST(RunLoopTest, PostsRunInFifoOrderAfterTheCurrentCallback) {
  RunLoop& loop = *this->loop_;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(4); });
    order.push_back(2);
  });
  loop.post([&] { order.push_back(3); });
  this->spin([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TYPED_TEST(RunLoopTest, DeleteSoonRunsAfterTheCurrentCallback) {
  RunLoop& loop = *this->loop_;
  std::vector<std::string> events;
  struct Tracked {
    explicit Tracked(std::vector<std::string>* e) : events(e) {}
    ~Tracked() { events->push_back("deleted"); }
    std::vector<std::string>* events;
  };
  auto object = std::make_unique<Tracked>(&events);
  loop.post([&] {
    loop.deleteSoon(std::move(object));
    events.push_back("callback still running");
  });
  this->spin([&] { return events.size() == 2; });
  EXPECT_EQ(events, (std::vector<std::string>{"callback still running", "deleted"}));
}

TYPED_TEST(RunLoopTest, FdWatchFiresWhenAPipeBecomesReadable) {
  RunLoop& loop = *this->loop_;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<unsigned> seen;
  std::string received;
  std::unique_ptr<FdWatch> watch;
  watch = loop.watchFd(fds[0], kReadable, [&](unsigned events) {
    seen.push_back(events);
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    if (received == "ping") watch.reset();  // destroyed inside its own callback
  });
  // Nothing to read yet: the watch stays quiet.
  bool ticked = false;
  loop.post([&] { ticked = true; });
  this->spin([&] { return ticked; });
  EXPECT_TRUE(seen.empty());

  std::thread writer([&] { ASSERT_EQ(write(fds[1], "ping", 4), 4); });
  this->spin([&] { return received == "ping"; });
  writer.join();
  EXPECT_EQ(seen.front(), unsigned{kReadable});

  // After the watch is gone, more data does not call it.
  ASSERT_EQ(write(fds[1], "more", 4), 4);
  size_t calls = seen.size();
  this->spinFor(milliseconds(20));
  EXPECT_EQ(seen.size(), calls);
  close(fds[0]);
  close(fds[1]);
}

TYPED_TEST(RunLoopTest, FdWatchReportsWritableAndHangUp) {
  RunLoop& loop = *this->loop_;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  unsigned writeEvents = 0;
  std::unique_ptr<FdWatch> writer = loop.watchFd(fds[1], 0, [&](unsigned e) { writeEvents |= e; });
  writer->setEvents(kWritable);
  this->spin([&] { return writeEvents != 0; });
  EXPECT_EQ(writeEvents, unsigned{kWritable});
  writer->cancel();

  unsigned readEvents = 0;
  std::unique_ptr<FdWatch> reader = loop.watchFd(fds[0], kReadable, [&](unsigned e) {
    readEvents |= e;
    reader->cancel();
  });
  close(fds[1]);  // a hang-up is reported as readable
  this->spin([&] { return readEvents != 0; });
  EXPECT_EQ(readEvents, unsigned{kReadable});
  close(fds[0]);
}

TYPED_TEST(RunLoopTest, EveryWatchOfADescriptorFiresAndSoDoesAWatchOnAFile) {
  RunLoop& loop = *this->loop_;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char path[] = "/tmp/portico-runloop-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  std::vector<std::string> fired;
  std::vector<std::unique_ptr<FdWatch>> watches;
  auto watch = [&](int fd, std::string name) {
    size_t at = watches.size();
    watches.push_back(loop.watchFd(fd, kReadable, [&, at, name](unsigned) {
      fired.push_back(name);
      watches[at]->cancel();
    }));
  };
  watch(fds[0], "first");
  watch(fds[0], "second");  // the same descriptor twice
  watch(file, "file");      // a regular file is always ready
  this->spin([&] { return fired.size() == 3; });
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"file", "first", "second"}));
  close(file);
  close(fds[0]);
  close(fds[1]);
}

// A loop destroyed with work pending drops it. An object that goes with a dropped callback may
// still post to the loop on its way out (a deleteSoon, as a connection retiring its timer does):
// what it posts is dropped as well, and the loop is never used half destroyed.
TYPED_TEST(RunLoopTest, WhatDroppedWorkPostsWhileTheLoopGoesIsDroppedToo) {
  class Part {
   public:
    explicit Part(int& gone) : gone_(gone) {}
    ~Part() { ++gone_; }

   private:
    int& gone_;
  };
  class Retiring {
   public:
    Retiring(RunLoop& loop, int& gone) : loop_(loop), gone_(gone) {}
    ~Retiring() {
      ++gone_;
      loop_.deleteSoon(std::make_unique<Part>(gone_));
    }

   private:
    RunLoop& loop_;
    int& gone_;
  };
  RunLoop& loop = *this->loop_;
  int gone = 0;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto retiring = [&] { return std::make_shared<Retiring>(loop, gone); };
  loop.post([r = retiring()] {});
  std::unique_ptr<Timer> timer = loop.postDelayed(std::chrono::hours(1), [r = retiring()] {});
  std::unique_ptr<FdWatch> first = loop.watchFd(fds[0], kReadable, [r = retiring()](unsigned) {});
  // The same descriptor twice: the second watch is kept apart from the first.
  std::unique_ptr<FdWatch> second = loop.watchFd(fds[0], kReadable, [r = retiring()](unsigned) {});
  this->loop_.reset();
  EXPECT_EQ(gone, 8);  // four callbacks' objects, and the part each handed over
  second.reset();
  first.reset();
  timer.reset();
  close(fds[0]);
  close(fds[1]);
}

// A descriptor closed before its watch is cancelled, its number then taken by a new descriptor
// with a watch of its own: the old watch going must not silence the new one, nor be called for
// what the old descriptor (still open elsewhere) does meanwhile.
TYPED_TEST(RunLoopTest, AWatchWhoseDescriptorWasClosedLeavesTheNumbersNextWatchAlone) {
  RunLoop& loop = *this->loop_;
  int oldPipe[2];
  int newPipe[2];
  ASSERT_EQ(pipe(oldPipe), 0);
  ASSERT_EQ(pipe(newPipe), 0);
  const int number = oldPipe[0];
  int oldCalls = 0;
  std::unique_ptr<FdWatch> oldWatch =
      loop.watchFd(number, kReadable, [&](unsigned) { ++oldCalls; });
  const int kept = dup(number);  // the old pipe's read end stays open under another number
  ASSERT_GE(kept, 0);
  ASSERT_EQ(dup2(newPipe[0], number), number);  // closes the old descriptor, reuses its number
  close(newPipe[0]);
  int newCalls = 0;
  std::unique_ptr<FdWatch> newWatch = loop.watchFd(number, kReadable, [&](unsigned) {
    char c;
    if (read(number, &c, 1) == 1) ++newCalls;
  });
  oldWatch.reset();
  ASSERT_EQ(write(oldPipe[1], "o", 1), 1);
  ASSERT_EQ(write(newPipe[1], "n", 1), 1);
  this->spin([&] { return newCalls == 1; });
  this->spinFor(milliseconds(20));
  EXPECT_EQ(oldCalls, 0);
  newWatch.reset();
  for (int fd : {number, kept, oldPipe[1], newPipe[1]}) close(fd);
}

TYPED_TEST(RunLoopTest, AWatchCanWaitInANestedRunForAnotherWatch) {
  RunLoop& loop = *this->loop_;
  int a[2];
  int b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  bool bFired = false;
  bool waited = false;
  std::unique_ptr<FdWatch> second;
  std::unique_ptr<FdWatch> first = loop.watchFd(a[0], kReadable, [&](unsigned) {
    first->cancel();
    second = loop.watchFd(b[0], kReadable, [&](unsigned) {
      bFired = true;
      second->cancel();
    });
    ASSERT_EQ(write(b[1], "b", 1), 1);
    waited = loop.runUntil([&] { return bFired; }, kLimit);
  });
  ASSERT_EQ(write(a[1], "a", 1), 1);
  this->spin([&] { return waited; });
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// A watch's callback that begins a hold and leaves it in place: the other watches ready in the
// same turn wait for the hold's end, and then run.
TYPED_TEST(RunLoopTest, WatchesReadyWhenAHoldBeginsRunOnceItEnds) {
  RunLoop& loop = *this->loop_;
  int a[2];
  int b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  std::vector<std::string> fired;
  std::unique_ptr<RunLoop::DispatchHold> hold;
  std::vector<std::unique_ptr<FdWatch>> watches(2);
  auto watch = [&](size_t at, int fd, std::string name) {
    watches[at] = loop.watchFd(fd, kReadable, [&, at, name](unsigned) {
      fired.push_back(name);
      watches[at]->cancel();
      if (!hold) hold = std::make_unique<RunLoop::DispatchHold>(&loop);
    });
  };
  watch(0, a[0], "a");
  watch(1, b[0], "b");
  ASSERT_EQ(write(a[1], "a", 1), 1);
  ASSERT_EQ(write(b[1], "b", 1), 1);
  this->spin([&] { return !fired.empty(); });
  EXPECT_FALSE(loop.runUntil([&] { return fired.size() == 2; }, milliseconds(30)));
  EXPECT_EQ(fired.size(), 1u);
  hold.reset();
  this->spin([&] { return fired.size() == 2; });
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TYPED_TEST(RunLoopTest, RunUntilReturnsFalseWhenTheTimeoutPasses) {
  RunLoop& loop = *this->loop_;
  TimePoint start = loop.now();
  EXPECT_FALSE(loop.runUntil([] { return false; }, milliseconds(30)));
  EXPECT_GE(loop.now() - start, milliseconds(30));
  // A predicate that already holds returns at once.
  EXPECT_TRUE(loop.runUntil([] { return true; }, Duration::zero()));
}

TYPED_TEST(RunLoopTest, RunUntilChecksThePredicateAfterEveryCallback) {
  RunLoop& loop = *this->loop_;
  int ran = 0;
  for (int i = 0; i < 3; ++i) loop.post([&] { ++ran; });
  EXPECT_TRUE(loop.runUntil([&] { return ran == 1; }, kLimit));
  EXPECT_EQ(ran, 1);
  this->spin([&] { return ran == 3; });
}

TYPED_TEST(RunLoopTest, QuitEndsTheInnermostRun) {
  RunLoop& loop = *this->loop_;
  std::vector<std::string> events;
  loop.post([&] {
    // A nested wait inside a callback keeps the loop's callbacks running.
    bool inner = false;
    loop.post([&] { inner = true; });
    EXPECT_TRUE(loop.runUntil([&] { return inner; }, kLimit));
    events.push_back("nested done");
    loop.quit();
  });
  loop.run();
  EXPECT_EQ(events, (std::vector<std::string>{"nested done"}));

  // quit() from another thread wakes a waiting loop. The thread starts from inside run(): a
  // quit() made before run() begins has no run to end and is dropped.
  std::thread quitter;
  loop.post([&] { quitter = std::thread([&] { loop.quit(); }); });
  loop.run();
  quitter.join();
}

TYPED_TEST(RunLoopTest, AHeldLoopRunsNothingOfItsOwnUntilTheHoldEnds) {
  RunLoop& loop = *this->loop_;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> ran;
  std::unique_ptr<Timer> timer;
  std::unique_ptr<FdWatch> watch;
  bool waitedInVain = false;
  loop.post([&] {
    RunLoop::DispatchHold hold(&loop);
    {
      // Holds nest: the inner one ending releases nothing.
      RunLoop::DispatchHold inner(&loop);
    }
    EXPECT_TRUE(loop.isDispatchHeld());
    loop.post([&] { ran.push_back("post"); });
    timer = loop.postDelayed(Duration::zero(), [&] { ran.push_back("timer"); });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    watch = loop.watchFd(fds[0], kReadable, [&](unsigned) {
      char c;
      EXPECT_EQ(read(fds[0], &c, 1), 1);
      ran.push_back("watch");
      watch->cancel();
    });
    // A wait under the hold finds nothing of the loop's own to run.
    waitedInVain = !loop.runUntil([&] { return !ran.empty(); }, milliseconds(30));
    EXPECT_TRUE(ran.empty());
  });
  // Once the hold has ended, the held work runs.
  this->spin([&] { return ran.size() == 3; });
  EXPECT_TRUE(waitedInVain);
  EXPECT_FALSE(loop.isDispatchHeld());
  close(fds[0]);
  close(fds[1]);
}

TYPED_TEST(RunLoopTest, CurrentIsTheLoopOfTheCallingThread) {
  RunLoop& loop = *this->loop_;
  EXPECT_EQ(RunLoop::current(), &loop);
  EXPECT_TRUE(loop.isCurrentThread());
  RunLoop* seenOnOtherThread = &loop;
  bool otherIsCurrent = true;
  std::thread([&] {
    seenOnOtherThread = RunLoop::current();
    otherIsCurrent = loop.isCurrentThread();
  }).join();
  EXPECT_EQ(seenOnOtherThread, nullptr);
  EXPECT_FALSE(otherIsCurrent);
}

TYPED_TEST(RunLoopTest, TheMainLoopIsTheLatestLoopOfTheMainThreadStillAlive) {
  RunLoop& loop = *this->loop_;
  EXPECT_EQ(RunLoop::main(), &loop);
  {
    RunLoopThread worker("test worker", [] { return TypeParam::worker(); });
    RunLoop* mainSeenOnWorker = nullptr;
    RunLoop* mainOrCurrentOnWorker = nullptr;
    bool done = false;
    worker.loop().post([&] {
      mainSeenOnWorker = RunLoop::main();
      mainOrCurrentOnWorker = RunLoop::mainOrCurrent();
      loop.post([&] { done = true; });
    });
    this->spin([&] { return done; });
    EXPECT_EQ(mainSeenOnWorker, &loop);  // a worker's loop is never the main loop
    EXPECT_EQ(mainOrCurrentOnWorker, &loop);
  }
  // Loops made on the main thread stack, and may go in any order.
  std::unique_ptr<RunLoop> second = TypeParam::main();
  std::unique_ptr<RunLoop> third = TypeParam::main();
  EXPECT_EQ(RunLoop::main(), third.get());
  second.reset();
  EXPECT_EQ(RunLoop::main(), third.get());
  third.reset();
  EXPECT_EQ(RunLoop::main(), &loop);
  this->loop_.reset();
  EXPECT_EQ(RunLoop::main(), nullptr);
  RunLoop* withoutMain = &loop;
  std::thread([&] { withoutMain = RunLoop::mainOrCurrent(); }).join();
  EXPECT_EQ(withoutMain, nullptr);
}

TYPED_TEST(RunLoopTest, WeakTargetDelayedCallSkipsAGoneTargetAndCancelsWithItsList) {
  RunLoop& loop = *this->loop_;
  struct Target {
    std::vector<std::string>* calls;
    std::string name;
    WeakFactory<Target> weakFactory{this};
  };
  std::vector<std::string> calls;
  auto kept = std::make_unique<Target>(&calls, "kept");
  auto gone = std::make_unique<Target>(&calls, "gone");
  auto record = [](Target& target) { target.calls->push_back(target.name); };
  kept->weakFactory.postDelayed(loop, milliseconds(5), record);
  gone->weakFactory.postDelayed(loop, milliseconds(5), record);
  gone.reset();
  auto cancelled = std::make_unique<Target>(&calls, "cancelled");
  cancelled->weakFactory.postDelayed(loop, milliseconds(5), record);
  EXPECT_EQ(cancelled->weakFactory.pendingCount(), 1u);
  cancelled->weakFactory.cancelPending();
  EXPECT_EQ(cancelled->weakFactory.pendingCount(), 0u);
  EXPECT_EQ(kept->weakFactory.pendingCount(), 1u);
  this->spin([&] { return kept->weakFactory.pendingCount() == 0; });
  this->spinFor(milliseconds(20));
  EXPECT_EQ(calls, std::vector<std::string>{"kept"});
}

TYPED_TEST(RunLoopTest, WorkerThreadLoopRunsPostsAndTimersOnItsThread) {
  RunLoop& main = *this->loop_;
  RunLoopThread worker("test worker", [] { return TypeParam::worker(); });
  RunLoop& loop = worker.loop();
  EXPECT_FALSE(loop.isCurrentThread());

  std::vector<std::string> results;
  std::unique_ptr<Timer> workerTimer;  // lives and dies on the worker thread
  loop.post([&] {
    bool onWorker = loop.isCurrentThread() && RunLoop::current() == &loop &&
                    std::this_thread::get_id() == worker.threadId();
    workerTimer = loop.postDelayed(milliseconds(5), [&, onWorker] {
      bool timerOnWorker = loop.isCurrentThread();
      workerTimer.reset();
      main.post([&, onWorker, timerOnWorker] {
        results.push_back(std::string("posted:") + (onWorker ? "worker" : "wrong"));
        results.push_back(std::string("timer:") + (timerOnWorker ? "worker" : "wrong"));
      });
    });
  });
  this->spin([&] { return results.size() == 2; });
  EXPECT_EQ(results, (std::vector<std::string>{"posted:worker", "timer:worker"}));
}

// An object holding a timer of another loop may be released on any thread (a request of the
// network thread released by the main thread): its handle is then destroyed there while that loop
// keeps looking at its timers.
TYPED_TEST(RunLoopTest, TimersDestroyedOnAnotherThreadWhileTheirLoopRunsNeverFireAgain) {
  RunLoopThread worker("test worker", [] { return TypeParam::worker(); });
  RunLoop& loop = worker.loop();
  std::atomic<int> calls{0};
  // The loop keeps turning (and looking at its timers) until the test is done.
  std::atomic<bool> busy{true};
  std::function<void()> turn = [&] {
    if (busy) loop.post(turn);
  };
  loop.post(turn);
  for (int round = 0; round < 500; ++round) {
    std::promise<std::vector<std::unique_ptr<Timer>>> made;
    loop.post([&] {
      std::vector<std::unique_ptr<Timer>> timers;
      for (int i = 0; i < 8; ++i) {
        timers.push_back(loop.repeating(milliseconds(1), [&] { ++calls; }));
        timers.push_back(loop.postDelayed(milliseconds(i), [&] { ++calls; }));
      }
      made.set_value(std::move(timers));
    });
    made.get_future().get().clear();
  }
  // Once a post made after the last cancel has run, nothing fires any more.
  auto countAfterFence = [&] {
    std::promise<int> seen;
    loop.post([&] { seen.set_value(calls.load()); });
    return seen.get_future().get();
  };
  busy = false;
  int settled = countAfterFence();
  std::promise<void> later;
  std::unique_ptr<Timer> probe;
  loop.post([&] { probe = loop.postDelayed(milliseconds(5), [&] { later.set_value(); }); });
  later.get_future().get();
  EXPECT_EQ(countAfterFence(), settled);
  loop.post([&] { probe.reset(); });
  countAfterFence();
}

// A hold leaves the context's other sources (GTK's and WebKit's, in the application) running.
TEST(GlibRunLoopHoldTest, TurningTheContextUnderAHoldRunsOnlyOtherSources) {
  std::unique_ptr<GlibRunLoop> loop = GlibRunLoop::createForMainThread();
  std::vector<std::string> ran;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::unique_ptr<FdWatch> watch = loop->watchFd(fds[0], kReadable, [&](unsigned) {
    ran.push_back("watch");
    watch->cancel();
  });
  loop->post([&] {
    RunLoop::DispatchHold hold(loop.get());
    loop->post([&] { ran.push_back("post"); });
    bool foreign = false;
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer flag) noexcept -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &foreign, nullptr);
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!foreign && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(g_main_context_default(), TRUE);
    }
    EXPECT_TRUE(foreign);
    ran.push_back("foreign source done");
  });
  ASSERT_TRUE(loop->runUntil([&] { return ran.size() == 3; }, kLimit));
  // The readable watch may have run before the post that began the hold, never inside it.
  std::vector<std::string> withoutWatch;
  for (const std::string& entry : ran) {
    if (entry != "watch") withoutWatch.push_back(entry);
  }
  EXPECT_EQ(withoutWatch, (std::vector<std::string>{"foreign source done", "post"}));
  close(fds[0]);
  close(fds[1]);
}

// A queue that never empties, each post waiting under a hold (as the application's drain of a
// page's commands does), still leaves turns for the loop's watches and timers.
TEST(GlibRunLoopHoldTest, AnEndlessQueueOfHeldWaitsStarvesNothing) {
  std::unique_ptr<GlibRunLoop> loop = GlibRunLoop::createForMainThread();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  bool watched = false;
  std::unique_ptr<FdWatch> watch = loop->watchFd(fds[0], kReadable, [&](unsigned) {
    watched = true;
    watch->cancel();
  });
  bool timed = false;
  std::unique_ptr<Timer> timer = loop->postDelayed(Duration::zero(), [&] { timed = true; });
  // Posts run in order even though every one of them cuts its turn short.
  std::vector<int> order;
  std::function<void()> slice = [&] {
    order.push_back(static_cast<int>(order.size()));
    loop->post(slice);
    RunLoop::DispatchHold hold(loop.get());
    g_main_context_iteration(g_main_context_default(), FALSE);
  };
  loop->post(slice);
  bool served = loop->runUntil([&] { return watched && timed; }, kLimit);
  EXPECT_TRUE(served) << "watch ran " << watched << ", timer ran " << timed;
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace portico::platform
