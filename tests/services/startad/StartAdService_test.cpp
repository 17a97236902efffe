// The start-up advertisement at launch, in a container with the service installed: the launch
// request, the download, the advertisement page and its commands.

#include "services/startad/StartAdService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "container/SplashScreen.h"
#include "platform/device/DeviceProfile.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Window.h"
#include "services/startad/ZDBHelper.h"
#include "tests/container/BridgeFixture.h"
#include "tests/services/startad/LoopbackAdServer.h"

namespace portico::services::startad {
namespace {

using base::Value;
using testing::LoopbackAdServer;
using testing::ScriptedResponse;

constexpr const char* kLaunchKey = "launchK1";
using testing::kServerWait;
using testing::kStartAdService;

class StartAdServiceTest : public container::testing::BridgeFixture {
 protected:
  StartAdServiceTest() {
    // The loopback server answers in real time: on a busy machine that can take longer than the
    // default wait before the clock jumps on to the load's timers; the waits below end before a
    // download's time-out (kServerWait).
    loop().setIdleRealWait(std::chrono::seconds(1));
    writeText("www/pages/main/loadStartAd.html", "<html></html>");
    std::filesystem::create_directories(home() / "Library" / "Caches");
    server.image("ad.png", ScriptedResponse::ok("PNG", "image/png"));
  }

  void beforeLaunch() override {
    StartAdManagerOptions options;
    options.clock = std::make_shared<platform::FakeClock>();
    services.startAd = std::make_shared<StartAdService>(StartAdServices::from(platform()), options);
  }

  // Launches the container and shows the splash, which starts the advertisement.
  void launch() {
    launchWith(base::makeDictionary({{kStartAdService, LoadStartAdManager::kClassName}}),
               registerStartAdPlugins,
               {{"CurrentDESKey", base::makeDictionary({{"key", kLaunchKey}})}});
    notifications().post(platform::kDeviceOrientationDidChangeNotification, nullptr, nullptr);
    ASSERT_EQ(webViews.size(), 2u);
    adView = webViews[1];
  }

  std::string reply() const {
    return R"({"TSR_CODE":"0","id":"spring","imageName":"ad.png","downloadUrl":")" +
           server.imageURL("ad.png") + R"(","changeUrl":"#/spring","endTime":"99"})";
  }

  // The showAd scripts the advertisement page received.
  std::vector<std::string> showAdScripts() const {
    std::vector<std::string> scripts;
    for (const std::string& script : adView->evaluatedScripts()) {
      if (script.starts_with("showAd(")) scripts.push_back(script);
    }
    return scripts;
  }

  std::filesystem::path caches() { return platform().sandbox->cachesDirectory(); }

  LoopbackAdServer server{kLaunchKey};
  std::shared_ptr<platform::FakeWebView> adView;
};

TEST_F(StartAdServiceTest, TheLaunchDownloadsOnceShowsAndFollowsThePageCommands) {
  ZDBHelper database(home() / "Library" / "Caches");
  const std::vector<std::string> row = {"adRequest", server.adURL(), "launch"};
  ASSERT_TRUE(
      database.insert("insert into welcomeRequestTbl(id,url,actionType) values(?,?,?)", row));
  server.reply(reply());
  server.reply(reply());

  launch();
  adView->finishLoad();
  ASSERT_TRUE(spinUntil([&] { return !showAdScripts().empty(); }, kServerWait));
  EXPECT_EQ(server.adRequests().size(), 1u);
  EXPECT_EQ(server.adRequests()[0].value("actionType"), "launch");
  EXPECT_EQ(server.imageRequests(), std::vector<std::string>{"ad.png"});
  ASSERT_TRUE(std::filesystem::exists(caches() / "spring" / "ad.png"));
  std::string imageURL = "file://" + (caches() / "spring" / "ad.png").string();
  EXPECT_NE(showAdScripts()[0].find(",'" + imageURL + "')"), std::string::npos);
  EXPECT_NE(showAdScripts()[0].find(R"("changeUrl": "#/spring")"), std::string::npos);
  EXPECT_FALSE(adView->isHidden());
  EXPECT_TRUE(delegate->splashScreen()->isHasRequest());

  // SHOW waits for the main page's appInited.
  EXPECT_FALSE(adView->navigate("LumoAD:SHOW", platform::NavigationType::Other));
  EXPECT_FALSE(delegate->splashScreen()->imageView()->isHidden());
  EXPECT_TRUE(call(kStartAdService, "appInited").empty());
  EXPECT_FALSE(adView->navigate("LumoAD:SHOW", platform::NavigationType::Other));
  EXPECT_TRUE(delegate->splashScreen()->imageView()->isHidden());
  EXPECT_TRUE(delegate->splashScreen()->activityView()->isHidden());
  EXPECT_EQ(adView->evaluatedScripts().back(), "try{showAdPage();}catch(eeeex){}");

  webView->clearEvaluatedScripts();
  EXPECT_FALSE(adView->navigate("LumoAD:CHANGE", platform::NavigationType::Other));
  EXPECT_TRUE(adView->isHidden());
  EXPECT_EQ(otherScripts(),
            (std::vector<std::string>{
                "try{APP.main.executeJsCode('#/spring')}catch(eex){}",
                "try{APP.underly.insertCode('APP_BOOTAD_SUCCESS','spring');}catch(eee){}",
                "try{APP.underly.insertCode('APP_BOOTAD_CHANGE','spring');}catch(eee){}"}));

  // The next launch shows the stored image without downloading it; here the item arrives
  // before the page has loaded and waits for it.
  delegate.reset();
  webViews.clear();
  launch();
  ASSERT_TRUE(spinUntil(
      [&] { return server.adRequests().size() == 2 && delegate->splashScreen()->isHasRequest(); },
      kServerWait));
  EXPECT_TRUE(showAdScripts().empty());
  adView->finishLoad();
  ASSERT_EQ(showAdScripts().size(), 1u);
  EXPECT_NE(showAdScripts()[0].find(imageURL), std::string::npos);
  EXPECT_EQ(server.imageRequests(), std::vector<std::string>{"ad.png"});
  EXPECT_EQ(database.queryList("select * from welcomeImagesTbl")->count(), 1u);
}

TEST_F(StartAdServiceTest, AnAdvertisementServerOutsideTheWhitelistIsNeverAsked) {
  ZDBHelper database(home() / "Library" / "Caches");
  std::string url = server.adURL();
  url.replace(url.find("127.0.0.1"), 9, "127.0.0.2");
  const std::vector<std::string> row = {"adRequest", url};
  ASSERT_TRUE(database.insert("insert into welcomeRequestTbl(id,url) values(?,?)", row));
  launch();
  // The whitelist hook answers the request itself; its 401 page is no reply.
  ASSERT_TRUE(spinUntil(
      [&] {
        return std::any_of(logLines.begin(), logLines.end(), [](const std::string& line) {
          return line.starts_with("zNetWorkCallBackByLoaded");
        });
      },
      kServerWait));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(delegate->splashScreen()->isHasRequest());
}

}  // namespace
}  // namespace portico::services::startad
