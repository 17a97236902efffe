#include "platform/runloop/OperationQueue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "platform/runloop/fake/FakeRunLoop.h"

namespace portico::platform {
namespace {

// Holds operations inside main() until the test opens it, so the test sees a queue mid-flight
// without sleeping.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void waitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  // Waits at most `limit` until `n` operations are held; whether they are.
  bool waitForWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(OperationQueueTest, RunsAtMostMaxConcurrentOperationsInOrder) {
  OperationQueue queue("test");
  queue.setMaxConcurrentOperationCount(2);
  Gate gate;
  std::atomic<int> running{0}, peak{0};
  std::mutex orderMutex;
  std::vector<int> started;
  std::vector<std::shared_ptr<Operation>> ops;
  for (int i = 0; i < 6; ++i) {
    ops.push_back(Operation::block([&, i] {
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        started.push_back(i);
      }
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.pass();
      --running;
    }));
    queue.addOperation(ops.back());
  }
  gate.waitForWaiting(2);
  EXPECT_TRUE(ops[0]->isExecuting());
  EXPECT_TRUE(ops[1]->isExecuting());
  EXPECT_TRUE(ops[2]->isReady());
  EXPECT_EQ(queue.operationCount(), 6u);
  gate.open();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(queue.operationCount(), 0u);
  for (auto& op : ops) EXPECT_TRUE(op->isFinished());
  // Started in the order added (two at a time).
  EXPECT_EQ(started.size(), 6u);
  EXPECT_TRUE((started[0] == 0 && started[1] == 1) || (started[0] == 1 && started[1] == 0));
}

// An operation of a default-width queue never waits behind others that wait themselves (on a
// server, a device): each gets a thread of its own, however few processors there are, up to the
// width's limit.
TEST(OperationQueueTest, DefaultWidthStartsEveryOperationUpToItsLimit) {
  OperationQueue queue("test");
  EXPECT_EQ(queue.maxConcurrentOperationCount(),
            OperationQueue::kDefaultMaxConcurrentOperationCount);
  constexpr int kLimit = OperationQueue::kDefaultWidthLimit;
  Gate gate;
  std::vector<std::shared_ptr<Operation>> ops;
  for (int i = 0; i < kLimit + 2; ++i) {
    ops.push_back(Operation::block([&] { gate.pass(); }));
    queue.addOperation(ops.back());
  }
  EXPECT_TRUE(gate.waitForWaiting(kLimit, std::chrono::seconds(30)));
  for (int i = 0; i < kLimit; ++i) EXPECT_TRUE(ops[i]->isExecuting()) << i;
  // The last two wait for a slot: the limit holds.
  EXPECT_TRUE(ops[kLimit]->isReady());
  EXPECT_TRUE(ops[kLimit + 1]->isReady());
  EXPECT_EQ(queue.workerCount(), static_cast<size_t>(kLimit));
  gate.open();  // whatever the expectations found, so that the queue can end
  queue.waitUntilAllOperationsAreFinished();
  for (auto& op : ops) EXPECT_TRUE(op->isFinished());
}

// Workers with nothing to run end after a while, so a queue at rest holds no thread; the next
// operation starts a worker again.
TEST(OperationQueueTest, IdleWorkersEndAndComeBackWhenNeeded) {
  OperationQueue queue("test");
  queue.setIdleWorkerLifetime(std::chrono::milliseconds(20));
  for (int round = 0; round < 2; ++round) {
    std::mutex mutex;
    std::set<pid_t> workers;  // the kernel's ids of the threads that ran the operations
    for (int i = 0; i < 3; ++i) {
      queue.addOperationWithBlock([&] {
        std::lock_guard<std::mutex> lock(mutex);
        workers.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
      });
    }
    queue.waitUntilAllOperationsAreFinished();
    ASSERT_FALSE(workers.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto ended = [&] {
      if (queue.workerCount() != 0) return false;
      for (pid_t tid : workers) {
        if (std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) return false;
      }
      return true;
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended()) << "round " << round;
  }
}

TEST(OperationQueueTest, CancelledOperationFinishesWithoutRunningAndCompletes) {
  OperationQueue queue;
  queue.setSuspended(true);
  bool ran = false;
  std::atomic<bool> completed{false};
  auto op = Operation::block([&] { ran = true; });
  op->setCompletionBlock([&] { completed = true; });
  queue.addOperation(op);
  op->cancel();
  EXPECT_TRUE(op->isCancelled());
  queue.setSuspended(false);
  op->waitUntilFinished();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(op->isFinished());
  EXPECT_TRUE(completed);
}

TEST(OperationQueueTest, CompletionIsPostedToTheGivenLoop) {
  FakeRunLoop loop;
  OperationQueue queue;
  std::vector<std::string> events;
  auto op = Operation::block([] {});
  op->setCompletionBlock(
      [&] { events.push_back(loop.isCurrentThread() ? "on loop" : "elsewhere"); }, &loop);
  queue.addOperation(op);
  op->waitUntilFinished();
  EXPECT_TRUE(events.empty());  // not before the loop runs it
  ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(events, (std::vector<std::string>{"on loop"}));
}

// An operation that keeps executing after main() returns, like a request waiting for its reply.
class PendingOperation final : public Operation {
 public:
  void main() override { mainReturned = true; }
  bool isAsynchronous() const override { return true; }
  void complete() { finish(); }
  std::atomic<bool> mainReturned{false};
};

TEST(OperationQueueTest, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  auto pending = std::make_shared<PendingOperation>();
  std::atomic<bool> secondRan{false};
  queue.addOperation(pending);
  auto second = Operation::block([&] { secondRan = true; });
  queue.addOperation(second);
  while (!pending->mainReturned) std::this_thread::yield();
  EXPECT_TRUE(pending->isExecuting());
  EXPECT_TRUE(second->isReady());
  EXPECT_FALSE(secondRan);
  pending->complete();
  second->waitUntilFinished();
  EXPECT_TRUE(secondRan);
  EXPECT_TRUE(pending->isFinished());
}

TEST(OperationQueueTest, AddingAnOperationTwiceOrAfterItFinishedRaises) {
  OperationQueue queue;
  queue.setSuspended(true);
  auto op = Operation::block([] {});
  queue.addOperation(op);
  EXPECT_THROW(queue.addOperation(op), base::Exception);
  OperationQueue other;
  EXPECT_THROW(other.addOperation(op), base::Exception);
  auto done = Operation::block([] {});
  done->start();
  EXPECT_TRUE(done->isFinished());
  try {
    queue.addOperation(done);
    ADD_FAILURE() << "a finished operation was accepted";
  } catch (const base::Exception& e) {
    EXPECT_EQ(e.name(), base::kInvalidArgumentException);
  }
}

TEST(OperationQueueTest, DestroyingTheQueueFinishesWaitingOperationsWithoutRunningThem) {
  bool ran = false;
  auto op = Operation::block([&] { ran = true; });
  {
    OperationQueue queue;
    queue.setSuspended(true);
    queue.addOperation(op);
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(op->isCancelled());
  EXPECT_TRUE(op->isFinished());
}

}  // namespace
}  // namespace portico::platform
