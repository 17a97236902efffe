/*
 * Checks how a word of reachability flags becomes a network status, how the status tests log it,
 * and how a change of flags is posted as a notification. A fake provider put into the platform
 * before each test body supplies the flags, so an object made by one of the factories answers with
 * what the test set for its address or host name. A status can be asked for at once, while posting
 * needs startNotifier first and a run of the loop after the change.
 */
#include "container/Reachability.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "platform/net/Reachability.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/PlatformFixture.h"

namespace portico::container {
namespace {

using namespace platform::net;

class ReachabilityTest : public portico::testing::PlatformFixture {
 protected:
  // Member initialisers run before this body, so the fake already exists when it is installed. The
  // tests make their objects in their own bodies, after this.
  ReachabilityTest() {
    platform().reachability = fake;
    // The sink gets a view of the line, so a copy is stored that outlasts the call.
    base::setLogSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  // The sink captures this. It is replaced while logLines still exists, because a line logged
  // later in the teardown would otherwise be written to a destroyed vector.
  ~ReachabilityTest() override { base::setLogSink({}); }

  std::shared_ptr<FakeReachabilityProvider> fake = std::make_shared<FakeReachabilityProvider>();
  std::vector<std::string> logLines;
};

TEST_F(ReachabilityTest, NetworkStatusFlagTable) {
  struct Case {
    uint32_t flags;
    NetworkStatus status;
  };
  // Without 0x2 nothing is reachable, not even with 0x40000. Adding 0x4 takes Wi-Fi away, 0x8 or
  // 0x20 gives it back, and 0x10 beside 0x20 takes it away again. 0x40000 overrides a bare 0x4, so
  // 0x2 | 0x4 | 0x40000 is still WWAN.
  const Case cases[] = {
      {0x2, NetworkStatus::ReachableViaWiFi},
      {0x2 | 0x4, NetworkStatus::NotReachable},
      {0x2 | 0x4 | 0x20, NetworkStatus::ReachableViaWiFi},
      {0x2 | 0x4 | 0x8, NetworkStatus::ReachableViaWiFi},
      {0x2 | 0x4 | 0x20 | 0x10, NetworkStatus::NotReachable},
      {0x2 | 0x40000, NetworkStatus::ReachableViaWWAN},
      {0x2 | 0x4 | 0x40000, NetworkStatus::ReachableViaWWAN},
      {0x40000, NetworkStatus::NotReachable},
      {0, NetworkStatus::NotReachable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reachability::networkStatusForFlags(c.flags), c.status) << std::hex << c.flags;
  }
}

TEST_F(ReachabilityTest, LocalWiFiObjectUsesTheLocalTest) {
  std::unique_ptr<Reachability> local = Reachability::reachabilityForLocalWiFi(platform());
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->alwaysReturnLocalWiFiStatus());
  // The local test wants 0x20000 beside 0x2; 0x2 alone is not enough for it.
  fake->setFlags(localWiFiReachabilityAddress(), 0x2 | 0x20000);
  EXPECT_EQ(local->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
  fake->setFlags(localWiFiReachabilityAddress(), 0x2);
  EXPECT_EQ(local->currentReachabilityStatus(), NetworkStatus::NotReachable);
  // The general test would call 0x2 Wi-Fi; the internet object uses it.
  std::unique_ptr<Reachability> internet =
      Reachability::reachabilityForInternetConnection(platform());
  ASSERT_NE(internet, nullptr);
  EXPECT_FALSE(internet->alwaysReturnLocalWiFiStatus());
  fake->setFlags(internetReachabilityAddress(), 0x2);
  EXPECT_EQ(internet->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
}

TEST_F(ReachabilityTest, StatusTestsLogTheFlagLine) {
  (void)Reachability::networkStatusForFlags(0x40000 | 0x2 | 0x1 | 0x4 | 0x8 | 0x10 | 0x20 |
                                            0x10000 | 0x20000);
  (void)Reachability::localWiFiStatusForFlags(0x2 | 0x20000);
  (void)Reachability::networkStatusForFlags(0);
  // A flag that is not set prints as a dash in its own place, so the columns stay fixed. The first
  // call sets nine flags and fills nine letters; 0x2 | 0x20000 leaves just R and d.
  EXPECT_EQ(logLines, (std::vector<std::string>{
                          "Reachability Flag Status: WR tcCiDld networkStatusForFlags",
                          "Reachability Flag Status: -R ------d localWiFiStatusForFlags",
                          "Reachability Flag Status: -- ------- networkStatusForFlags",
                      }));
}

TEST_F(ReachabilityTest, UnreadableFlagsAnswerNotReachable) {
  std::unique_ptr<Reachability> internet =
      Reachability::reachabilityForInternetConnection(platform());
  ASSERT_NE(internet, nullptr);
  // These flags make connectionRequired true, so its later false comes from the failed read and
  // not from the flags.
  fake->setFlags(internetReachabilityAddress(), 0x2 | 0x4);
  EXPECT_TRUE(internet->connectionRequired());
  fake->setFlagsReadable(false);
  EXPECT_EQ(internet->currentReachabilityStatus(), NetworkStatus::NotReachable);
  EXPECT_FALSE(internet->connectionRequired());
}

TEST_F(ReachabilityTest, CreationFailureGivesNull) {
  // Each of the three factories hands the failure on as null, which is why the other tests check
  // the pointer before they use it.
  fake->setCreationFails(true);
  EXPECT_EQ(Reachability::reachabilityWithHostName(platform(), "example.test"), nullptr);
  EXPECT_EQ(Reachability::reachabilityForInternetConnection(platform()), nullptr);
  EXPECT_EQ(Reachability::reachabilityForLocalWiFi(platform()), nullptr);
}

TEST_F(ReachabilityTest, NotifierPostsTheChangeNotificationWithItself) {
  std::unique_ptr<Reachability> host =
      Reachability::reachabilityWithHostName(platform(), "example.test");
  ASSERT_NE(host, nullptr);
  std::vector<const void*> senders;
  platform::ObserverToken token = notifications().addObserver(
      kReachabilityChangedNotification, nullptr,
      [&](const platform::Notification& n) { senders.push_back(n.object); });
  EXPECT_EQ(std::string(kReachabilityChangedNotification),
            "kNetworkReachabilityChangedNotification");

  ASSERT_TRUE(host->startNotifier());
  fake->setFlags("example.test", 0x2 | 0x40000);
  loop().runUntilIdle();
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0], host.get());
  EXPECT_EQ(Reachability::fromNotificationObject(senders[0]), host.get());
  EXPECT_EQ(host->currentReachabilityStatus(), NetworkStatus::ReachableViaWWAN);

  // Stopped: changes are not posted; started again: they are.
  host->stopNotifier();
  // This change is lost: the count goes from 1 to 2 after the restart and one further change, so
  // nothing is made up for.
  fake->setFlags("example.test", 0);
  loop().runUntilIdle();
  EXPECT_EQ(senders.size(), 1u);
  ASSERT_TRUE(host->startNotifier());
  fake->setFlags("example.test", 0x2);
  loop().runUntilIdle();
  EXPECT_EQ(senders.size(), 2u);

  // A destroyed object neither posts nor is recognised any more.
  const void* gone = host.get();
  // The address is saved before the reset and then serves as a plain value. The lookup has to
  // answer without reading through it, since the object is gone.
  host.reset();
  EXPECT_EQ(fake->scheduledCount(), 0u);
  fake->fireChanges();
  loop().runUntilIdle();
  EXPECT_EQ(senders.size(), 2u);
  EXPECT_EQ(Reachability::fromNotificationObject(gone), nullptr);
  int other = 0;
  EXPECT_EQ(Reachability::fromNotificationObject(&other), nullptr);
}

TEST_F(ReachabilityTest, StartNotifierFailsWhenSchedulingFails) {
  std::unique_ptr<Reachability> internet =
      Reachability::reachabilityForInternetConnection(platform());
  ASSERT_NE(internet, nullptr);
  // Creation has succeeded by now, so this reaches the later failure: startNotifier answers false
  // and leaves nothing scheduled.
  fake->setSchedulingFails(true);
  EXPECT_FALSE(internet->startNotifier());
  EXPECT_EQ(fake->scheduledCount(), 0u);
}

}  // namespace
}  // namespace portico::container
