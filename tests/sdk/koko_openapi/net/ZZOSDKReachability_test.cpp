/*
 * Tests how network flags become a status number (0, 1 or 2), how reachability objects get their
 * keys and compare, and how a cached status follows the network. The fixture's reachability_ plays
 * the network: a test sets its flags or makes it fail, then reads a reachability object or
 * context().networkStatus(). New flags reach the cached status through a callback, so the loop has
 * to run between changing the flags and expecting a new value.
 */
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"

#include <arpa/inet.h>

#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

namespace net = platform::net;

class ZZOSDKReachabilityTest : public KokoFixture {};

TEST_F(ZZOSDKReachabilityTest, StatusFromFlags) {
  auto host = ZZOSDKReachability::reachabilityWithHostName(context().reachabilityServices(),
                                                           "koko.example");
  auto wifi = ZZOSDKReachability::reachabilityForLocalWiFi(context().reachabilityServices());
  ASSERT_TRUE(host && wifi);
  const uint32_t R = net::kReachabilityFlagsReachable, W = net::kReachabilityFlagsIsWWAN,
                 T = net::kReachabilityFlagsTransientConnection,
                 C = net::kReachabilityFlagsConnectionRequired,
                 O = net::kReachabilityFlagsConnectionOnTraffic,
                 D = net::kReachabilityFlagsIsDirect, L = net::kReachabilityFlagsIsLocalAddress,
                 I = net::kReachabilityFlagsInterventionRequired;
  // Each row gives one flag set and the status expected from a host object and from a local Wi-Fi
  // object. The Wi-Fi object answers 2 only in rows that hold D and ignores W, so R | D | W is 1
  // for the host but 2 for Wi-Fi. C with R needs O as well to count as reachable: R | C | O is 2,
  // while R | T | C is 0.
  struct {
    uint32_t flags;
    uint32_t host;
    uint32_t wifi;
  } const cases[] = {
      {R | W, 1, 0},     {R, 2, 0},     {R | T | C, 0, 0}, {R | C | O, 2, 0},
      {W | T | C, 0, 0}, {0, 0, 0},     {R | D, 2, 2},     {R | D | W, 1, 2},
      {R | L | D, 2, 2}, {R | O, 0, 0}, {R | T, 2, 0},     {R | I, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host->networkStatusForFlags(c.flags), c.host) << std::hex << c.flags;
    EXPECT_EQ(wifi->networkStatusForFlags(c.flags), c.wifi) << std::hex << c.flags;
  }
  reachability_->setDefaultFlags(R | C | O | I);
  EXPECT_TRUE(host->isConnectionRequired());
  EXPECT_TRUE(host->isConnectionOnDemand());
  EXPECT_TRUE(host->isInterventionRequired());
  EXPECT_TRUE(host->isReachableViaWiFi());
  // Flags that can't be read count as 0, so nothing remains of the set that was just read.
  reachability_->setFlagsReadable(false);
  EXPECT_EQ(host->reachabilityFlags(), 0u);
  EXPECT_FALSE(host->isReachable());
  EXPECT_FALSE(host->isConnectionRequired());
}

TEST_F(ZZOSDKReachabilityTest, KeysAndEquality) {
  EXPECT_EQ(ZZOSDKReachability::makeAddressKey(inet_addr("192.168.1.1")), "192.168.1.1");
  EXPECT_EQ(ZZOSDKReachability::makeAddressKey(0), "0.0.0.0");
  auto a =
      ZZOSDKReachability::reachabilityWithHostName(context().reachabilityServices(), "h.example");
  auto b =
      ZZOSDKReachability::reachabilityWithHostName(context().reachabilityServices(), "h.example");
  auto internet =
      ZZOSDKReachability::reachabilityForInternetConnection(context().reachabilityServices());
  // Two separate objects for one host name are equal, so equality doesn't depend on identity.
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_FALSE(a->isEqual(*internet));
  EXPECT_EQ(internet->key(), "ZZOSDKInternetConnection");
  EXPECT_EQ(ZZOSDKReachability::reachabilityWithAddress(context().reachabilityServices(),
                                                        inet_addr("10.1.2.3"))
                ->key(),
            "10.1.2.3");
  reachability_->setCreationFails(true);
  EXPECT_EQ(ZZOSDKReachability::reachabilityWithHostName(context().reachabilityServices(), "x"),
            nullptr);
  EXPECT_EQ(context().networkStatus().status(), 0u);  // and the next call tries again
  // The 0 that came from the failed creation must not stick: with creation working and the
  // cellular flag set, the same call now gives 1.
  reachability_->setCreationFails(false);
  reachability_->setDefaultFlags(net::kReachabilityFlagsReachable | net::kReachabilityFlagsIsWWAN);
  EXPECT_EQ(context().networkStatus().status(), 1u);
}

TEST_F(ZZOSDKReachabilityTest, NotificationsAndTheCachedStatus) {
  reachability_->setDefaultFlags(net::kReachabilityFlagsReachable);
  // Holds the notification's name and the object that posted it, to tell the two posters apart.
  std::vector<std::pair<std::string, const void*>> posted;
  for (const char* name :
       {kZZOSDKReachabilityChangedNotification, kZZOSDKPublicReachabilityChangedNotification}) {
    notifications().addObserver(this, name, nullptr, [&posted, name](const auto& n) {
      posted.emplace_back(name, n.object);
    });
  }
  EXPECT_EQ(context().networkStatus().status(), 2u);
  auto host = ZZOSDKReachability::reachabilityWithHostName(context().reachabilityServices(),
                                                           "koko.example");
  ASSERT_TRUE(host->startNotifier());
  const void* shared = context().networkStatus().shared();

  // The network changes; until a callback arrives the cached status stays.
  reachability_->setDefaultFlags(net::kReachabilityFlagsReachable | net::kReachabilityFlagsIsWWAN);
  // The loop hasn't run yet, so the 2 read earlier is still served although the flags now mean 1.
  EXPECT_EQ(context().networkStatus().status(), 2u);
  loop().runUntilIdle();
  EXPECT_EQ(context().networkStatus().status(), 1u);
  ASSERT_EQ(posted.size(), 2u);
  // The two notifiers may post in either order; sorting by name makes the comparison independent
  // of it.
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted[0],
            std::make_pair(std::string(kZZOSDKPublicReachabilityChangedNotification), shared));
  EXPECT_EQ(posted[1], std::make_pair(std::string(kZZOSDKReachabilityChangedNotification),
                                      static_cast<const void*>(host.get())));
  // Only the host's notifier stops. The shared object still listens, so one notification arrives
  // and the cached status drops to 0.
  host->stopNotifier();
  posted.clear();
  reachability_->setDefaultFlags(0);
  loop().runUntilIdle();
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(context().networkStatus().status(), 0u);
  // The observers hold a reference to the local vector, so they must go before it does.
  notifications().removeObserver(this);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
