/*
 * Exercises a line in which one task runs at a time and the others wait in order of arrival,
 * without a context or a loop. tryStart() takes the free slot or queues the task, and finish()
 * frees the slot and returns the next one waiting. That task is not started by finish(): the
 * caller has to pass it to tryStart() again.
 */
#include "sdk/koko_message/KokoApiTaskLine.h"

#include <gtest/gtest.h>

#include <memory>

#include "sdk/koko_message/KokoApiTask.h"

namespace portico::sdk::koko_message {
namespace {

// A task outside any context: the line is all that keeps it.
class IdleTask : public KokoApiTask {
 public:
  IdleTask() : KokoApiTask(std::weak_ptr<KokoApiContext>()) {}
  void main() override {}
};

TEST(KokoApiTaskLineTest, OneRunsAndTheOthersStartFirstInFirstOut) {
  KokoApiTaskLine line;
  auto first = std::make_shared<IdleTask>();
  auto second = std::make_shared<IdleTask>();
  auto third = std::make_shared<IdleTask>();
  EXPECT_TRUE(line.tryStart(first));
  EXPECT_FALSE(line.tryStart(second));
  EXPECT_FALSE(line.tryStart(third));
  EXPECT_EQ(line.running(), first.get());
  EXPECT_EQ(line.waitingCount(), 2u);
  // Only the running task's end moves the line.
  EXPECT_EQ(line.finish(third.get()), nullptr);
  EXPECT_EQ(line.running(), first.get());

  std::weak_ptr<KokoApiTask> gone = first;
  first.reset();
  EXPECT_FALSE(gone.expired()) << "the line keeps the running task";
  // The temporary from lock() keeps the task alive until this statement ends, so the pointer stays
  // valid during the call. After that nothing owns the task.
  std::shared_ptr<KokoApiTask> next = line.finish(gone.lock().get());
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(next, second);
  EXPECT_EQ(line.running(), nullptr);
  EXPECT_TRUE(line.tryStart(next));
  EXPECT_EQ(line.finish(next.get()), third);
  EXPECT_EQ(line.finish(third.get()), nullptr) << "the third never started";
}

TEST(KokoApiTaskLineTest, ReleaseFreesTheSlotOnlyForItsHolderAndClearDropsEveryTask) {
  KokoApiTaskLine line;
  auto running = std::make_shared<IdleTask>();
  auto waiting = std::make_shared<IdleTask>();
  ASSERT_TRUE(line.tryStart(running));
  ASSERT_FALSE(line.tryStart(waiting));
  line.release(waiting.get());
  EXPECT_EQ(line.running(), running.get());
  line.release(running.get());
  EXPECT_EQ(line.running(), nullptr);

  // The running task has already been released, so the local pointer is its last owner; the
  // waiting one is held by the line until clear().
  std::weak_ptr<KokoApiTask> watchRunning = running, watchWaiting = waiting;
  running.reset();
  waiting.reset();
  line.clear();
  EXPECT_TRUE(watchRunning.expired());
  EXPECT_TRUE(watchWaiting.expired());
}

}  // namespace
}  // namespace portico::sdk::koko_message
