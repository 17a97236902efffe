/*
 * Checks how network flags become a status, a display text and a yes-or-no answer, and how a
 * running watch reports changes. Flags come from a fake reachability source, so a change is made
 * by setting them or by calling offline() and onWiFi(). The watch must be started before it
 * reports; each change then runs a block and posts a notification, until stopNotifier() removes it
 * from its schedule.
 */
#include "sdk/stats/TallyReachability.h"

#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::stats {
namespace {

using namespace platform::net;

class TallyReachabilityTest : public StatsFixture {};

TEST_F(TallyReachabilityTest, FlagsGiveStatusAndText) {
  auto r = TallyReachability::reachabilityForInternetConnection(*reachability_);
  ASSERT_TRUE(r);
  reachability_->setDefaultFlags(kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN);
  EXPECT_EQ(r->currentReachabilityStatus(), TallyReachability::kReachableViaWWAN);
  EXPECT_FALSE(r->isReachableViaWiFi());
  EXPECT_EQ(r->currentReachabilityString(), "Cellular");
  // Refusing cellular changes what counts as reachable, not what the link is: isReachableViaWWAN()
  // goes on answering true.
  r->setReachableOnWWAN(false);
  EXPECT_FALSE(r->isReachable());
  EXPECT_EQ(r->currentReachabilityStatus(), TallyReachability::kNotReachable);
  EXPECT_TRUE(r->isReachableViaWWAN());

  // The reachable flag alone is not enough: a transient link that still needs a connection counts
  // as unreachable.
  reachability_->setDefaultFlags(kReachabilityFlagsReachable |
                                 kReachabilityFlagsConnectionRequired |
                                 kReachabilityFlagsTransientConnection);
  EXPECT_FALSE(r->isReachable());
  EXPECT_EQ(TallyReachability::flagsText(kReachabilityFlagsReachable), "-R -------");
  EXPECT_EQ(TallyReachability::flagsText(kReachabilityFlagsIsWWAN | kReachabilityFlagsReachable |
                                         kReachabilityFlagsConnectionRequired),
            "WR c------");
  // Flags that cannot be read count as 0, hence as no connection.
  reachability_->setFlagsReadable(false);
  EXPECT_EQ(r->reachabilityFlags(), 0u);
  EXPECT_EQ(r->currentReachabilityStatus(), TallyReachability::kNotReachable);
  EXPECT_EQ(r->currentReachabilityString(), "No Connection");
  reachability_->setCreationFails(true);
  EXPECT_FALSE(TallyReachability::reachabilityForLocalWiFi(*reachability_));
}

TEST_F(TallyReachabilityTest, TheWatchRunsItsBlocksAndNotifiesOnTheMainLoop) {
  auto r = TallyReachability::reachabilityForInternetConnection(*reachability_);
  // The blocks' counters are atomic, while `notified` is a plain int because the notification
  // arrives on the main loop, which this test itself spins.
  std::atomic<int> reachable{0};
  std::atomic<int> unreachable{0};
  r->reachableBlock = [&](TallyReachability&) { ++reachable; };
  r->unreachableBlock = [&](TallyReachability&) { ++unreachable; };
  int notified = 0;
  auto token = notifications().addObserver(kReachabilityChangedNotification, r.get(),
                                           [&](const platform::Notification&) { ++notified; });
  ASSERT_TRUE(r->startNotifier({platform().notificationCenter, platform().mainRunLoop}));
  offline();
  EXPECT_TRUE(spinUntil([&] { return notified == 1; }));
  // Read without waiting: the block has to run before its notification is delivered.
  EXPECT_EQ(unreachable, 1);
  onWiFi();
  EXPECT_TRUE(spinUntil([&] { return notified == 2; }));
  EXPECT_EQ(reachable, 1);
  r->stopNotifier();
  offline();
  // Draining the loop gives a notification that was wrongly queued after the stop its chance to
  // show up.
  loop().runUntilIdle();
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(reachability_->scheduledCount(), 0u);
}

}  // namespace
}  // namespace portico::sdk::stats
