// The Wi-Fi device checker in the real application: a page's check, run inside a test network
// namespace, receives the devices of the network through WebKitGTK.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/Reachability.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/WifiTestNetwork.h"

namespace portico::app {
namespace {

class WifiManagerE2ETest : public testing::E2EFixture {
 protected:
  void SetUp() override {
    E2EFixture::SetUp();
    if (IsSkipped()) return;
    // What the process keeps for every restricted view, the loopback endpoint that answers
    // refused redirects among it, is made outside the test network: made inside it, it would
    // stay there, out of reach of the pages of later tests.
    testing::TempDir store;
    {
      auto view = platform::WebKitGtkWebView::create(
          {.data = store.path() / "data", .cache = store.path() / "cache"});
      ASSERT_TRUE(
          view->restrictHosts({.allowAll = false, .patterns = {"127.0.0.1"}}, store.path()).ok());
    }
    ns_.emplace();
    if (!ns_->ok()) GTEST_SKIP() << "no network namespace: " << ns_->error();
    network_ = std::make_unique<testing::WifiTestNetwork>(*ns_);
    if (!network_->ok()) GTEST_SKIP() << "cannot build the test network";
  }
  void TearDown() override {
    if (delegate_) platform().webViewFactory = nullptr;
    delegate_.reset();
    network_.reset();
    ns_.reset();
    E2EFixture::TearDown();
  }

  // The test network, entered by the test's thread in SetUp and left in TearDown.
  std::optional<testing::NetNamespace> ns_;
  std::unique_ptr<testing::WifiTestNetwork> network_;
  std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(WifiManagerE2ETest, APageCheckReceivesTheDevicesOfTheNetwork) {
  auto reach = std::make_shared<platform::net::FakeReachabilityProvider>();
  reach->setFlags(platform::net::internetReachabilityAddress(),
                  platform::net::kReachabilityFlagsReachable);
  platform().reachability = reach;
  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.wifi</key><string>WifiManager</string></dict>"
      "<key>WifiManager</key><dict><key>Interface</key><string>br0</string></dict>",
      R"html(<html><head><script src="portico.js"></script></head><body>
<script>
  window.results = {replies: 0, devices: ''};
  Portico.exec('com.portico.wifi', 'check', [], {}, function (text) {
    var reply = JSON.parse(text);
    results.replies++;
    if (reply.backStatus === 0) results.total = reply.totalSize;
    if (reply.backStatus === 1 && reply.size === results.total) {
      results.devices = reply.items.map(function (d) {
        return d.ip + ' ' + d.mac + ' ' + d.reName;
      }).sort().join('|');
    }
  }, function (e) { results.error = String(e); });
</script></body></html>)html");
  delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
  platform().webViewFactory = webViewFactoryFor(delegate_);
  ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions(nullptr));
  platform::WebView& page = *delegate_->webView();
  const std::string name = platform().deviceProfile->name();
  evaluateUntil(page, "String(results.devices)",
                "10.77.0.1 3C:15:C2:0A:0B:0C 未知设备|10.77.0.2 00:16:3E:AA:BB:01 未知设备|"
                "10.77.0.23 02:42:AC:11:00:17 " +
                    name + "(本机)");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(results.replies)"), "4");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(results.error)"), "undefined");
}

}  // namespace
}  // namespace portico::app
