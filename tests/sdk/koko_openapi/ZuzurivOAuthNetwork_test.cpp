/*
 * Checks that a session's network watch alerts the user when the web host cannot be reached.
 * Scripted reachability flags stand for the network, the virtual clock drives the timer, and the
 * alerts are read back from the application. One test loses the host through a reported change,
 * the other through a status that can no longer be read.
 */
#include "platform/net/Reachability.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

class ZuzurivOAuthNetworkTest : public KokoFixture {
 protected:
  KokoOpenApiContext& ctx() {
    if (!context_) {
      KokoOpenApiServices s = services();
      s.application = platform().application;
      context_ = std::make_unique<KokoOpenApiContext>(std::move(s), settingsForServer());
    }
    return *context_;
  }
  // Counts an alert only if title, message and the single button all match, so other alerts do not
  // disturb the result.
  size_t alerts() {
    size_t n = 0;
    for (const auto& a : platform().application->alerts()) {
      if (a->title() == "网络错误" && a->message() == "网络连接不可用。" &&
          a->buttonTitles() == std::vector<std::string>{"我知道啦"}) {
        ++n;
      }
    }
    return n;
  }
};

TEST_F(ZuzurivOAuthNetworkTest, TheWatchAlertsWhenTheWebHostIsLost) {
  auto session = ZuzurivOAuth::initWithAppId(ctx(), "222222", nullptr);
  reachability_->setFlags("web.koko.invalid", 0);
  // A watch does not start when the host is already unreachable.
  EXPECT_FALSE(session->StartNotifyNetWork());
  reachability_->setFlags("web.koko.invalid", platform::net::kReachabilityFlagsReachable);
  ASSERT_TRUE(session->StartNotifyNetWork());
  loop().advance(std::chrono::seconds(3));
  EXPECT_EQ(alerts(), 0u);
  // Lost: the change stops the watch and alerts once; no timer alerts follow.
  reachability_->setFlags("web.koko.invalid", 0);
  loop().runUntilIdle();
  EXPECT_EQ(alerts(), 1u);
  loop().advance(std::chrono::seconds(3));
  EXPECT_EQ(alerts(), 1u);
}

TEST_F(ZuzurivOAuthNetworkTest, TheTimerAlertsWhileNoChangeArrives) {
  auto session = ZuzurivOAuth::initWithAppId(ctx(), "222222", nullptr);
  ASSERT_TRUE(session->StartNotifyNetWork());
  reachability_->setFlagsReadable(false);  // the status reads as lost, no change is reported
  loop().advance(std::chrono::seconds(2));
  // The timer alerts once a second while the status reads as lost, so two seconds give two alerts.
  EXPECT_EQ(alerts(), 2u);
  session->StopNotifyNetWork();
  loop().advance(std::chrono::seconds(2));
  EXPECT_EQ(alerts(), 2u);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
