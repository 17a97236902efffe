/*
 * Calls the network service's check actions through the plug-in fixture and compares the success
 * flag, status and message of the answers. The first two tests use a fake provider whose flags and
 * failures they set themselves. The last two replace it with the Linux provider inside a network
 * namespace, so that the answers come from real links and routes. A test sets up the provider or
 * the namespace first and calls afterwards.
 */
#include "plugins/utility/KNetworkManager.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/net/Reachability.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/net/linux/LinuxReachabilityProvider.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/NetNamespace.h"

namespace portico::plugins {
namespace {

using base::Value;
using platform::net::SocketAddress;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kNetworkService = "com.portico.network";
constexpr uint32_t kReachable = platform::net::kReachabilityFlagsReachable;
constexpr uint32_t kConnectionRequired = platform::net::kReachabilityFlagsConnectionRequired;

class KNetworkManagerTest : public testing::UtilityFixture {
 protected:
  KNetworkManagerTest() {
    launch();
    platform().reachability = reach;
  }

  Answer check(const char* action, std::initializer_list<std::pair<std::string_view, Value>> o) {
    return callOnce(kNetworkService, action, base::makeDictionary(o));
  }

  std::shared_ptr<platform::net::FakeReachabilityProvider> reach =
      std::make_shared<platform::net::FakeReachabilityProvider>();
};

TEST_F(KNetworkManagerTest, AnswersFromOneFlagReading) {
  struct Case {
    uint32_t flags;
    bool readable;
    Answer answer;
  };
  // A completed check is a success with status 1 whether the message is "true" or "false"; status
  // 9 means that no reading was obtained. Connection-required overrides reachable, so both flags
  // together give "false". The last row sets the reachable flag but makes it unreadable, so the
  // expected answer is "Error" and not "true".
  const Case cases[] = {
      {kReachable, true, {true, "", 1, "true"}},
      {kReachable | kConnectionRequired, true, {true, "", 1, "false"}},
      {0, true, {true, "", 1, "false"}},
      {kReachable, false, {false, "", 9, "Error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    reach->setFlagsReadable(c.readable);
    reach->setFlags(platform::net::internetReachabilityAddress(), c.flags);
    reach->setFlags(SocketAddress::ipv4(10, 1, 2, 3), c.flags);
    reach->setFlags("example.test", c.flags);
    const Answer expected = c.answer;
    for (const Answer& got : {check("checkConnection", {}),
                              check("checkConnectionWithAddress", {{"address", "10.1.2.3"}}),
                              check("checkConnectionWithName", {{"name", "example.test"}})}) {
      EXPECT_TRUE(isAnswer(got, expected.success, expected.status, expected.message));
      EXPECT_FALSE(got.keepCallback);
    }
  }
  EXPECT_EQ(reach->targetCount(), 0u);  // nothing kept between calls
}

TEST_F(KNetworkManagerTest, NoTargetIsAnError) {
  const Value error("Error");
  // Only four decimal parts of at most 255 count as an address: "1.2.3" is refused although
  // inet_aton would take it, and so are an IPv6 literal and a trailing space.
  for (const char* address : {"abc", "1.2.3", "1.2.3.4.5", "256.1.1.1", "::1", "1.2.3.4 ", ""}) {
    EXPECT_TRUE(
        isAnswer(check("checkConnectionWithAddress", {{"address", address}}), false, 9, error))
        << address;
  }
  EXPECT_TRUE(isAnswer(check("checkConnectionWithAddress", {}), false, 9, error));
  EXPECT_TRUE(isAnswer(check("checkConnectionWithName", {}), false, 9, error));
  EXPECT_TRUE(isAnswer(check("checkConnectionWithName", {{"name", ""}}), false, 9, error));
  // This comes last because the setting stays on: the failures above must come from their
  // arguments, not from the provider.
  reach->setCreationFails(true);
  EXPECT_TRUE(isAnswer(check("checkConnection", {}), false, 9, error));
}

// The Linux provider in a network namespace of the test's own: only a loopback link, no route to
// the internet.
TEST_F(KNetworkManagerTest, LinuxProviderInANamespace) {
  portico::testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "needs a network namespace: " << ns.error();
  ASSERT_TRUE(ns.setLoopbackUp(true));
  // Made after the namespace, because a Linux socket stays in the network namespace it was created
  // in.
  platform().reachability = std::make_shared<platform::net::LinuxReachabilityProvider>();
  EXPECT_TRUE(isAnswer(check("checkConnectionWithAddress", {{"address", "127.0.0.1"}}), true, 1,
                       Value("true")));
  EXPECT_TRUE(isAnswer(check("checkConnection", {}), true, 1, Value("false")));
  EXPECT_TRUE(isAnswer(check("checkConnectionWithAddress", {{"address", "abc"}}), false, 9,
                       Value("Error")));
}

// On a network of IPv6 only (no IPv4 address or route) the internet is reachable.
TEST_F(KNetworkManagerTest, AnIPv6OnlyNetworkIsConnected) {
  portico::testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "needs a network namespace: " << ns.error();
  ASSERT_TRUE(ns.setLoopbackUp(true));
  if (!ns.addIPv6OnlyUplink("netqueue0")) GTEST_SKIP() << "cannot make an IPv6 uplink here";
  platform().reachability = std::make_shared<platform::net::LinuxReachabilityProvider>();
  // Loopback alone answers "false" in the test above, so "true" here has to come from the IPv6
  // uplink.
  EXPECT_TRUE(isAnswer(check("checkConnection", {}), true, 1, Value("true")));
}

}  // namespace
}  // namespace portico::plugins
