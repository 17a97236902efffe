// The order in which a web view's delegate and its callers hear of things, on the fake run loop:
// what a wait holds, what a call made from inside a held call does, and the answers that are made
// exactly once whatever becomes of the view.
#include "platform/webview/DelegateCallQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/LogCapture.h"

namespace portico::platform {
namespace {

class DelegateCallQueueTest : public ::testing::Test {
 protected:
  // A call that records `name` as it is made.
  std::function<void()> record(const std::string& name) {
    return [this, name] { made_.push_back(name); };
  }
  // An answer that records "<name> <value>" each time it is told.
  std::function<void(bool)> answer(const std::string& name) {
    return [this, name](bool value) { made_.push_back(name + (value ? " true" : " false")); };
  }

  FakeRunLoop loop_;  // the main run loop: made first, gone last
  std::vector<std::string> made_;
};

// Calls are made at once while nothing holds them; while a wait holds them (the view's own, or
// any wait that holds the main run loop), they and every call after them wait, and are made in
// order from the main run loop once the wait has ended. A later call never overtakes a held one.
TEST_F(DelegateCallQueueTest, HeldCallsAreMadeInOrderOnceNoWaitHoldsThem) {
  for (const bool viewWaits : {true, false}) {
    SCOPED_TRACE(viewWaits ? "the view waits" : "a wait holds the main loop");
    made_.clear();
    DelegateCallQueue queue;
    queue.deliver(record("at once"));
    EXPECT_EQ(made_, std::vector<std::string>{"at once"});
    {
      std::optional<DelegateCallQueue::Hold> viewWait;
      std::optional<RunLoop::DispatchHold> loopWait;
      if (viewWaits) {
        viewWait.emplace(queue);
      } else {
        loopWait.emplace(RunLoop::main());
      }
      queue.deliver(record("a"));
      queue.answerLater(answer("ran"), true);
      queue.deliverLater(record("b"));
      queue.deliver(record("c"));
      loop_.runUntilIdle();
      EXPECT_EQ(made_, std::vector<std::string>{"at once"});
    }
    // Delivered after the wait, before the held calls were made: behind them.
    queue.deliver(record("d"));
    EXPECT_EQ(made_, std::vector<std::string>{"at once"});
    loop_.runUntilIdle();
    EXPECT_EQ(made_, (std::vector<std::string>{"at once", "a", "ran true", "b", "c", "d"}));
  }
}

// A call made from inside a held call is not made inside it: it queues behind the held calls and
// the same run makes it once the call it came from has returned. A held call that turns the main
// run loop itself finds the run busy: the calls behind it wait for it to return.
TEST_F(DelegateCallQueueTest, NoHeldCallIsMadeInsideAnother) {
  DelegateCallQueue queue;
  bool inside = false;
  std::vector<std::string> madeInside;
  {
    DelegateCallQueue::Hold hold(queue);
    queue.deliver([&] {
      inside = true;
      made_.push_back("first");
      queue.deliver(record("from first"));
      queue.deliverLater(record("later from first"));
      queue.answerLater(answer("answer from first"), false);
      // A nested turn of the main loop (a dialog, a wait of the delegate's own).
      loop_.runUntilIdle();
      madeInside = made_;
      inside = false;
    });
    queue.deliver([&] {
      EXPECT_FALSE(inside);
      made_.push_back("second");
    });
  }
  loop_.runUntilIdle();
  EXPECT_EQ(madeInside, std::vector<std::string>{"first"});
  EXPECT_EQ(made_, (std::vector<std::string>{"first", "second", "from first", "later from first",
                                             "answer from first false"}));
  // Once the run is over, calls are made at once again.
  made_.clear();
  queue.deliver(record("after"));
  EXPECT_EQ(made_, std::vector<std::string>{"after"});
}

// A held call that starts a wait of its own stops the run; the calls it holds and those behind it
// are made in order once that wait has ended.
TEST_F(DelegateCallQueueTest, AWaitInsideAHeldCallStopsTheRunUntilItEnds) {
  DelegateCallQueue queue;
  {
    DelegateCallQueue::Hold hold(queue);
    queue.deliver([&] {
      made_.push_back("waits");
      DelegateCallQueue::Hold inner(queue);
      queue.deliver(record("during the inner wait"));
    });
    queue.deliver(record("behind"));
  }
  loop_.runUntilIdle();
  EXPECT_EQ(made_, (std::vector<std::string>{"waits", "behind", "during the inner wait"}));
}

// A call that throws, whatever it throws, is logged and holds up nothing: the held calls behind it
// are made in order by the same run, and later calls are made at once again. Nothing it throws
// leaves the queue (for the main loop's C code to meet).
TEST_F(DelegateCallQueueTest, ACallThatThrowsHoldsNoCallBehindIt) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* logged;
  };
  const Case cases[] = {
      {"an exception", [] { throw std::runtime_error("broken"); }, "broken"},
      {"a number", [] { throw 7; }, "not an exception"},
      {"a text", [] { throw std::string("text"); }, "not an exception"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    made_.clear();
    testing::LogCapture log;
    log.start();
    DelegateCallQueue queue;
    {
      DelegateCallQueue::Hold hold(queue);
      queue.deliver(record("before"));
      queue.deliver(test.call);
      queue.deliver(record("behind"));
    }
    EXPECT_NO_THROW(loop_.runUntilIdle());
    EXPECT_EQ(made_, (std::vector<std::string>{"before", "behind"}));
    queue.deliver(record("after"));
    EXPECT_EQ(made_, (std::vector<std::string>{"before", "behind", "after"}));
    EXPECT_NO_THROW(DelegateCallQueue::call(test.call));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("WebView: a delegate call failed: "), std::string::npos);
    EXPECT_NE(log.lines()[0].find(test.logged), std::string::npos) << log.lines()[0];
  }
}

// Once the view has gone, its calls are not made; its answers are, exactly once, with the value
// they were given: held when the view went, or posted and not yet run.
TEST_F(DelegateCallQueueTest, AnAnswerIsMadeOnceWhateverBecomesOfTheView) {
  struct Case {
    const char* name;
    bool held;  // the calls are held when the view goes (else posted)
    // How the view goes, given its queue (which the case may destroy) and its owner.
    std::function<void(std::unique_ptr<DelegateCallQueue>&, std::shared_ptr<int>&)> go;
  };
  const Case cases[] = {
      {"held calls dropped", true,
       [](std::unique_ptr<DelegateCallQueue>& queue, std::shared_ptr<int>&) { queue->dropHeld(); }},
      {"held, the queue destroyed", true,
       [](std::unique_ptr<DelegateCallQueue>& queue, std::shared_ptr<int>&) { queue.reset(); }},
      {"held, the owner gone", true,
       [](std::unique_ptr<DelegateCallQueue>&, std::shared_ptr<int>& owner) { owner.reset(); }},
      {"posted, the owner gone", false,
       [](std::unique_ptr<DelegateCallQueue>&, std::shared_ptr<int>& owner) { owner.reset(); }},
      {"posted, the queue destroyed", false,
       [](std::unique_ptr<DelegateCallQueue>& queue, std::shared_ptr<int>&) { queue.reset(); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    made_.clear();
    auto owner = std::make_shared<int>(0);
    auto queue = std::make_unique<DelegateCallQueue>();
    queue->setOwner(owner);
    {
      // A wait that holds the main loop holds the view's calls, and may outlive the view.
      std::optional<RunLoop::DispatchHold> wait;
      if (test.held) wait.emplace(RunLoop::main());
      queue->deliverLater(record("call"));
      queue->answerLater(answer("ran"), true);
      queue->answerLater(answer("not run"), false);
      if (test.held) queue->deliver(record("held call"));
      test.go(queue, owner);
      EXPECT_TRUE(made_.empty()) << "nothing is made from inside the view's end";
    }
    loop_.runUntilIdle();
    EXPECT_EQ(made_, (std::vector<std::string>{"ran true", "not run false"}));
    queue.reset();
    loop_.runUntilIdle();
    EXPECT_EQ(made_.size(), 2u);
  }
}

}  // namespace
}  // namespace portico::platform
