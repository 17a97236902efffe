#include "sdk/stats/TallyTimings.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sdk/stats/TallyQueues.h"

namespace portico::sdk::stats {
namespace {

TEST(TallyTimingsTest, OneStartPerKeyAndALimitAtOnce) {
  using Begin = TallyTimings::Begin;
  auto at = [](int seconds) { return platform::MonotonicTime(std::chrono::seconds(seconds)); };
  TallyTimings timings;
  EXPECT_FALSE(timings.everBegun());
  EXPECT_FALSE(timings.end("a"));

  struct Step {
    const char* key;
    int64_t now;
    Begin expected;
  };
  const Step steps[] = {
      {"a", 10, Begin::kStarted},
      {"a", 20, Begin::kDuplicate},  // the first start stays
      {"b", 30, Begin::kStarted},
      {"c", 40, Begin::kFull},  // two at once at most
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    EXPECT_EQ(timings.begin(step.key, at(step.now), 2), step.expected);
  }
  EXPECT_EQ(timings.end("a"), at(10));
  EXPECT_FALSE(timings.end("a"));                             // ending stops the timing
  EXPECT_EQ(timings.begin("c", at(50), 2), Begin::kStarted);  // room again
  EXPECT_FALSE(timings.end("never"));

  TallyTimings refused;
  EXPECT_EQ(refused.begin("x", at(1), 0), Begin::kFull);
  EXPECT_TRUE(refused.everBegun());  // a refused begin counts as one
}

TEST(TallyQueuesTest, AfterCloseBlocksAreDroppedAndSynchronousRunsHappenInPlace) {
  TallyQueues queues;
  std::atomic<int> ran{0};
  // A block submitted before close() runs, with the one it submits before close() began.
  queues.submit(TallyQueue::kStore, [&] {
    ran += 1;
    queues.submit(TallyQueue::kDispatcher, [&] { ran += 10; });
  });
  queues.waitUntilIdle();
  EXPECT_EQ(ran, 11);

  queues.close();
  queues.submit(TallyQueue::kAnalysis, [&] { ran += 100; });
  bool inPlace = false;
  queues.runSync(TallyQueue::kStore, [&] { inPlace = true; });
  EXPECT_TRUE(inPlace);
  EXPECT_EQ(ran, 11);
  queues.close();  // idempotent
}

}  // namespace
}  // namespace portico::sdk::stats
