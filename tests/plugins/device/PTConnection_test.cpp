#include "plugins/device/PTConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "container/PluginRegistry.h"
#include "container/Reachability.h"
#include "platform/net/Reachability.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/net/linux/LinuxReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/device/DevicePlugins.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

using container::NetworkStatus;
using platform::net::internetReachabilityAddress;
using Scripts = std::vector<std::string>;

constexpr uint32_t kWiFi = platform::net::kReachabilityFlagsReachable;
constexpr uint32_t kCellular =
    platform::net::kReachabilityFlagsReachable | platform::net::kReachabilityFlagsIsWWAN;
// Each script does nothing in a page without the bridge script, which makes what it touches, and
// says so (false: not taken, kept for a page with it).
constexpr const char* kOnline =
    "window.Portico && Portico.fireDocumentEvent ? (Portico.fireDocumentEvent('online'), true) : "
    "false";
constexpr const char* kOffline =
    "window.Portico && Portico.fireDocumentEvent ? (Portico.fireDocumentEvent('offline'), true) : "
    "false";
std::string typeScript(const std::string& type) {
  return "if (navigator.network && navigator.network.connection) "
         "navigator.network.connection.type = '" +
         type + "';";
}

class PTConnectionTest : public portico::testing::PlatformFixture {
 protected:
  PTConnectionTest() {
    platform().reachability = reach;
    // The flag lines of the status tests are not what these tests look at.
    base::setLogSink([](std::string_view) {});
  }
  ~PTConnectionTest() override { base::setLogSink({}); }

  std::unique_ptr<PTConnection> make(uint32_t flags) {
    reach->setFlags(internetReachabilityAddress(), flags);
    return std::make_unique<PTConnection>(portico::testing::testPluginContext(webView));
  }
  void setFlags(uint32_t flags) {
    reach->setFlags(internetReachabilityAddress(), flags);
    loop().runUntilIdle();
  }
  Scripts takeScripts() {
    Scripts scripts = webView->evaluatedScripts();
    webView->clearEvaluatedScripts();
    return scripts;
  }

  std::shared_ptr<platform::net::FakeReachabilityProvider> reach =
      std::make_shared<platform::net::FakeReachabilityProvider>();
  std::shared_ptr<platform::FakeWebView> webView = std::make_shared<platform::FakeWebView>();
};

TEST_F(PTConnectionTest, CreatedOfflineWritesOfflineAfterOneSecond) {
  auto connection = make(0);
  EXPECT_EQ(connection->connectionType(), "none");
  loop().advance(platform::seconds(0.999));
  EXPECT_TRUE(takeScripts().empty());
  loop().advance(platform::seconds(0.001));
  // Only the event: the type is written with the first change or return to the foreground.
  EXPECT_EQ(takeScripts(), Scripts{kOffline});
  loop().advance(platform::seconds(10));
  EXPECT_TRUE(takeScripts().empty());
}

TEST_F(PTConnectionTest, ChangesWriteTheTypeThenTheEvent) {
  auto connection = make(kWiFi);
  EXPECT_EQ(connection->connectionType(), "wifi");
  loop().advance(platform::seconds(1.0));
  EXPECT_EQ(takeScripts(), Scripts{kOnline});

  setFlags(kCellular);
  EXPECT_EQ(connection->connectionType(), "2g");
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("2g"), kOnline}));

  setFlags(kWiFi);
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("wifi"), kOnline}));

  setFlags(0);
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("none"), kOffline}));

  // A change the platform reports without new flags writes the same type again.
  reach->fireChanges();
  loop().runUntilIdle();
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("none"), kOffline}));
}

TEST_F(PTConnectionTest, NothingIsWrittenInTheBackground) {
  auto connection = make(kWiFi);
  loop().advance(platform::seconds(1.0));
  takeScripts();

  notifications().post(platform::kApplicationDidEnterBackgroundNotification);
  setFlags(kCellular);
  setFlags(0);
  setFlags(kCellular);
  EXPECT_TRUE(takeScripts().empty());

  // Back in the foreground: the type and the event at once.
  notifications().post(platform::kApplicationWillEnterForegroundNotification);
  EXPECT_EQ(connection->connectionType(), "2g");
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("2g"), kOnline}));
  setFlags(kWiFi);
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("wifi"), kOnline}));
}

TEST_F(PTConnectionTest, FollowsOnlyNotificationsOfReachabilityObjects) {
  auto connection = make(kWiFi);
  loop().advance(platform::seconds(1.0));
  takeScripts();
  int foreign = 0;
  notifications().post(container::kReachabilityChangedNotification, &foreign);
  notifications().post(container::kReachabilityChangedNotification, nullptr);
  EXPECT_TRUE(takeScripts().empty());

  // Another Reachability's change is followed with that object's status, as the page's type
  // always was; the event still comes from the internet connection.
  reach->setFlags("other.test", 0);
  auto other = container::Reachability::reachabilityWithHostName(platform(), "other.test");
  ASSERT_NE(other, nullptr);
  notifications().post(container::kReachabilityChangedNotification, other.get());
  EXPECT_EQ(takeScripts(), (Scripts{typeScript("none"), kOnline}));
}

TEST_F(PTConnectionTest, DestroyedBeforeTheTimerWritesNothing) {
  auto connection = make(kWiFi);
  connection.reset();
  EXPECT_EQ(reach->scheduledCount(), 0u);
  loop().advance(platform::seconds(2.0));
  setFlags(kCellular);
  EXPECT_TRUE(takeScripts().empty());
}

TEST_F(PTConnectionTest, WithoutAReachabilityTargetTheTypeStaysNone) {
  auto noTargets = std::make_shared<platform::net::FakeReachabilityProvider>();
  noTargets->setCreationFails(true);
  platform().reachability = noTargets;
  auto connection = std::make_unique<PTConnection>(portico::testing::testPluginContext(webView));
  EXPECT_EQ(connection->internetReach(), nullptr);
  EXPECT_EQ(connection->connectionType(), "none");
  loop().advance(platform::seconds(1.0));
  EXPECT_EQ(takeScripts(), Scripts{kOffline});
}

// On a network of IPv6 only (no IPv4 address or route), as the kernel has it, the page is told it
// is online; losing the IPv6 default route and getting it back are both told.
TEST_F(PTConnectionTest, AnIPv6OnlyNetworkIsOnline) {
  portico::testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "needs a network namespace: " << ns.error();
  ASSERT_TRUE(ns.setLoopbackUp(true));
  if (!ns.addIPv6OnlyUplink("netqueue0")) GTEST_SKIP() << "cannot make an IPv6 uplink here";
  platform().reachability = std::make_shared<platform::net::LinuxReachabilityProvider>();
  auto connection = std::make_unique<PTConnection>(portico::testing::testPluginContext(webView));
  EXPECT_EQ(connection->connectionType(), "wifi");
  loop().advance(platform::seconds(1.0));
  EXPECT_EQ(takeScripts(), Scripts{kOnline});

  Scripts scripts;
  auto told = [&](const Scripts& expected) {
    return spinUntil([&] {
             for (std::string& script : takeScripts()) scripts.push_back(std::move(script));
             return scripts.size() >= expected.size();
           }) &&
           std::exchange(scripts, {}) == expected;
  };
  ASSERT_TRUE(ns.runCommand("ip -6 route del default"));
  EXPECT_TRUE(told({typeScript("none"), kOffline}));
  ASSERT_TRUE(ns.runCommand(std::string("ip -6 route add default via ") +
                            portico::testing::NetNamespace::kIPv6UplinkGateway + " dev netqueue0"));
  EXPECT_TRUE(told({typeScript("wifi"), kOnline}));
  connection.reset();
}

// In a container, the type and the events are the container's page events: a change while no page
// is live (the page's process ended) waits for the page that loads next, reaches it as soon as its
// scripts have run (before what every page is told at its load's end), and reaches it once.
class PTConnectionInAContainerTest : public testing::DevicePageFixture {};

TEST_F(PTConnectionInAContainerTest, AChangeWhileNoPageIsLiveReachesTheNextPageOnce) {
  auto reach = std::dynamic_pointer_cast<platform::net::FakeReachabilityProvider>(
      platform::current().reachability);
  ASSERT_TRUE(reach);
  reach->setFlags(internetReachabilityAddress(), kWiFi);
  ASSERT_NO_FATAL_FAILURE(
      startPage(base::Dictionary::make({{"com.portico.connection", base::Value("PTConnection")}})));
  loop().advance(platform::seconds(1.0));
  EXPECT_EQ(scripts(), Scripts{kOnline});

  page->endWebProcess(platform::WebProcessEnd::Crashed);
  reach->setFlags(internetReachabilityAddress(), 0);
  loop().runUntilIdle();
  EXPECT_EQ(scripts(), Scripts{});
  EXPECT_EQ(page->scriptsForNoPage(), Scripts{});

  page->finishLoad();
  loop().runUntilIdle();
  Scripts told = scripts();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(Scripts(told.begin(), told.begin() + 2), (Scripts{typeScript("none"), kOffline}));
  page->finishLoad();
  loop().runUntilIdle();
  for (const std::string& script : scripts()) EXPECT_NE(script, kOffline);
}

TEST(PTConnectionTypesTest, MappingAndCellularTypes) {
  EXPECT_EQ(PTConnection::w3cConnectionTypeFor(NetworkStatus::NotReachable), "none");
  EXPECT_EQ(PTConnection::w3cConnectionTypeFor(NetworkStatus::ReachableViaWiFi), "wifi");
  EXPECT_EQ(PTConnection::w3cConnectionTypeFor(NetworkStatus::ReachableViaWWAN), "2g");
  EXPECT_EQ(PTConnection::w3cConnectionTypeFor(static_cast<NetworkStatus>(7)), "unknown");
  for (const char* type : {"2g", "3g", "4g"}) EXPECT_TRUE(PTConnection::isCellularConnection(type));
  for (const char* type : {"wifi", "none", "unknown", "5g", "2G"}) {
    EXPECT_FALSE(PTConnection::isCellularConnection(type));
  }
}

TEST(DevicePluginsTest, RegistersTheConnectionClass) {
  container::PluginRegistry registry;
  registerDevicePlugins(registry);
  EXPECT_TRUE(registry.contains("PTConnection"));
}

}  // namespace
}  // namespace portico::plugins
