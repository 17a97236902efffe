#include "platform/runloop/fake/FakeRunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace portico::platform {
namespace {

using std::chrono::milliseconds;

// What happened, with the virtual time it happened at (milliseconds since the test began).
class FakeRunLoopTest : public ::testing::Test {
 protected:
  void note(const std::string& what) {
    auto ms = std::chrono::duration_cast<milliseconds>(loop_.now() - start_).count();
    events_.push_back(what + "@" + std::to_string(ms));
  }

  FakeRunLoop loop_;
  TimePoint start_ = loop_.now();
  std::vector<std::string> events_;
  std::unique_ptr<Timer> keep_;
};

TEST_F(FakeRunLoopTest, AdvanceFiresDueTimersInOrderAtTheirDueTimes) {
  auto late = loop_.postDelayed(seconds(0.7), [&] { note("late"); });
  auto b = loop_.postDelayed(seconds(0.3), [&] { note("b"); });
  auto a = loop_.postDelayed(seconds(0.1), [&] {
    note("a");
    // Posted work runs at the time of the callback, before later timers.
    loop_.post([&] { note("a's post"); });
    // A timer scheduled on the way fires in the same advance when it falls inside it.
    keep_ = loop_.postDelayed(seconds(0.1), [&] { note("from a"); });
  });
  loop_.post([&] { note("post"); });

  loop_.advance(seconds(0.5));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"post@0", "a@100", "a's post@100", "from a@200", "b@300"}));
  EXPECT_EQ(loop_.now() - start_, milliseconds(500));
  EXPECT_EQ(loop_.pendingTimerCount(), 1u);
  loop_.advance(seconds(0.2));
  EXPECT_EQ(events_.back(), "late@700");
}

TEST_F(FakeRunLoopTest, RepeatingTimerKeepsItsCadence) {
  auto tick = loop_.repeating(seconds(0.3), [&] { note("tick"); });
  loop_.advance(seconds(1));
  EXPECT_EQ(events_, (std::vector<std::string>{"tick@300", "tick@600", "tick@900"}));
  tick.reset();
  EXPECT_EQ(loop_.pendingTimerCount(), 0u);
  loop_.advance(seconds(1));
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(FakeRunLoopTest, RunUntilIdleRunsReadyWorkWithoutMovingTheClock) {
  auto timer = loop_.postDelayed(seconds(1), [&] { note("timer"); });
  auto now = loop_.postDelayed(Duration::zero(), [&] { note("due now"); });
  loop_.post([&] {
    note("post");
    loop_.post([&] { note("chained"); });
  });
  loop_.runUntilIdle();
  EXPECT_EQ(events_, (std::vector<std::string>{"post@0", "due now@0", "chained@0"}));
  EXPECT_EQ(loop_.now(), start_);
}

TEST_F(FakeRunLoopTest, RunUntilJumpsTheClockToTheNextTimer) {
  loop_.setIdleRealWait(Duration::zero());
  bool fired = false;
  auto timer = loop_.postDelayed(std::chrono::hours(2), [&] { fired = true; });
  EXPECT_TRUE(loop_.runUntil([&] { return fired; }, std::chrono::hours(3)));
  EXPECT_EQ(loop_.now() - start_, std::chrono::hours(2));
  // A timer past the deadline does not fire; the clock stops at the deadline. (With nothing
  // scheduled before it, the loop waits that long in real time for outside input.)
  bool later = false;
  auto far = loop_.postDelayed(std::chrono::hours(5), [&] { later = true; });
  EXPECT_FALSE(loop_.runUntil([&] { return later; }, milliseconds(30)));
  EXPECT_EQ(loop_.now() - start_, std::chrono::hours(2) + milliseconds(30));
}

TEST_F(FakeRunLoopTest, OutsideInputIsNotOvertakenByADistantTimeout) {
  // A reply from another thread arrives in real time; the loop's long timeout must not fire
  // first just because the clock is virtual.
  // The wait is generous so that a loaded machine cannot make the reply late.
  loop_.setIdleRealWait(seconds(5));
  bool timedOut = false;
  bool replied = false;
  auto timeout = loop_.postDelayed(seconds(30), [&] { timedOut = true; });
  std::thread replier([&] {
    std::this_thread::sleep_for(milliseconds(20));
    loop_.post([&] { replied = true; });
  });
  EXPECT_TRUE(loop_.runUntil([&] { return replied || timedOut; }, seconds(60)));
  replier.join();
  EXPECT_TRUE(replied);
  EXPECT_FALSE(timedOut);
}

TEST_F(FakeRunLoopTest, ALoopMadeOnAThreadIsThatThreadsCurrentLoopUntilDestroyed) {
  EXPECT_EQ(RunLoop::current(), &loop_);
  {
    FakeRunLoop inner;
    EXPECT_EQ(RunLoop::current(), &inner);
  }
  EXPECT_EQ(RunLoop::current(), &loop_);
}

TEST_F(FakeRunLoopTest, HandlesMayOutliveTheLoop) {
  auto loop = std::make_unique<FakeRunLoop>();
  int fired = 0;
  auto timer = loop->postDelayed(seconds(1), [&] { ++fired; });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto watch = loop->watchFd(fds[0], kReadable, [&](unsigned) { ++fired; });
  loop.reset();
  EXPECT_FALSE(timer->isActive());
  timer.reset();
  watch.reset();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace portico::platform
