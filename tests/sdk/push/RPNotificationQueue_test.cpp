#include "sdk/push/RPNotificationQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"

namespace portico::sdk::push {
namespace {

// Whoever posts, and whether or not it heeds the answer, the queue holds at most its capacity of
// each kind: past it a post is refused, and the main loop later gets only what was queued. Once
// the main loop has taken them, posts are queued again.
TEST(RPNotificationQueue, RefusesPostsPastItsCapacityForEveryCaller) {
  const struct {
    const char* name;
    bool isMessage;
  } callers[] = {{"messages", true}, {"notifications without a message", false}};
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    auto mainLoop = std::make_shared<platform::FakeRunLoop>();
    auto center = std::make_shared<platform::NotificationCenter>();
    size_t delivered = 0;
    platform::ObserverToken watch =
        center->addObserver("n", nullptr, [&](const platform::Notification&) { ++delivered; });
    auto queue = std::make_shared<RPNotificationQueue>(mainLoop, center);
    int roomCalls = 0;
    queue->setRoomCallback([&] { ++roomCalls; });

    constexpr size_t kPosts = RPNotificationQueue::kCapacity + 100;
    size_t queued = 0;
    for (size_t i = 0; i < kPosts; ++i) {
      if (queue->post("n", nullptr, caller.isMessage)) ++queued;
    }
    EXPECT_EQ(queued, RPNotificationQueue::kCapacity);
    EXPECT_EQ(queue->messageCount(), caller.isMessage ? RPNotificationQueue::kCapacity : 0u);
    // Only messages hold the session's reading back.
    EXPECT_EQ(queue->isFull(), caller.isMessage);

    mainLoop->runUntilIdle();
    EXPECT_EQ(delivered, RPNotificationQueue::kCapacity);
    EXPECT_EQ(roomCalls, caller.isMessage ? 1 : 0);
    EXPECT_FALSE(queue->isFull());
    EXPECT_TRUE(queue->post("n", nullptr, caller.isMessage));
    mainLoop->runUntilIdle();
    EXPECT_EQ(delivered, RPNotificationQueue::kCapacity + 1);
    queue->setRoomCallback(nullptr);
  }
}

// The two kinds have their own room: notifications that pile up do not take the messages' room,
// nor the other way round.
TEST(RPNotificationQueue, EachKindKeepsItsOwnRoom) {
  auto mainLoop = std::make_shared<platform::FakeRunLoop>();
  auto center = std::make_shared<platform::NotificationCenter>();
  auto queue = std::make_shared<RPNotificationQueue>(mainLoop, center);
  for (size_t i = 0; i < RPNotificationQueue::kCapacity; ++i) {
    ASSERT_TRUE(queue->post("other", nullptr, false));
  }
  EXPECT_FALSE(queue->post("other", nullptr, false));
  EXPECT_FALSE(queue->isFull());
  for (size_t i = 0; i < RPNotificationQueue::kCapacity; ++i) {
    ASSERT_TRUE(queue->post("message", nullptr, true));
  }
  EXPECT_FALSE(queue->post("message", nullptr, true));
  EXPECT_TRUE(queue->isFull());
  mainLoop->runUntilIdle();
}

}  // namespace
}  // namespace portico::sdk::push
