/*
 * Checks how reachability flags become a network status, and how a watched target reports a
 * change. A fake provider supplies the flags per target, so each factory is recognised by the
 * answer it gets. Status is 0 for not reachable, 1 for Wi-Fi and 2 for a mobile network. It is
 * read from the provider on each call, with or without a running notifier.
 */
#include "sdk/push/RPNetworkService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/Reachability.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::push {
namespace {

namespace net = platform::net;

// Short names for the flag bits, so that the tables below can show combinations such as R | C | W
// on one line.
constexpr uint32_t R = net::kReachabilityFlagsReachable;
constexpr uint32_t C = net::kReachabilityFlagsConnectionRequired;
constexpr uint32_t W = net::kReachabilityFlagsIsWWAN;
constexpr uint32_t D = net::kReachabilityFlagsIsDirect;

class RPReachabilityTest : public testing::PlatformFixture {
 protected:
  net::FakeReachabilityProvider provider_;
};

TEST_F(RPReachabilityTest, StatusFromFlags) {
  struct Case {
    uint32_t flags;
    int network;
    int localWiFi;
  };
  // A mobile network counts as reachable even when a connection is still required (2), but without
  // that flag R | C gives 0. Nothing counts without R, so W | D is 0. The local Wi-Fi rule also
  // asks for D: plain R is 1 for the general rule and 0 for the local one.
  const Case cases[] = {
      {R | C | W, 2, 0}, {R | C, 0, 0}, {R, 1, 0}, {0, 0, 0}, {R | D, 1, 1}, {W | D, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(RPReachability::networkStatusForFlags(c.flags), c.network);
    EXPECT_EQ(RPReachability::localWiFiStatusForFlags(c.flags), c.localWiFi);
  }
}

// Each factory watches its own target: a host name, an address, the internet (0.0.0.0) and the
// local Wi-Fi (169.254.0.0, read with the direct-link rule).
TEST_F(RPReachabilityTest, EachFactoryWatchesItsTarget) {
  // Applies to targets without flags of their own, such as "other.example" below.
  provider_.setDefaultFlags(0);
  provider_.setFlags("push.example", R | W);
  // Reachable, but only after a connection is made: the status is 0 while connectionRequired is
  // true, so the two answers have to be checked separately.
  provider_.setFlags(net::SocketAddress::ipv4(10, 0, 0, 7), R | C);
  provider_.setFlags(net::internetReachabilityAddress(), R);
  provider_.setFlags(net::localWiFiReachabilityAddress(), R | D);
  struct Case {
    const char* name;
    std::unique_ptr<RPReachability> reachability;
    int status;
    bool connectionRequired;
  };
  // Later checks use positions 0, 1 and 3 of this table, so a new case belongs at the end.
  Case cases[] = {
      {"host", RPReachability::reachabilityWithHostName(provider_, "push.example"), 2, false},
      {"address",
       RPReachability::reachabilityWithAddress(provider_, net::SocketAddress::ipv4(10, 0, 0, 7)), 0,
       true},
      {"internet", RPReachability::reachabilityForInternetConnection(provider_), 1, false},
      {"local Wi-Fi", RPReachability::reachabilityForLocalWiFi(provider_), 1, false},
      {"another host", RPReachability::reachabilityWithHostName(provider_, "other.example"), 0,
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.reachability);
    EXPECT_EQ(c.reachability->currentReachabilityStatus(), c.status);
    EXPECT_EQ(c.reachability->connectionRequired(), c.connectionRequired);
  }
  // The internet rule would call the direct link Wi-Fi too; the local form needs it direct.
  provider_.setFlags(net::localWiFiReachabilityAddress(), R);
  EXPECT_EQ(cases[3].reachability->currentReachabilityStatus(), 0);

  // Flags that cannot be read: not reachable, no connection required.
  provider_.setFlagsReadable(false);
  // Both targets gave the opposite answer before, 2 and true, so the change comes from the
  // unreadable flags alone.
  EXPECT_EQ(cases[0].reachability->currentReachabilityStatus(), 0);
  EXPECT_FALSE(cases[1].reachability->connectionRequired());
}

TEST_F(RPReachabilityTest, FactoriesAnswerNullWhenNoTargetCanBeMade) {
  // An empty host name is refused while the provider still works; the remaining checks have valid
  // targets and fail because the provider cannot create them.
  EXPECT_FALSE(RPReachability::reachabilityWithHostName(provider_, ""));
  provider_.setCreationFails(true);
  EXPECT_FALSE(RPReachability::reachabilityWithHostName(provider_, "push.example"));
  EXPECT_FALSE(
      RPReachability::reachabilityWithAddress(provider_, net::SocketAddress::ipv4(1, 2, 3, 4)));
  EXPECT_FALSE(RPReachability::reachabilityForInternetConnection(provider_));
  EXPECT_FALSE(RPReachability::reachabilityForLocalWiFi(provider_));
}

// A watched target posts the change notification with itself on the given centre, on its loop.
TEST_F(RPReachabilityTest, AChangePostsTheNotificationWithTheTarget) {
  auto wifi = RPReachability::reachabilityForLocalWiFi(provider_);
  ASSERT_TRUE(wifi);
  platform::NotificationCenter centre;
  std::vector<const void*> objects;
  // The null object accepts notifications from any sender, so the comparison below truly checks
  // which one was sent.
  platform::ObserverToken token =
      centre.addObserver(kRPNetworkReachabilityChangedNotification, nullptr,
                         [&](const platform::Notification& n) { objects.push_back(n.object); });
  ASSERT_TRUE(wifi->startNotifier(loop(), centre));
  provider_.setFlags(net::localWiFiReachabilityAddress(), R | D);
  // Waits for up to five seconds until the change has arrived, and goes on as soon as it has.
  ASSERT_TRUE(spinUntil([&] { return !objects.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(objects, std::vector<const void*>{wifi.get()});
  EXPECT_EQ(wifi->currentReachabilityStatus(), 1);
  // After stopping, a further change must stay silent. The loop is run before counting, so that a
  // notification still on its way would be seen.
  wifi->stopNotifier();
  provider_.setFlags(net::localWiFiReachabilityAddress(), 0);
  loop().runUntilIdle();
  EXPECT_EQ(objects.size(), 1u);
  token.remove();
}

}  // namespace
}  // namespace portico::sdk::push
