/*
 * Checks that a serial queue runs blocks one at a time, in submission order and off the caller's
 * thread, and that sync returns only after its own block has run.
 */
#include "platform/runloop/SerialQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace portico::platform {
namespace {

TEST(SerialQueueTest, RunsBlocksOneAtATimeInSubmissionOrder) {
  std::vector<int> order;
  int concurrent = 0, peak = 0;
  bool alwaysCurrent = true;
  {
    // The queue is declared after the locals its blocks capture by reference, and its scope closes
    // before the assertions, so all 200 blocks have finished when the plain, unsynchronised
    // counters are read.
    SerialQueue queue("test.serial");
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        peak = std::max(peak, ++concurrent);
        alwaysCurrent = alwaysCurrent && queue.isCurrent();
        order.push_back(i);
        --concurrent;
      });
    }
  }  // destruction runs what was submitted
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(peak, 1);
  EXPECT_TRUE(alwaysCurrent);
}

TEST(SerialQueueTest, SyncWaitsForItsBlockAfterEarlierOnes) {
  SerialQueue queue("test.sync");
  std::vector<std::string> events;
  queue.async([&] { events.push_back("async"); });
  std::thread::id ranOn;
  queue.sync([&] {
    events.push_back("sync");
    ranOn = std::this_thread::get_id();
  });
  events.push_back("after");
  EXPECT_EQ(events, (std::vector<std::string>{"async", "sync", "after"}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace portico::platform
