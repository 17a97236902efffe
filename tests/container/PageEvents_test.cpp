#include "container/PageEvents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "container/PTPlugin.h"
#include "container/PorticoDelegate.h"
#include "container/ServicePlugins.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/URLError.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebProcessRecovery.h"
#include "sdk/hallo/api/HLApiFacade.h"
#include "sdk/push/api/PushFacade.h"
#include "tests/container/ContainerFixture.h"
#include "tests/support/CommaLocale.h"

namespace portico::container {
namespace {

using testing::servicesWithPush;

using base::Value;
using Scripts = std::vector<std::string>;

// The page script that calls the push function `function` with `argument`.
std::string pushed(std::string_view function, std::string_view argument) {
  return PageEvents::pushScript(function, argument);
}

class FixedConnection : public PTPlugin, public ConnectionTypeSource {
 public:
  using PTPlugin::PTPlugin;
  const std::string& connectionType() const override { return type_; }

 private:
  std::string type_ = "wifi";
};

// What the push plug-in was told.
struct PushCalls {
  std::vector<std::string> lines;
};

class RecordingPushPlugin : public PTPlugin, public PushNotificationHandler {
 public:
  RecordingPushPlugin(const PluginContext& context, PushCalls* calls)
      : PTPlugin(context), calls_(calls) {}
  void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& token) override {
    calls_->lines.push_back("token " + PageEvents::dataDescription(token));
  }
  void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) override {
    calls_->lines.push_back("failed " + error.localizedDescription());
  }
  void setNotificationMessage(const base::DictionaryRef& n) override {
    calls_->lines.push_back("message " + Value(n).debugDescription());
  }
  void notificationReceived() override { calls_->lines.push_back("received"); }

 private:
  PushCalls* calls_;
};

class RecordingPushService : public sdk::push::PushFacade {
 public:
  void registerForRemoteNotificationTypes(int) override {}
  void setupWithOption(const base::DictionaryRef&) override {}
  void registerDeviceToken(const base::Bytes& token) override {
    calls.push_back("token " + PageEvents::dataDescription(token));
  }
  void handleRemoteNotification(const base::DictionaryRef& n) override {
    calls.push_back("remote " + Value(n).debugDescription());
  }
  std::string sharedUDID() override { return "0123456789abcdef01234567"; }
  std::vector<std::string> calls;
};

class PageEventsTest : public testing::ContainerFixture {
 protected:
  PageEventsTest() {
    registry.registerClass<FixedConnection>("FixedConnection");
    registry.registerClass("RecordingPushPlugin", [this](const PluginContext& context) {
      return std::make_shared<RecordingPushPlugin>(context, &pushCalls);
    });
  }

  // Settings with the connection and push plug-ins mapped, plus `extra`.
  void launch(std::initializer_list<std::pair<std::string_view, Value>> extra = {},
              const base::DictionaryRef& launchOptions = nullptr) {
    base::DictionaryRef settings = base::Dictionary::make(
        {{"Plugins",
          base::makeDictionary({{"com.portico.connection", "FixedConnection"},
                                {"com.portico.pushnotification", "RecordingPushPlugin"}})},
         {"PushFunctionName",
          base::makeDictionary({{"Normal", "onPush"}, {"Close", "onLaunch"}})}});
    for (const auto& [key, value] : extra) settings->set(key, value);
    writeSettings(Value(settings));
    writeText("www/index.html", "<html></html>");
    installPlatform();
    auto device = std::make_shared<platform::DeviceProfile>();
    device->setName("Test Phone");
    platform().deviceProfile = device;
    container = std::make_shared<PorticoDelegate>(registry, servicesWithPush(push));
    ASSERT_TRUE(container->applicationDidFinishLaunchingWithOptions(launchOptions));
    view = webViews.back();
  }

  // A new container with push, whose start page has loaded (and the launch's timers have run).
  void launchWithALoadedPage() {
    webViews.clear();
    launch({{"UseRPush", true}});
    view->finishLoad();
    loop().advance(platform::seconds(1));
  }

  // The page goes to another, which loads (its scripts run, its load ends).
  void loadNextPage() {
    view->loadRequest(platform::net::URLRequest(
        platform::net::URL::parse(bundlePage("next.html")).value_or(platform::net::URL())));
    view->finishLoad();
    loop().runUntilIdle();
  }

  Scripts takeScripts() {
    Scripts scripts = view->evaluatedScripts();
    view->clearEvaluatedScripts();
    return scripts;
  }

  // The scripts evaluated since the last call, without those every page load writes.
  Scripts takeEvents() {
    Scripts events;
    for (std::string& script : takeScripts()) {
      if (script.rfind("if (window.Portico) Portico.sessionKey", 0) == 0) continue;
      if (script.rfind("DeviceInfo = ", 0) == 0) continue;
      events.push_back(std::move(script));
    }
    return events;
  }

  PluginRegistry registry;
  PushCalls pushCalls;
  std::shared_ptr<RecordingPushService> push = std::make_shared<RecordingPushService>();
  std::shared_ptr<PorticoDelegate> container;
  std::shared_ptr<platform::FakeWebView> view;
};

TEST_F(PageEventsTest, EveryPageLoadSetsSessionKeyDeviceInfoAndSettings) {
  writeText("VERSION", "2.9.0\nsecond line\n");
  writeText("Settings.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>server</key><string>a.test</string></dict></plist>)");
  launch();
  EXPECT_TRUE(std::regex_match(container->pageLoadEvents().sessionKey(), std::regex("-?[0-9]+")));
  const Scripts expected = {
      "if (window.Portico) Portico.sessionKey = \"" + container->pageLoadEvents().sessionKey() +
          "\";",
      R"(DeviceInfo = {"platform":"iPhone","version":"8.4","uuid":"null","name":"Test Phone",)"
      R"("portico":"2.9.0","connection":{"type":"wifi"}};)"
      "\nwindow.Settings = {\"server\":\"a.test\"};",
  };
  takeScripts();
  view->finishLoad();
  EXPECT_EQ(takeScripts(), expected);
  EXPECT_TRUE(logged(R"(temp:{"server":"a.test"})"));
  EXPECT_EQ(container->pageLoadEvents().webViewDidFinishLoadFlag(), 1);
  EXPECT_FALSE(view->dataDetectorsEnabled());
  // The next page gets the same again.
  view->finishLoad();
  EXPECT_EQ(takeScripts(), expected);
}

TEST_F(PageEventsTest, SettingsTheJSONWriterCannotTakeLeaveDeviceInfoIntact) {
  writeText("Settings.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>when</key><date>2020-01-01T00:00:00Z</date></dict></plist>)");
  launch();
  takeScripts();
  view->finishLoad();
  Scripts scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(
      scripts[1],
      R"(DeviceInfo = {"platform":"iPhone","version":"8.4","uuid":"null","name":"Test Phone",)"
      R"("connection":{"type":"wifi"}};)");
}

TEST_F(PageEventsTest, PushKeysOnlyWithUseRPush) {
  launch({{"UseRPush", true}});
  // Before a token has arrived the token is empty.
  EXPECT_EQ(container->pageLoadEvents().deviceInfo()->get("rpushtoken"), Value(""));
  container->didRegisterForRemoteNotificationsWithDeviceToken(
      base::Bytes{0xab, 0x12, 0xcd, 0x34, 0x01});
  EXPECT_EQ(container->rpushToken(), "<ab12cd34 01>");
  EXPECT_EQ(push->calls, Scripts{"token <ab12cd34 01>"});
  EXPECT_EQ(pushCalls.lines, Scripts{"token <ab12cd34 01>"});
  base::DictionaryRef info = container->pageLoadEvents().deviceInfo();
  EXPECT_EQ(info->get("rpushtoken"), Value("ab12cd3401"));
  EXPECT_EQ(info->get("rpushudid"), Value("0123456789abcdef01234567"));
  EXPECT_EQ(info->get("uuid"), Value("null"));
}

TEST_F(PageEventsTest, NoPushKeysNoVersionNoSettingsWithoutThem) {
  launch();
  container->didRegisterForRemoteNotificationsWithDeviceToken(base::Bytes{0xab, 0x12});
  EXPECT_TRUE(push->calls.empty());
  EXPECT_EQ(container->rpushToken(), "");
  EXPECT_EQ(pushCalls.lines, Scripts{"token <ab12>"});
  takeScripts();
  view->finishLoad();
  Scripts scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(
      scripts[1],
      R"(DeviceInfo = {"platform":"iPhone","version":"8.4","uuid":"null","name":"Test Phone",)"
      R"("connection":{"type":"wifi"}};)");
}

TEST_F(PageEventsTest, LaunchPushIsDeliveredOnceHalfASecondAfterTheFirstLoad) {
  base::DictionaryRef options = base::Dictionary::make(
      {{kLaunchOptionsRemoteNotificationKey, base::makeDictionary({{"a", "1"}})}});
  launch({}, options);
  EXPECT_TRUE(logged("{a:'1',}"));
  EXPECT_EQ(container->pushEvents().pushNotificationString(), pushed("onLaunch", "{a:'1',}"));
  view->finishLoad();
  takeScripts();
  loop().advance(platform::seconds(0.499));
  EXPECT_TRUE(takeScripts().empty());
  // A second load within the half second starts a second timer, which finds nothing.
  view->finishLoad();
  takeScripts();
  loop().advance(platform::seconds(0.001));
  EXPECT_EQ(takeScripts(), Scripts{pushed("onLaunch", "{a:'1',}")});
  loop().advance(platform::seconds(1));
  view->finishLoad();
  loop().advance(platform::seconds(1));
  for (const std::string& s : takeScripts()) EXPECT_EQ(s.find("onLaunch"), std::string::npos);
}

TEST_F(PageEventsTest, LaunchPushValuesCannotBreakOutOfTheLiteral) {
  base::DictionaryRef payload = base::Dictionary::make(
      {{"msg", Value("it's\n'),alert(1)//")}, {"x:y", Value(7)}, {"alert", "\xE2\x80\xA8"}});
  launch({}, base::Dictionary::make({{kLaunchOptionsRemoteNotificationKey, Value(payload)}}));
  EXPECT_EQ(container->pushEvents().pushNotificationString(),
            pushed("onLaunch", "{msg:'it\\'s\\n\\'),alert(1)//','x:y':'7',alert:'\\u2028',}"));
}

// A notification's numbers reach the page in the C form under a locale with a decimal comma.
TEST(PageEventsTextTest, NotificationNumbersKeepTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  EXPECT_EQ(PageEvents::notificationLiteral(base::Dictionary::make(
                {{"badge", Value(2)}, {"ratio", Value(1.5)}, {"tiny", Value(1.25e-7)}})),
            "{badge:'2',ratio:'1.5',tiny:'1.25e-07',}");
}

TEST_F(PageEventsTest, SdkMessagesBeforeTheLoadKeepOnlyTheLastOne) {
  launch({{"UseRPush", true}});
  notifications().post(sdk::push::kRPNetworkDidReceiveMessageNotification, nullptr,
                       base::Dictionary::make({{"n", Value(1)}}));
  notifications().post(sdk::push::kRPNetworkDidReceiveMessageNotification, nullptr,
                       base::Dictionary::make({{"n", Value(2)}, {"t", Value("a\nb")}}));
  EXPECT_EQ(container->pushEvents().pushNotificationString(),
            pushed("onLaunch", R"({"n":2,"t":"a\nb"})"));
  view->finishLoad();
  takeScripts();
  loop().advance(platform::seconds(0.5));
  EXPECT_EQ(takeScripts(), Scripts{pushed("onLaunch", R"({"n":2,"t":"a\nb"})")});
  // Once a page is up, a message goes to the "Normal" function at once, not waited for.
  notifications().post(sdk::push::kRPNetworkDidReceiveMessageNotification, nullptr,
                       base::Dictionary::make({{"n", Value(3)}}));
  EXPECT_EQ(view->scriptsNotWaitedFor(), Scripts{pushed("onPush", R"({"n":3})")});
  EXPECT_EQ(takeScripts(), Scripts{pushed("onPush", R"({"n":3})")});
}

TEST_F(PageEventsTest, OpenedURLReachesThePageAsOneStringAndThePlugins) {
  launch();
  std::vector<std::string> told;
  platform::ObserverToken token = notifications().addObserver(
      kPTPluginHandleOpenURLNotification, nullptr, [&](const platform::Notification& n) {
        told.emplace_back(*n.userInfo->get(kPTPluginURLKey).asString());
      });
  view->finishLoad();
  takeScripts();
  EXPECT_FALSE(container->applicationHandleOpenURL(""));
  EXPECT_TRUE(container->applicationHandleOpenURL("portico-test://open?id=42&x=%20"));
  EXPECT_TRUE(container->applicationHandleOpenURL("x://a\");alert(1);(\"\n</script>"));
  const Scripts expected = {
      R"(typeof handleOpenURL === 'function' ? )"
      R"((handleOpenURL("portico-test://open?id=42&x=%20"), true) : false)",
      R"(typeof handleOpenURL === 'function' ? )"
      R"((handleOpenURL("x://a\");alert(1);(\"\n<\/script>"), true) : false)"};
  // Nobody reads the page's answer: a busy page holds nothing up.
  EXPECT_EQ(view->scriptsNotWaitedFor(), expected);
  EXPECT_EQ(takeScripts(), expected);
  EXPECT_EQ(told, (Scripts{"portico-test://open?id=42&x=%20", "x://a\");alert(1);(\"\n</script>"}));
}

// Every kind of event the container tells the page on its own, one each: a URL the application
// was opened with, a pushed message, pause and resume, and the network's change (a plug-in's page
// event); and what the page hears of them, in order.
void tellEveryEvent(PorticoDelegate& container, platform::NotificationCenter& notifications,
                    const platform::ApplicationDelegate& lifecycle, int n) {
  const std::string number = std::to_string(n);
  EXPECT_TRUE(container.applicationHandleOpenURL("portico-test://open?id=" + number));
  notifications.post(sdk::push::kRPNetworkDidReceiveMessageNotification, nullptr,
                     base::Dictionary::make({{"n", Value(n)}}));
  lifecycle.applicationDidEnterBackground();
  lifecycle.applicationDidBecomeActive();
  container.deliverPageEvent(PageEvents::documentEventScript("offline"));
}
Scripts everyEvent(int n) {
  const std::string number = std::to_string(n);
  return {PageEvents::handleOpenURLScript("portico-test://open?id=" + number),
          pushed("onPush", "{\"n\":" + number + "}"), PageEvents::kPauseScript,
          PageEvents::kResumeScript, PageEvents::documentEventScript("offline")};
}

// A page that is shown and not replaced gets the container's events at once, whatever loads were
// started, stopped or cancelled meanwhile (its own window.stop(), a hash move that cancels a
// pending load, history.back() in the same turn as a link): only a document that commits in its
// place takes them over.
TEST_F(PageEventsTest, APageShownAndNotReplacedGetsTheEventsWhateverLoadsDo) {
  const base::Error cancelled = base::Error::withDescription(
      platform::net::kURLErrorDomain, platform::net::kURLErrorCancelled, "cancelled");
  struct Case {
    const char* name;
    // What becomes of the load of a link's slow page.
    std::function<void(platform::FakeWebView&)> then;
  };
  const Case cases[] = {
      {"it is still loading", [](platform::FakeWebView&) {}},
      {"it was cancelled", [&](platform::FakeWebView& v) { v.failLoad(cancelled); }},
      {"the page called window.stop()",
       [&](platform::FakeWebView& v) {
         v.stopLoading();
         v.failLoad(cancelled);
       }},
      {"a hash move cancelled it",
       [&](platform::FakeWebView& v) {
         v.changeAddressInPage(bundlePage("index.html#top"), true);
         v.failLoad(cancelled);
       }},
      {"history.back() followed the link in the same turn",
       [&](platform::FakeWebView& v) {
         v.goBack();
         v.failLoad(cancelled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launchWithALoadedPage();
    const uint64_t page = view->pageDocument();
    ASSERT_TRUE(view->navigate(bundlePage("slow.html"), platform::NavigationType::LinkClicked));
    c.then(*view);
    ASSERT_EQ(view->pageDocument(), page);
    takeScripts();
    tellEveryEvent(*container, notifications(), application->delegate(), 1);
    EXPECT_EQ(takeEvents(), everyEvent(1));
    loop().runUntilIdle();
    // The page ran them: a page that loads next gets none of them again.
    view->loadRequest(platform::net::URLRequest(
        platform::net::URL::parse(bundlePage("next.html")).value_or(platform::net::URL())));
    view->finishLoad();
    loop().runUntilIdle();
    EXPECT_EQ(takeEvents(), Scripts{});
  }
}

// The events that come while no page is live (before the first page has loaded, after the page's
// process has ended: loaded again, or with the error shown after repeated ends until the user
// tries again) wait and reach the page that loads next, in the order they came, once each.
TEST_F(PageEventsTest, EventsWhileNoPageIsLiveReachTheNextPageInOrderOnce) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeWebView&)> leave;  // the page stops being live
    std::function<void(platform::FakeWebView&)> back;   // a page has loaded again
  };
  const Case cases[] = {
      {"the process ended and the page loads again",
       [](platform::FakeWebView& v) { v.endWebProcess(platform::WebProcessEnd::Crashed); },
       [](platform::FakeWebView& v) { v.finishLoad(); }},
      {"the process ended three times and the error is shown",
       [](platform::FakeWebView& v) {
         v.endWebProcess(platform::WebProcessEnd::Crashed);
         v.finishLoad();
         v.endWebProcess(platform::WebProcessEnd::Crashed);
         v.finishLoad();
         v.endWebProcess(platform::WebProcessEnd::Crashed);
         ASSERT_EQ(v.shownErrors().size(), 1u);
       },
       [](platform::FakeWebView& v) {
         v.tryAgain()();
         v.finishLoad();
       }},
      {"the next page has committed and not loaded yet",
       [this](platform::FakeWebView& v) {
         ASSERT_TRUE(v.navigate(bundlePage("next.html"), platform::NavigationType::LinkClicked));
         v.commitLoad();
       },
       [](platform::FakeWebView& v) { v.finishLoad(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launchWithALoadedPage();
    c.leave(*view);
    takeScripts();
    tellEveryEvent(*container, notifications(), application->delegate(), 1);
    EXPECT_EQ(takeEvents(), Scripts{});
    EXPECT_EQ(view->scriptsForNoPage(), Scripts{});

    c.back(*view);
    EXPECT_EQ(takeEvents(), everyEvent(1));
    loop().runUntilIdle();
    // Delivered once: the next page gets none of them again.
    view->finishLoad();
    loop().advance(platform::seconds(1));
    EXPECT_EQ(takeEvents(), Scripts{});
    // A live page gets the next event at once.
    EXPECT_TRUE(container->applicationHandleOpenURL("portico-test://open?id=2"));
    EXPECT_EQ(takeEvents(), Scripts{PageEvents::handleOpenURLScript("portico-test://open?id=2")});
  }
}

// The first page gets what came while it loaded (the launch's URL, the application becoming
// active) once it has loaded, not the blank view before it.
TEST_F(PageEventsTest, EventsBeforeTheFirstPageReachItOnceItHasLoaded) {
  launch();
  takeScripts();
  application->delegate().applicationDidBecomeActive();
  EXPECT_TRUE(container->applicationHandleOpenURL("portico-test://launch"));
  EXPECT_EQ(takeScripts(), Scripts{});
  view->finishLoad();
  EXPECT_EQ(takeEvents(), (Scripts{PageEvents::kResumeScript,
                                   PageEvents::handleOpenURLScript("portico-test://launch")}));
}

// Events handed to a page that ends before running them (it never yields, and its process is
// killed, or the user reloads it from "Page Not Responding", or another page replaces it) are the
// container's still: the next page that loads gets them once, before what came after them, in
// order.
TEST_F(PageEventsTest, EventsHandedToAPageThatEndsBeforeRunningThemReachTheNextPageOnce) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeWebView&, platform::FakeRunLoop&)> end;  // the busy page ends
  };
  const Case cases[] = {
      {"its process was killed",
       [](platform::FakeWebView& v, platform::FakeRunLoop&) {
         v.endWebProcess(platform::WebProcessEnd::Crashed);
       }},
      {"the user reloaded it when it did not respond",
       [](platform::FakeWebView& v, platform::FakeRunLoop& loop) {
         loop.advance(platform::WebProcessRecovery::kUnresponsiveDelay);
         ASSERT_FALSE(v.presented().empty());
         v.tryAgain()();
       }},
      {"another page replaced it",
       [this](platform::FakeWebView& v, platform::FakeRunLoop&) {
         v.loadRequest(platform::net::URLRequest(
             platform::net::URL::parse(bundlePage("next.html")).value_or(platform::net::URL())));
         v.commitLoad();
         v.setResponsive(true);  // the next page yields
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launchWithALoadedPage();
    takeScripts();
    // The page runs a script that never yields: what it is handed waits in it.
    view->setResponsive(false);
    tellEveryEvent(*container, notifications(), application->delegate(), 1);
    EXPECT_EQ(takeEvents(), Scripts{});
    c.end(*view, loop());
    loop().runUntilIdle();
    tellEveryEvent(*container, notifications(), application->delegate(), 2);
    EXPECT_EQ(takeEvents(), Scripts{});

    view->finishLoad();
    loop().runUntilIdle();
    Scripts expected = everyEvent(1);
    for (std::string& script : everyEvent(2)) expected.push_back(std::move(script));
    EXPECT_EQ(takeEvents(), expected);
    // Once: neither the page that ran them nor the next one hears them again.
    view->finishLoad();
    loop().runUntilIdle();
    EXPECT_EQ(takeEvents(), Scripts{});
  }
}

// A page runs the container's events as soon as its own scripts have run (its DOMContentLoaded),
// not once its last picture has come: the load's end is only the latest moment, for a view that
// cannot tell the first.
TEST_F(PageEventsTest, EventsReachAPageOnceItsScriptsHaveRunWhateverItStillLoads) {
  launchWithALoadedPage();
  ASSERT_TRUE(view->navigate(bundlePage("next.html"), platform::NavigationType::LinkClicked));
  view->commitLoad();
  takeScripts();
  // Committed, its scripts not run yet: nothing would find the bridge script.
  tellEveryEvent(*container, notifications(), application->delegate(), 1);
  EXPECT_EQ(takeEvents(), Scripts{});
  view->documentContentLoaded();
  EXPECT_EQ(takeEvents(), everyEvent(1));
  tellEveryEvent(*container, notifications(), application->delegate(), 2);
  EXPECT_EQ(takeEvents(), everyEvent(2));
  // Its load's end, when its pictures have come, hands over nothing again.
  view->finishLoad();
  loop().runUntilIdle();
  EXPECT_EQ(takeEvents(), Scripts{});
  EXPECT_EQ(container->pageEvents().kept(), Scripts{});
}

// An event a page has nothing to run with (no bridge script, no handler of that name: its script
// answers false) is not taken: it stays the container's and reaches the next page that takes it,
// once, in its place among the events that page did not get; what the first page took stays
// taken.
TEST_F(PageEventsTest, AnEventAPageHasNoHandlerForReachesTheNextPageThatTakesItOnce) {
  const Scripts firstEvents = everyEvent(1);
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> takes;  // what the first page takes
    Scripts left;                                 // what the next page gets of everyEvent(1)
  };
  const Case cases[] = {
      {"a page without the bridge script (a login page)", [](std::string_view) { return false; },
       firstEvents},
      {"a page with the bridge script and without the push function",
       [](std::string_view script) { return script.find("onPush") == std::string_view::npos; },
       {firstEvents[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launchWithALoadedPage();
    view->setScriptHandler([&](std::string_view script) -> std::optional<std::string> {
      if (c.takes(script)) return std::nullopt;
      return "false";
    });
    takeScripts();
    tellEveryEvent(*container, notifications(), application->delegate(), 1);
    loop().runUntilIdle();
    // Each was handed to the page once: one it did not take is not offered it again.
    EXPECT_EQ(takeEvents(), firstEvents);
    EXPECT_EQ(container->pageEvents().kept(), c.left);

    view->setScriptHandler({});
    loadNextPage();
    EXPECT_EQ(takeEvents(), c.left);
    EXPECT_EQ(container->pageEvents().kept(), Scripts{});
    // Once: the page after it gets none of them again.
    view->finishLoad();
    loop().runUntilIdle();
    EXPECT_EQ(takeEvents(), Scripts{});
  }
}

// A page that defines its handler only once its own scripts have run (in its "load" handler)
// does not take an event at its DOMContentLoaded, and gets it again at its load's end, once.
TEST_F(PageEventsTest, APageThatDefinesItsHandlerLateTakesTheEventAtItsLoadsEnd) {
  launchWithALoadedPage();
  ASSERT_TRUE(view->navigate(bundlePage("next.html"), platform::NavigationType::LinkClicked));
  view->commitLoad();
  bool handlerDefined = false;
  const std::string url = PageEvents::handleOpenURLScript("portico-test://late");
  view->setScriptHandler([&](std::string_view script) -> std::optional<std::string> {
    if (script == url && !handlerDefined) return "false";
    return std::nullopt;
  });
  EXPECT_TRUE(container->applicationHandleOpenURL("portico-test://late"));
  view->documentContentLoaded();
  loop().runUntilIdle();
  EXPECT_EQ(container->pageEvents().kept(), Scripts{url});
  handlerDefined = true;
  view->finishLoad();
  loop().runUntilIdle();
  EXPECT_EQ(container->pageEvents().kept(), Scripts{});
  takeScripts();
  view->finishLoad();
  loop().runUntilIdle();
  EXPECT_EQ(takeEvents(), Scripts{});
}

// Events no page takes are kept up to PageEventQueue::kMaxKept, the oldest dropped first (one log
// line each); the page that takes them gets the newest, in order.
TEST_F(PageEventsTest, EventsNoPageTakesAreKeptUpToTheLimit) {
  launchWithALoadedPage();
  view->setScriptHandler([](std::string_view) -> std::optional<std::string> { return "false"; });
  const size_t extra = 3;
  for (size_t i = 0; i < PageEventQueue::kMaxKept + extra; ++i) {
    EXPECT_TRUE(container->applicationHandleOpenURL("portico-test://n/" + std::to_string(i)));
    loop().runUntilIdle();
  }
  const Scripts kept = container->pageEvents().kept();
  ASSERT_EQ(kept.size(), PageEventQueue::kMaxKept);
  EXPECT_EQ(kept.front(),
            PageEvents::handleOpenURLScript("portico-test://n/" + std::to_string(extra)));
  EXPECT_TRUE(logged("ERROR: too many events wait for the page; the oldest is dropped"));
  view->setScriptHandler({});
  takeScripts();
  loadNextPage();
  EXPECT_EQ(takeEvents(), kept);
}

TEST_F(PageEventsTest, OpenURLFromAnotherApplicationGoesToHallo) {
  struct Hallo : sdk::hallo::HLApiFacade {
    bool registerApp(std::string_view) override { return true; }
    bool isHLAppInstalled() override { return false; }
    bool sendReq(const sdk::hallo::SendMessageToHLReq&) override { return false; }
    bool handleOpenURL(std::string_view url, const sdk::hallo::HLApiDelegate&) override {
      urls.emplace_back(url);
      return answer;
    }
    Scripts urls;
    bool answer = true;
  };
  launch();
  EXPECT_FALSE(container->applicationOpenURL("hl123://reply", "com.hallo"));
  auto hallo = std::make_shared<Hallo>();
  container->setHalloFacade(hallo);
  EXPECT_TRUE(container->applicationOpenURL("hl123://reply", "com.hallo"));
  hallo->answer = false;
  EXPECT_FALSE(container->applicationOpenURL("hl123://other", "com.hallo"));
  EXPECT_FALSE(container->applicationOpenURL("", "com.hallo"));
  EXPECT_EQ(hallo->urls, (Scripts{"hl123://reply", "hl123://other"}));
}

TEST_F(PageEventsTest, LifecycleCallsFireEventsAndPostNotifications) {
  launch();
  view->finishLoad();
  Scripts posted;
  platform::ObserverToken token = notifications().addObserver(
      "", nullptr, [&](const platform::Notification& n) { posted.push_back(n.name); });
  takeScripts();
  const platform::ApplicationDelegate& delegate = application->delegate();
  delegate.applicationDidBecomeActive();
  delegate.applicationWillResignActive();
  delegate.applicationDidEnterBackground();
  delegate.applicationWillEnterForeground();
  delegate.applicationDidBecomeActive();
  const Scripts expected = {PageEvents::kResumeScript, PageEvents::kPauseScript,
                            PageEvents::kResumeScript};
  // Nobody reads the page's answers: a busy page holds up neither the change nor its notification.
  EXPECT_EQ(view->scriptsNotWaitedFor(), expected);
  EXPECT_EQ(takeScripts(), expected);
  EXPECT_EQ(posted, (Scripts{"UIApplicationDidBecomeActiveNotification",
                             "UIApplicationWillResignActiveNotification",
                             "UIApplicationDidEnterBackgroundNotification",
                             "UIApplicationWillEnterForegroundNotification",
                             "UIApplicationDidBecomeActiveNotification"}));
}

TEST_F(PageEventsTest, TerminationEmptiesOnlyTheOwnTemporaryFolder) {
  launch();
  namespace fs = std::filesystem;
  fs::path tmp = platform().sandbox->temporaryDirectory();
  fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "precious.txt") << "x";
  fs::create_directories(tmp / "photos" / "deeper");
  std::ofstream(tmp / "photo_001.jpg") << "x";
  std::ofstream(tmp / "photos" / "deeper" / "audio_001.wav") << "x";
  fs::create_directory_symlink(outside / "keep", tmp / "link-to-outside");
  fs::create_symlink(outside / "keep" / "precious.txt", tmp / "file-link");

  application->delegate().applicationWillTerminate();
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));
}

TEST_F(PageEventsTest, ATemporaryFolderThatIsALinkIsLeftAlone) {
  launch();
  namespace fs = std::filesystem;
  fs::path tmp = platform().sandbox->temporaryDirectory();
  fs::path outside = temp.path() / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "x";
  fs::remove_all(tmp);
  fs::create_directory_symlink(outside, tmp);
  container->lifecycle().applicationWillTerminate();
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

// A home without the application's marker (a folder the application did not make) is not its
// own to empty.
TEST_F(PageEventsTest, AnUnmarkedHomeKeepsItsTemporaryFolder) {
  launch();
  namespace fs = std::filesystem;
  fs::path tmp = platform().sandbox->temporaryDirectory();
  std::ofstream(tmp / "todo.txt") << "x";
  fs::remove(platform().sandbox->homeDirectory() / platform::Sandbox::kHomeMarkerName);
  container->lifecycle().applicationWillTerminate();
  EXPECT_TRUE(fs::exists(tmp / "todo.txt"));
}

TEST_F(PageEventsTest, RemoteNotificationsAndTokenFailuresReachThePushPlugin) {
  launch();
  application->setApplicationState(platform::ApplicationState::Active);
  base::DictionaryRef n = base::Dictionary::make({{"aps", Value("hi")}});
  container->didReceiveRemoteNotification(n);
  EXPECT_TRUE(logged(R"(didReceiveRemoteNotification:{"aps":"hi"})"));
  EXPECT_EQ(container->pushEvents().launchNotification(), nullptr);
  application->setApplicationState(platform::ApplicationState::Background);
  container->didReceiveRemoteNotification(n);
  EXPECT_EQ(container->pushEvents().launchNotification(), n);
  EXPECT_EQ(pushCalls.lines, (Scripts{R"(message {"aps": "hi"})", "received",
                                      R"(message {"aps": "hi"})", "received"}));
  // Without "UseRPush" the push service is not involved.
  EXPECT_TRUE(push->calls.empty());

  pushCalls.lines.clear();
  container->didFailToRegisterForRemoteNotificationsWithError(
      base::Error::withDescription("test", 3, "no service"));
  EXPECT_TRUE(logged("pushhandler is nil no"));
  EXPECT_EQ(pushCalls.lines, Scripts{"failed no service"});

  int fetchResult = -1;
  container->pushEvents().didReceiveRemoteNotificationFetchCompletionHandler(
      n, [&](int result) { fetchResult = result; });
  EXPECT_EQ(fetchResult, 1);
  ASSERT_EQ(push->calls.size(), 1u);
}

TEST_F(PageEventsTest, TokenFailureWithoutAPushPluginIsLogged) {
  writeSettings(Value(base::Dictionary::make({{"Plugins", base::makeDictionary({})}})));
  writeText("www/index.html", "<html></html>");
  installPlatform();
  container = std::make_shared<PorticoDelegate>(registry, servicesWithPush(push));
  ASSERT_TRUE(container->applicationDidFinishLaunchingWithOptions(nullptr));
  container->didFailToRegisterForRemoteNotificationsWithError(
      base::Error::withDescription("t", 1, "x"));
  EXPECT_TRUE(logged("pushhandler is nil yes"));
}

}  // namespace
}  // namespace portico::container
