/*
 * Drives AppDelegate through launch, page loads, opened URLs and replies from services, with fake
 * SDK facades behind it. LaunchedAppDelegateTest holds the fakes, the plug-in registry and the
 * registration ids; a test adjusts these first and then calls launch(), which builds the delegate
 * and clears what the launch itself left in the web view. SDK calls whose order matters go to one
 * shared Journal, and answers to the page are read with takeScripts(). Share answers wait on the
 * fake run loop, so a test must advance it to see them. The tests before that fixture need no
 * launch.
 */
#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/api/UsageAgentFacade.h"
#include "app/LinuxPlatform.h"
#include "container/PTPlugin.h"
#include "container/PTWhitelist.h"
#include "container/PageEvents.h"
#include "container/ServicePlugins.h"
#include "container/json/JSON.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/URLError.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "plugins/social/HalloSharing.h"
#include "plugins/social/KokoSharing.h"
#include "plugins/social/ParleyPay.h"
#include "plugins/social/ParleySharing.h"
#include "plugins/social/PushNotification.h"
#include "sdk/account/OpAccount.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/api/ZuzurivOAuthFacade.h"
#include "sdk/parley/PYApi.h"
#include "tests/container/ContainerFixture.h"
#include "tests/support/PlatformFixture.h"

namespace portico::app {
namespace {

// Logging and the services it reads need the test platform.
class AppDelegateTest : public portico::testing::PlatformFixture {};
class LinuxPlatformTest : public portico::testing::PlatformFixture {};

TEST_F(AppDelegateTest, TellsTheEndOfTheFirstPageLoadOnce) {
  auto delegate = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
  std::vector<std::optional<int64_t>> ends;
  // Each call is stored as the error's code, or as nullopt when the error is null, so a failed
  // load and a finished one can be told apart in the list.
  delegate->setFirstPageLoadObserver([&](const base::Error* error) {
    ends.push_back(error ? std::optional<int64_t>(error->code()) : std::nullopt);
  });
  // A load cancelled by the one that replaced it does not end the first page.
  delegate->didFailLoadWithError(platform::net::makeURLError(platform::net::kURLErrorCancelled));
  EXPECT_TRUE(ends.empty());
  delegate->didFailLoadWithError(platform::net::makeURLError(platform::net::kURLErrorTimedOut));
  delegate->webViewDidFinishLoad();
  // The timeout already ended the first load, so the finish after it adds no second entry. The
  // finish is still counted by the page load events, whose flag becomes 1.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], platform::net::kURLErrorTimedOut);
  EXPECT_EQ(delegate->pageLoadEvents().webViewDidFinishLoadFlag(), 1);
}

TEST_F(LinuxPlatformTest, TheWebViewsHostListFollowsTheWhitelist) {
  using base::Array;
  using base::Value;
  // With no whitelist, and with one built from a null list just below, the result is an empty
  // pattern list with allowAll off, so a lack of settings opens nothing.
  platform::HostAllowList none = hostAllowListFor(nullptr);
  EXPECT_FALSE(none.allowAll);
  EXPECT_TRUE(none.patterns.empty());

  container::PTWhitelist uninitialised(nullptr);
  EXPECT_FALSE(hostAllowListFor(&uninitialised).allowAll);
  EXPECT_TRUE(hostAllowListFor(&uninitialised).patterns.empty());

  // The number 3 is not a string and is skipped; the two strings around it stay in their order.
  container::PTWhitelist some(Array::make({Value("*.site.test"), Value(3), Value("127.0.0.1")}));
  platform::HostAllowList list = hostAllowListFor(&some);
  EXPECT_FALSE(list.allowAll);
  EXPECT_EQ(list.patterns, (std::vector<std::string>{"*.site.test", "127.0.0.1"}));

  // A bare "*" turns on allowAll wherever it stands in the list, here after an ordinary host.
  container::PTWhitelist all(Array::make({Value("a.test"), Value("*")}));
  EXPECT_TRUE(hostAllowListFor(&all).allowAll);
}

// The SDKs show their pages in the platform's SDK web views, which the application keeps inside
// the whitelist, never in the in-app browser's, which it does not.
TEST_F(LinuxPlatformTest, TheSDKsPagesAreShownInTheSDKWebViews) {
  std::vector<std::string> made;
  // Both factories are replaced before the services below are built from the platform. They return
  // a null view, since the test only asks which of them was called.
  platform().sdkWebViewFactory = [&made] {
    made.push_back("sdk");
    return std::shared_ptr<platform::WebView>();
  };
  platform().browserWebViewFactory = [&made] {
    made.push_back("browser");
    return std::shared_ptr<platform::WebView>();
  };
  const std::pair<const char*, std::function<platform::WebViewFactory()>> sdks[] = {
      {"Parley",
       [&] { return sdk::parley::ParleyServices::from(platform(), nullptr).webViewFactory; }},
      {"operator account",
       [&] { return sdk::account::OpAccountServices::from(platform()).webViewFactory; }},
      {"Koko Open API",
       [&] { return sdk::koko_openapi::KokoOpenApiServices::from(platform()).webViewFactory; }},
  };
  for (const auto& [name, factoryOf] : sdks) {
    made.clear();
    // The first call builds the services and gives their factory, the second runs that factory.
    // The list was cleared just before, so it must hold exactly one "sdk".
    factoryOf()();
    EXPECT_EQ(made, std::vector<std::string>{"sdk"}) << name;
  }
}

using base::Value;
using Lines = std::vector<std::string>;

// Every facade call, in order, as one line each.
struct Journal {
  Lines lines;
};

// Only the start call goes to the shared journal, where its place among the other registrations
// counts. Page traces and events have lists of their own, so a test can clear and compare one
// without the other.
struct FakeAgent : analytics::UsageAgentFacade {
  explicit FakeAgent(Journal* j) : journal(j) {}
  void startWithAppKey(std::string_view key, int policy, std::string_view url) override {
    journal->lines.push_back("usage start " + std::string(key) + " " + std::to_string(policy) +
                             " " + std::string(url));
  }
  void tracePage(std::string_view page) override { traced.emplace_back(page); }
  void postEvent(std::string_view id) override { events.push_back("event " + std::string(id)); }
  void postEvent(std::string_view id, int64_t acc) override {
    events.push_back("event " + std::string(id) + " acc " + std::to_string(acc));
  }
  bool bindUserIdentifier(std::optional<std::string_view> id) override {
    // A missing identifier is written as "(none)", which keeps it distinct from an empty one.
    events.push_back("user " + std::string(id.value_or("(none)")));
    return true;
  }
  void postEventJSON(std::string_view id, std::string_view json) override {
    events.push_back("event " + std::string(id) + " json " + std::string(json));
  }
  Journal* journal;
  Lines traced;
  Lines events;
};

// The flags set what the fake answers: accepts is the result of registerApp and installed that of
// isPYAppInstalled. Requests are copied into sent and always reported as taken, whatever installed
// says.
struct FakeParley : sdk::parley::PYApiFacade {
  explicit FakeParley(Journal* j) : journal(j) {}
  bool registerApp(std::string_view id) override {
    journal->lines.push_back("parley register " + std::string(id));
    return accepts;
  }
  bool handleOpenURL(std::string_view url, const sdk::parley::PYApiDelegate& delegate) override {
    journal->lines.push_back("parley " + std::string(url));
    // The reply is handed over inside the call, so the delegate's onResp has run before
    // handleOpenURL returns. With no reply set, the URL is only journalled.
    if (reply && delegate.onResp) delegate.onResp(*reply);
    return true;
  }
  bool isPYAppInstalled() const override { return installed; }
  bool sendReq(const sdk::parley::api::PYReq& request) override {
    sent.push_back(request);
    return true;
  }
  Journal* journal;
  bool accepts = true;
  bool installed = false;
  std::vector<sdk::parley::api::PYReq> sent;
  std::optional<sdk::parley::PYResp> reply;
};

// Works like FakeParley for registering and for replies, but registration always succeeds and
// sendReq refuses every message, even with installed set.
struct FakeHallo : sdk::hallo::HLApiFacade {
  explicit FakeHallo(Journal* j) : journal(j) {}
  bool registerApp(std::string_view id) override {
    journal->lines.push_back("hallo register " + std::string(id));
    return true;
  }
  bool handleOpenURL(std::string_view url, const sdk::hallo::HLApiDelegate& delegate) override {
    journal->lines.push_back("hallo " + std::string(url));
    if (reply && delegate.onReceiveResponse) delegate.onReceiveResponse(*reply);
    return true;
  }
  bool isHLAppInstalled() override { return installed; }
  bool sendReq(const sdk::hallo::SendMessageToHLReq&) override { return false; }
  Journal* journal;
  bool installed = false;
  std::optional<sdk::hallo::SendMessageToHLResp> reply;
};

// Journals only the start-up call; messages and replies for Koko go through FakeKokoMessage.
struct FakeKokoOAuth : sdk::koko_openapi::ZuzurivOAuthFacade {
  explicit FakeKokoOAuth(Journal* j) : journal(j) {}
  void initWithAppId(std::string_view id) override {
    journal->lines.push_back("koko init " + std::string(id));
  }
  Journal* journal;
};

// The installed flag decides both isKokoInstalled and the result of sendReq: 0 when set, -1 when
// not. The other send calls give -1 either way.
struct FakeKokoMessage : sdk::koko_message::KokoApiInterfaceFacade {
  explicit FakeKokoMessage(Journal* j) : journal(j) {}
  bool handleOpenURL(std::string_view url,
                     const sdk::koko_message::KokoApiInterfaceDelegate& delegate) override {
    journal->lines.push_back("koko " + std::string(url));
    if (reply && delegate.onResp) delegate.onResp(*reply);
    return true;
  }
  int32_t sendReq(const std::shared_ptr<sdk::koko_message::KokoBaseReq>&) override {
    return installed ? 0 : -1;
  }
  int32_t SendReqToPlaza(const std::shared_ptr<sdk::koko_message::KokoBaseReq>&) override {
    return -1;
  }
  int32_t SendReqToKokoGroupTribe(const std::shared_ptr<sdk::koko_message::KokoBaseReq>&) override {
    return -1;
  }
  int32_t sendResp(const std::shared_ptr<sdk::koko_message::KokoBaseResp>&) override { return -1; }
  bool isKokoInstalled() override { return installed; }
  bool isKokoSupportApi() override { return false; }
  bool openKoko() override { return false; }
  std::string getKokoInstallUrl() override { return {}; }
  void getKokoUinOnlineStatues(
      std::vector<std::string>,
      std::weak_ptr<sdk::koko_message::KokoApiInterfaceDelegate>) override {}
  Journal* journal;
  bool installed = false;
  std::optional<sdk::koko_message::SendMessageToKokoResp> reply;
};

// A sharing plug-in waiting with the callback id "CB-<class>", and waiting again after each
// answer.
class WaitingSharing : public container::PTPlugin, public container::SharingPlugin {
 public:
  WaitingSharing(const container::PluginContext& context, std::string id)
      : PTPlugin(context), id_(std::move(id)) {}
  std::string takeCallbackId() override { return id_; }

 private:
  std::string id_;
};

// Both callbacks write to one list with a prefix, so a test sees which callback was used as well
// as the order of the answers.
struct FakePay : container::ParleyPayHandler {
  void successCallBack(std::string_view m) override {
    lines.push_back("success " + std::string(m));
  }
  void errorCallBack(std::string_view m) override { lines.push_back("error " + std::string(m)); }
  Lines lines;
};

struct RecordingLogin : container::ParleyAccountHandler {
  // Runs the real JSON writer instead of returning fixed text, so the error lines a test expects
  // are the exact JSON the page would be given.
  std::string getJSONStringWidthDictionary(const base::DictionaryRef& d) override {
    return *container::json::JSONString(Value(d));
  }
  void callErrorResult(std::string_view m) override { lines.push_back("error " + std::string(m)); }
  // Only the code is kept; it is enough to tell which reply asked for the user's details.
  void getUserInfo(const sdk::parley::SendAuthResp& r) override {
    lines.push_back("userinfo " + r.code);
  }
  Lines lines;
};

class LaunchedAppDelegateTest : public container::testing::ContainerFixture {
 protected:
  LaunchedAppDelegateTest() {
    for (const char* name : {"HalloSharing", "ParleySharing", "KokoSharing"}) {
      registry.registerClass(name, [name](const container::PluginContext& context) {
        return std::make_shared<WaitingSharing>(context, std::string("CB-") + name);
      });
    }
    // Each id is different, so a journal line shows which service was given which id.
    registrations.halloAppId = "H1";
    registrations.parleyAppId = "P1";
    registrations.kokoAppId = "K1";
    registrations.analyticsAppKey = "KEY";
    registrations.analyticsServerURL = "http://127.0.0.1:9/usage/index.php?";
    registrations.urlScheme = "portico-test";
  }

  // Supplies every fake. A test about absent services passes launch() a smaller set instead.
  container::Services allServices() {
    container::Services s;
    s.usageAgent = agent;
    s.parley = parley;
    s.hallo = hallo;
    s.kokoOpenApi = kokoOAuth;
    s.kokoMessage = kokoMessage;
    return s;
  }

  // Settings and the start page are written first, then the platform is installed, then
  // beforeLaunch runs, and only then is the delegate built. Plug-in classes, ids and fake flags
  // that matter at launch have to be set before this call.
  void launch(container::Services s) {
    // The settings map a service name, as used with getCommandInstance, to a class name, as used
    // in the registry. ParleyPay, LumoOpAccount and PushNotification are listed here but
    // registered only by the tests that use them.
    writeSettings(Value(base::Dictionary::make(
        {{"Plugins",
          base::makeDictionary({{"com.portico.halloshare", "HalloSharing"},
                                {"com.portico.parleyshare", "ParleySharing"},
                                {"com.portico.kokoshare", "KokoSharing"},
                                {"com.portico.parleypay", "ParleyPay"},
                                {"com.portico.lumoopaccount", "LumoOpAccount"},
                                {"com.portico.pushnotification", "PushNotification"}})}})));
    writeText("www/index.html", "<html></html>");
    installPlatform();
    if (beforeLaunch) beforeLaunch();
    app = std::make_shared<AppDelegate>(registry, std::move(s), registrations);
    ASSERT_TRUE(app->applicationDidFinishLaunchingWithOptions(nullptr));
    // The web view made last is taken as the one showing the page. Its scripts from the launch are
    // dropped, so later checks see only what the test caused.
    view = webViews.back();
    view->clearEvaluatedScripts();
    // The traces of the start page are set aside, so that agent->traced begins empty for the
    // test's own navigations.
    startPageTraces = agent->traced;
    agent->traced.clear();
  }
  void launch() { launch(allServices()); }

  // Makes the three sharing plug-ins, as the pages' share calls would.
  void makeSharingPlugins() {
    for (const char* service :
         {"com.portico.halloshare", "com.portico.parleyshare", "com.portico.kokoshare"}) {
      ASSERT_NE(app->getCommandInstance(service), nullptr);
    }
  }

  // Reading also clears, so each call returns just the scripts run since the one before. Tests
  // also call it to throw away scripts they do not check.
  Lines takeScripts() {
    Lines scripts = view->evaluatedScripts();
    view->clearEvaluatedScripts();
    return scripts;
  }

  container::PluginRegistry registry;
  AppDelegate::Registrations registrations;
  // Declared ahead of the fakes, which keep its address. Members are destroyed in reverse order,
  // so the journal outlives the fixture's fakes and the delegate that uses them.
  Journal journal;
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>(&journal);
  std::shared_ptr<FakeParley> parley = std::make_shared<FakeParley>(&journal);
  std::shared_ptr<FakeHallo> hallo = std::make_shared<FakeHallo>(&journal);
  std::shared_ptr<FakeKokoOAuth> kokoOAuth = std::make_shared<FakeKokoOAuth>(&journal);
  std::shared_ptr<FakeKokoMessage> kokoMessage = std::make_shared<FakeKokoMessage>(&journal);
  std::shared_ptr<AppDelegate> app;
  std::shared_ptr<platform::FakeWebView> view;
  Lines startPageTraces;
  // Runs once the platform is installed, before the launch.
  std::function<void()> beforeLaunch;
};

TEST_F(LaunchedAppDelegateTest, LaunchRegistersWithTheServicesInOrder) {
  launch();
  // The usage line holds the app key, the policy and the server address, in that order. The Koko
  // message service adds no line, as its fake journals opened URLs only.
  EXPECT_EQ(journal.lines, (Lines{"hallo register H1", "parley register P1", "koko init K1",
                                  "usage start KEY 0 http://127.0.0.1:9/usage/index.php?"}));
  EXPECT_TRUE(logged("PYApi register Success!"));
  ASSERT_NE(app->window(), nullptr);
}

// Hands out one token from a later turn of the loop, as the platform's registrar does.
class OneTokenRegistrar : public platform::RemoteNotificationRegistrar {
 public:
  // Keeps a reference to the loop, which must therefore outlive the registrar.
  explicit OneTokenRegistrar(platform::RunLoop& loop) : loop_(loop) {}
  void registerDevice(std::function<void(base::Result<base::Bytes>)> done) override {
    ++registrations;
    // The callback is moved into the posted task so that it lives past this call. Nothing is
    // delivered until the test runs the loop.
    loop_.post([done = std::move(done)] { done(base::Bytes{0xc0, 0xff, 0xee, 0x00, 0x42}); });
  }
  void unregisterDevice() override {}
  int registrations = 0;

 private:
  platform::RunLoop& loop_;
};

// Systems of version 8.0 and later register at launch, so that the page's first getDeviceToken
// has the token without registering itself; older ones leave registering to the page.
struct VersionCase {
  const char* systemVersion;
  bool registers;
};
class LaunchRegistrationTest : public LaunchedAppDelegateTest,
                               public ::testing::WithParamInterface<VersionCase> {};

TEST_P(LaunchRegistrationTest, TheDeviceTokenIsRegisteredForFromVersion8) {
  const VersionCase& c = GetParam();
  registry.registerClass("PushNotification", [](const container::PluginContext& context) {
    return std::make_shared<plugins::PushNotification>(context);
  });
  auto registrar = std::make_shared<OneTokenRegistrar>(loop());
  // The version and the registrar are read during launch, so they are set in the gap between
  // installing the platform and building the delegate.
  beforeLaunch = [&] {
    platform().deviceProfile->setSystemVersion(c.systemVersion);
    application->setRemoteNotificationRegistrar(registrar);
  };
  launch();
  EXPECT_EQ(registrar->registrations, c.registers ? 1 : 0);
  EXPECT_EQ(application->currentUserNotificationTypes(), c.registers ? 7 : 0);
  EXPECT_EQ(application->enabledRemoteNotificationTypes(), c.registers ? 7 : 0);
  // Delivers the token posted during launch. Without this turn of the loop the registration would
  // still be pending when the page asks for the token.
  loop().runUntilIdle();
  auto push = std::dynamic_pointer_cast<plugins::PushNotification>(
      app->getCommandInstance("com.portico.pushnotification"));
  ASSERT_NE(push, nullptr);
  takeScripts();
  // The first argument is the callback id, which comes back in the script that answers the call.
  base::ArrayRef arguments = base::Array::make({Value("T1")});
  base::DictionaryRef options = base::Dictionary::make();
  push->getDeviceToken(*arguments, *options);
  Lines scripts = takeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  if (c.registers) {
    EXPECT_NE(scripts[0].find("Portico.callbackSuccess('T1',"), std::string::npos) << scripts[0];
    // The token's bytes are written as hex in groups of four with a space between: c0 ff ee 00 and
    // then 42 give "c0ffee00 42".
    EXPECT_NE(scripts[0].find(R"("message":"c0ffee00 42")"), std::string::npos) << scripts[0];
  } else {
    // Nothing registered on the older system, so there is no token and the page gets an error at
    // once.
    EXPECT_NE(scripts[0].find("Portico.callbackError('T1',"), std::string::npos) << scripts[0];
    EXPECT_NE(scripts[0].find("No result"), std::string::npos) << scripts[0];
  }
}

// "8" checks a version with no minor part. "10.3" checks that versions are compared as numbers: as
// text it would sort before "8" and count as older.
INSTANTIATE_TEST_SUITE_P(SystemVersions, LaunchRegistrationTest,
                         ::testing::Values(VersionCase{"7.1.2", false}, VersionCase{"8.0", true},
                                           VersionCase{"8", true}, VersionCase{"10.3", true}));

TEST_F(LaunchedAppDelegateTest, MissingServicesAreLoggedOnceAndTheLaunchGoesOn) {
  parley->accepts = false;
  // Only Parley is supplied, and it refuses its registration, so the launch meets both an absent
  // service and a failing one. The fixture's agent is not passed on, so the traces launch() copies
  // from it are empty.
  container::Services some;
  some.parley = parley;
  launch(some);
  EXPECT_FALSE(logged("PYApi register Success!"));
  size_t missing = 0;
  for (const std::string& line : logLines) {
    if (line.find("is not installed") != std::string::npos) ++missing;
  }
  EXPECT_EQ(missing, 4u);  // Hallo, Koko Open API, Koko message, analytics
  // This bundle does not use push: that is said once, and not as a missing SDK.
  EXPECT_TRUE(logged("Push is off (\"UseRPush\" of Portico.plist): the push service is not used."));
  EXPECT_NE(app->window(), nullptr);
}

TEST_F(LaunchedAppDelegateTest, AnalyticsLinksAreRefusedAndPosted) {
  launch();
  struct Case {
    const char* url;
    const char* event;    // nullptr: nothing posted
    const char* logLine;  // nullptr: nothing logged
  };
  // The parts of these links stand between ":$" marks: "usage:$oneventacc:$E2:$3" carries the call
  // oneventacc, the id E2 and the count 3. Too few parts log an error and post nothing, extra
  // parts are ignored, and an unknown call does neither. The JSON is passed on still
  // percent-escaped.
  const Case cases[] = {
      {"usage:$onevent:$E1", "event E1", nullptr},
      {"usage:$onevent", nullptr, "onEvent error param."},
      {"usage:$oneventacc:$E2:$3", "event E2 acc 3", nullptr},
      {"usage:$oneventacc:$E2", nullptr, "oneventacc error param."},
      {"usage:$oneventjson:$E3:$%7B%22a%22%3A1%7D", "event E3 json %7B%22a%22%3A1%7D", nullptr},
      {"usage:$oneventjson:$E3", nullptr, "oneventjson error param."},
      {"usage:$onevent:$E4:$extra:$more", "event E4", nullptr},
      {"usage:$unknown:$x:$y", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    agent->events.clear();
    logLines.clear();
    // The web view is told not to follow the link in every case, whether an event was posted or
    // not.
    EXPECT_FALSE(view->navigate(c.url, platform::NavigationType::LinkClicked)) << c.url;
    EXPECT_EQ(agent->events, c.event ? Lines{c.event} : Lines{}) << c.url;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(logged(c.logLine)) << c.url;
    }
  }
  // These links are commands and not pages, so none of them may show up as a page trace.
  EXPECT_TRUE(agent->traced.empty());
}

TEST_F(LaunchedAppDelegateTest, OtherNavigationsAreTracedBeforeTheContainerDecides) {
  launch();
  // The start page was traced too.
  ASSERT_EQ(startPageTraces.size(), 1u);
  EXPECT_EQ(startPageTraces[0].rfind("file%3A%2F%2F%2F", 0), 0u);
  EXPECT_NE(startPageTraces[0].find("index.html"), std::string::npos);
  std::string home = platform().sandbox->homeDirectory().string();
  // Refused by the container (a file of the home, not of the bundle), traced all the same:
  // without the home folder, escaped.
  EXPECT_FALSE(view->navigate("file://" + home + "/Documents/p.html?a=1&b=%20",
                              platform::NavigationType::LinkClicked));
  // The container refuses an unknown scheme, but the trace is made before that decision and so
  // still appears.
  EXPECT_FALSE(view->navigate("weird-scheme:x", platform::NavigationType::LinkClicked));
  // Not traced: "portico..." and "about...".
  EXPECT_FALSE(view->navigate("portico://ready", platform::NavigationType::Other));
  // The exception goes by the leading text and not by the whole scheme: "porticox" is a scheme of
  // its own and is left out as well.
  EXPECT_FALSE(view->navigate("porticox:y", platform::NavigationType::Other));
  EXPECT_FALSE(view->navigate("about:blank", platform::NavigationType::Other));
  EXPECT_EQ(agent->traced,
            (Lines{"file%3A%2F%2F%2FDocuments%2Fp.html%3Fa%3D1%26b%3D%2520", "weird-scheme%3Ax"}));
}

TEST_F(LaunchedAppDelegateTest, ShareRepliesReachTheClassNamedPluginHalfASecondLater) {
  launch();
  makeSharingPlugins();
  // One reply of each kind: Hallo reports success, Parley a failure whose text holds quotes and a
  // line break, and Koko the result "00".
  hallo->reply = sdk::hallo::SendMessageToHLResp{0, ""};
  parley->reply = sdk::parley::SendMessageToPYResp{-2, "user said \"no\"\n"};
  // Koko's result is compared as text: "00" counts as a failure although its number is zero, while
  // "0" further down is a success.
  kokoMessage->reply = *sdk::koko_message::SendMessageToKokoResp::respWithResult("00", "odd", {});
  // The scheme is not the application's own, so the URL is offered to all three services, and each
  // fake gives its reply during this call.
  EXPECT_TRUE(app->applicationHandleOpenURL("replies://x"));
  EXPECT_EQ(journal.lines.back(), "koko replies://x");
  takeScripts();  // handleOpenURL itself
  // Stopping at 0.499 seconds and then adding 0.001 pins the delay to half a second: nothing
  // before it, everything at it.
  loop().advance(platform::seconds(0.499));
  EXPECT_TRUE(takeScripts().empty());
  loop().advance(platform::seconds(0.001));
  // The answers keep the order in which the services were offered the URL. A failure carries
  // status 9 and the service's own text, escaped for the script; a success carries status 1 and
  // "OK", even though the reply's text was empty.
  EXPECT_EQ(
      takeScripts(),
      (Lines{
          R"(Portico.callbackError('CB-ParleySharing',{"status":9,"message":"user said \"no\"\n","keepCallback":false});)",
          R"(Portico.callbackSuccess('CB-HalloSharing',{"status":1,"message":"OK","keepCallback":false});)",
          R"(Portico.callbackError('CB-KokoSharing',{"status":9,"message":"odd","keepCallback":false});)",
      }));
  kokoMessage->reply = *sdk::koko_message::SendMessageToKokoResp::respWithResult("0", "", {});
  app->onResp(*kokoMessage->reply);
  loop().advance(platform::seconds(0.5));
  EXPECT_EQ(
      takeScripts(),
      Lines{
          R"(Portico.callbackSuccess('CB-KokoSharing',{"status":1,"message":"OK","keepCallback":false});)"});
}

TEST_F(LaunchedAppDelegateTest, ShareReplyWithoutAPluginReachesNothing) {
  launch();
  app->onReceiveResponse(sdk::hallo::SendMessageToHLResp{0, ""});
  // One second is well past the half-second delay, so an empty list means the reply was dropped
  // and not that it is still waiting.
  loop().advance(platform::seconds(1));
  EXPECT_TRUE(takeScripts().empty());
}

TEST_F(LaunchedAppDelegateTest, PayRepliesGoToThePayPluginWithTheCodeTable) {
  launch();
  auto pay = std::make_shared<FakePay>();
  app->onResp(
      sdk::parley::PYResp(sdk::parley::PayResp{0, "SECRET-KEY", 1}));  // no plug-in: nothing
  // The pay plug-in is found through this slot. The reply sent before it was filled leaves no
  // line, which the exact list below confirms.
  app->replySlots()->setParleyPay(pay);
  // Codes 0 to -5 are in the table and go to successCallBack, even those that report a failed
  // payment. Codes 1 and -6 are outside it and go to errorCallBack, with a fixed text and no code.
  for (int code : {0, -1, -2, -3, -4, -5, 1, -6}) {
    app->onResp(sdk::parley::PYResp(sdk::parley::PayResp{code, "SECRET-KEY", 1}));
  }
  EXPECT_EQ(pay->lines, (Lines{
                            "success ({responseCode:0,responseMsg:'成功'})",
                            "success ({responseCode:-1,responseMsg:'普通错误类型'})",
                            "success ({responseCode:-2,responseMsg:'用户点击取消并返回'})",
                            "success ({responseCode:-3,responseMsg:'发送失败'})",
                            "success ({responseCode:-4,responseMsg:'授权失败'})",
                            "success ({responseCode:-5,responseMsg:'畅聊不支持'})",
                            "error ({responseMsg:'未知错误'})",
                            "error ({responseMsg:'未知错误'})",
                        }));
  // The second value of each PayResp must not reach the log, whichever way the reply was handled.
  for (const std::string& line : logLines) EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

// The operator login plug-in's stand-in: it records the reply URLs it is offered.
class RecordingAccountLogin : public container::PTPlugin, public container::AccountReplyHandler {
 public:
  explicit RecordingAccountLogin(const container::PluginContext& context) : PTPlugin(context) {}
  bool acceptAccountReplyURL(std::string_view url) override {
    urls.emplace_back(url);
    return true;
  }
  Lines urls;
};

TEST_F(LaunchedAppDelegateTest, PaymentsThroughThePayPluginAnswerTheLastCall) {
  registry.registerClass<plugins::ParleyPay>("ParleyPay");
  launch();
  auto plugin = std::dynamic_pointer_cast<plugins::ParleyPay>(
      app->getCommandInstance("com.portico.parleypay"));
  ASSERT_TRUE(plugin);
  // Calls the plug-in as a page would: the action is looked up by name, the callback id is the
  // first argument, and the order's details are in the options.
  auto pay = [&](const std::string& id, base::DictionaryRef options) {
    base::ArrayRef arguments = base::Array::make({Value(id)});
    (*plugin->action("doParleyPay"))(*arguments, *options);
  };
  // Parley missing: the fixed text at once, the slot left alone.
  pay("p0", base::Dictionary::make());
  // The pay plug-in's answers are wrapped in setTimeout with 0, so the page runs the callback in a
  // later turn and not within the script itself.
  EXPECT_EQ(
      takeScripts(),
      Lines{
          R"js(setTimeout(function() { Portico.callbackError('p0',{"status":9,"message":"({responseMsg:'使用畅聊支付需要安装畅聊，请安装'})","keepCallback":false});; }, 0);)js"});
  EXPECT_EQ(app->replySlots()->parleyPay(), nullptr);

  parley->installed = true;
  // The time stamp is text here and a number in the next call. Both must arrive in the request as
  // the same kind of number.
  pay("p1", base::Dictionary::make({{"appid", "wx1"}, {"timeStamp", "1700000000"}}));
  pay("p2", base::Dictionary::make({{"appid", "wx2"},
                                    {"partnerId", "P"},
                                    {"prepayId", "PP"},
                                    {"package", "Sign=WXPay"},
                                    {"nonceStr", "N"},
                                    {"timeStamp", Value(int64_t{1700000001})},
                                    {"sign", "S"}}));
  // Both orders are sent, although only the later one keeps its callback id for the answer.
  ASSERT_EQ(parley->sent.size(), 2u);
  const auto& order = std::get<sdk::parley::api::PayReq>(parley->sent[1]);
  EXPECT_EQ(order.openID, "wx2");
  EXPECT_EQ(order.package, "Sign=WXPay");
  EXPECT_EQ(order.timeStamp, 1700000001u);
  EXPECT_EQ(std::get<sdk::parley::api::PayReq>(parley->sent[0]).timeStamp, 1700000000u);
  // Sending an order puts the plug-in in the reply slot, which is how onResp finds it later. The
  // refused call above left the slot empty.
  EXPECT_EQ(app->replySlots()->parleyPay().get(),
            static_cast<container::ParleyPayHandler*>(plugin.get()));
  // A sent order gives the page nothing yet; the answer comes with the reply.
  EXPECT_TRUE(takeScripts().empty());

  // The first reply is the payment's final answer; a further reply answers nobody.
  app->onResp(sdk::parley::PYResp(sdk::parley::PayResp{-2, "K", 1}));
  app->onResp(sdk::parley::PYResp(sdk::parley::PayResp{1, "K", 1}));
  // The reply -2 goes to p2, the last call, and p1 gets no answer. It is a callbackSuccess because
  // -2 is in the code table. The reply 1 would have given a callbackError, so its absence shows
  // that the id was used up.
  EXPECT_EQ(
      takeScripts(),
      (Lines{
          R"js(setTimeout(function() { Portico.callbackSuccess('p2',{"status":1,"message":"({responseCode:-2,responseMsg:'用户点击取消并返回'})","keepCallback":false});; }, 0);)js"}));
}

// The real sharing plug-ins: a share keeps its callback id, and the messaging application's late
// answer reaches it half a second later; of two shares only the second is answered, and Hallo's
// answers go to the last text share.
TEST_F(LaunchedAppDelegateTest, LateShareAnswersReachTheKeptCallbackId) {
  registry.registerClass<plugins::ParleySharing>("ParleySharing");
  registry.registerClass<plugins::HalloSharing>("HalloSharing");
  parley->installed = true;
  launch();
  // Gets the plug-in by its service name, which makes it if needed, then runs the named action
  // with the callback id as first argument.
  auto share = [&](const char* service, const char* action, const std::string& id,
                   base::DictionaryRef options) {
    std::shared_ptr<container::PTPlugin> plugin = app->getCommandInstance(service);
    ASSERT_TRUE(plugin);
    base::ArrayRef arguments = base::Array::make({Value(id)});
    (*plugin->action(action))(*arguments, *options);
  };
  share("com.portico.parleyshare", "sendTxt", "first", base::Dictionary::make({{"text", "a"}}));
  share("com.portico.parleyshare", "sendTxt", "second", base::Dictionary::make({{"text", "b"}}));
  EXPECT_EQ(parley->sent.size(), 2u);
  // Both shares went out without an answer, so the plug-in is waiting; the second id has replaced
  // the first.
  EXPECT_TRUE(takeScripts().empty());
  // One reply for two shares: only "second" is answered, and "first" stays without an answer.
  app->onResp(sdk::parley::PYResp(sdk::parley::SendMessageToPYResp{0, ""}));
  loop().advance(platform::seconds(0.499));
  EXPECT_TRUE(takeScripts().empty());
  loop().advance(platform::seconds(0.001));
  EXPECT_EQ(
      takeScripts(),
      Lines{
          R"(Portico.callbackSuccess('second',{"status":1,"message":"OK","keepCallback":false});)"});

  // Hallo is not installed here: the text share is refused at once and keeps no id.
  share("com.portico.halloshare", "sendTxt", "h1", base::Dictionary::make({{"text", "a"}}));
  EXPECT_EQ(takeScripts().size(), 1u);
  app->onReceiveResponse(sdk::hallo::SendMessageToHLResp{0, ""});
  loop().advance(platform::seconds(0.5));
  // A reply with no share waiting answers nobody.
  EXPECT_TRUE(takeScripts().empty());
}

// A late reply is the waiting share's final answer: of two shares only the second is answered,
// once, however many replies come; a later share waits afresh.
TEST_F(LaunchedAppDelegateTest, EachShareGetsAtMostOneLateAnswer) {
  registry.registerClass<plugins::ParleySharing>("ParleySharing");
  registry.registerClass<plugins::HalloSharing>("HalloSharing");
  registry.registerClass<plugins::KokoSharing>("KokoSharing");
  // With all three applications marked as installed, the shares below are kept waiting instead of
  // being refused at once.
  parley->installed = true;
  hallo->installed = true;
  kokoMessage->installed = true;
  launch();
  struct Case {
    const char* service;
    const char* action;
    // The options are built once for each case and used again by each of its shares.
    base::DictionaryRef options;
    std::function<void()> reply;  // one reply from the messaging application
  };
  const Case cases[] = {
      {"com.portico.parleyshare", "sendTxt", base::Dictionary::make({{"text", "a"}}),
       [&] {
         app->onResp(sdk::parley::PYResp(sdk::parley::SendMessageToPYResp{0, ""}));
       }},
      {"com.portico.halloshare", "sendTxt", base::Dictionary::make({{"text", "a"}}),
       [&] {
         app->onReceiveResponse(sdk::hallo::SendMessageToHLResp{0, ""});
       }},
      {"com.portico.kokoshare", "sendURLToKoko",
       base::Dictionary::make({{"url", "http://127.0.0.1/x"}}),
       [&] {
         app->onResp(*sdk::koko_message::SendMessageToKokoResp::respWithResult("0", "", {}));
       }},
  };
  // The end of the expected script, the same for all services; only the callback id in front of it
  // differs.
  const std::string ok = R"({"status":1,"message":"OK","keepCallback":false});)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    std::shared_ptr<container::PTPlugin> plugin = app->getCommandInstance(c.service);
    ASSERT_TRUE(plugin);
    // Differs from the helper in the test above in that the plug-in is looked up once, so all
    // shares of a case go to the same instance and its one waiting id.
    auto share = [&](const std::string& id) {
      base::ArrayRef arguments = base::Array::make({Value(id)});
      (*plugin->action(c.action))(*arguments, *c.options);
    };
    share("s1");
    share("s2");
    EXPECT_TRUE(takeScripts().empty());
    // Both replies arrive before the delay has passed. Advancing by a full second would let a
    // second answer through as well, so a single script for s2 shows that the first reply used up
    // the id.
    c.reply();
    c.reply();
    loop().advance(platform::seconds(1));
    EXPECT_EQ(takeScripts(), Lines{"Portico.callbackSuccess('s2'," + ok});
    // After the id was used up, a new share must be able to wait again, and it too is answered
    // once for two replies.
    share("s3");
    c.reply();
    c.reply();
    loop().advance(platform::seconds(1));
    EXPECT_EQ(takeScripts(), Lines{"Portico.callbackSuccess('s3'," + ok});
  }
}

TEST_F(LaunchedAppDelegateTest, AccountReplyUrlsGoToTheOperatorLoginPlugin) {
  // The settings name this class for the operator login service, so the recorder is what the
  // delegate finds when an account URL comes in.
  registry.registerClass<RecordingAccountLogin>("LumoOpAccount");
  launch();
  auto login = std::dynamic_pointer_cast<RecordingAccountLogin>(
      app->getCommandInstance("com.portico.lumoopaccount"));
  ASSERT_TRUE(login);
  // The URL must arrive at the plug-in unchanged, query included, as the comparison below checks.
  EXPECT_TRUE(app->applicationOpenURL("opAccount1000012345://?result=0&userToken=T", "op"));
  EXPECT_EQ(login->urls, Lines{"opAccount1000012345://?result=0&userToken=T"});
  EXPECT_TRUE(app->applicationHandleOpenURL("portico-test://x"));
  EXPECT_EQ(login->urls.size(), 1u);  // own-scheme URLs go to the container only
}

TEST_F(LaunchedAppDelegateTest, AuthorizationRepliesGoToTheLoginPlugin) {
  launch();
  auto account = std::make_shared<RecordingLogin>();
  app->replySlots()->setParleyAccount(account);
  // Each reply carries a code text made from its number, such as "CODE0", so a line shows which
  // reply it came from.
  for (int code : {-2, -4, -3, 0}) {
    app->onResp(sdk::parley::PYResp(
        sdk::parley::SendAuthResp{code, "", "CODE" + std::to_string(code), ""}));
  }
  // Four replies give three lines: -2 and -4 each have an error text, 0 asks for the user's
  // details with its code, and -3 is passed over without a call.
  EXPECT_EQ(account->lines,
            (Lines{R"(error {"responseCode":-2,"responseMsg":"用户取消"})",
                   R"(error {"responseCode":-4,"responseMsg":"用户拒绝授权"})", "userinfo CODE0"}));
}

TEST_F(LaunchedAppDelegateTest, OwnSchemeURLsGoToTheContainerOnly) {
  launch();
  // The page has loaded: what the container tells it goes to it at once.
  view->finishLoad();
  takeScripts();
  // Drops the registrations made at launch, so the journal holds only the URLs offered from here
  // on.
  journal.lines.clear();
  EXPECT_TRUE(app->applicationHandleOpenURL("portico-test://open?page=2"));
  EXPECT_TRUE(journal.lines.empty());
  EXPECT_TRUE(app->applicationOpenURL("portico-test://go?openuri=http://127.0.0.1/x", "peer"));
  EXPECT_TRUE(journal.lines.empty());
  // The value of the openuri parameter becomes the invoked URL, without the application's own
  // scheme around it.
  EXPECT_EQ(app->invokedURL().absoluteString(), "http://127.0.0.1/x");
  // A foreign scheme goes to Parley, Hallo and Koko in turn. Each fake returns true, and the URL
  // is still offered to the next one.
  EXPECT_TRUE(app->applicationOpenURL("py123://pay?ret=0", "com.parley"));
  EXPECT_EQ(journal.lines, (Lines{"parley py123://pay?ret=0", "hallo py123://pay?ret=0",
                                  "koko py123://pay?ret=0"}));
  // The page is told of all three URLs, the foreign one included: offering a URL to the services
  // does not keep it from the page.
  EXPECT_EQ(takeScripts(),
            (Lines{container::PageEvents::handleOpenURLScript("portico-test://open?page=2"),
                   container::PageEvents::handleOpenURLScript(
                       "portico-test://go?openuri=http://127.0.0.1/x"),
                   container::PageEvents::handleOpenURLScript("py123://pay?ret=0")}));
  // An empty URL is refused, unlike the URLs above.
  EXPECT_FALSE(app->applicationHandleOpenURL(""));
}

TEST_F(LaunchedAppDelegateTest, InvokeStringIsPublishedBeforeThePageLoadSteps) {
  launch();
  // Set before the load finishes, because the string is published to the page as part of that
  // step.
  app->setInvokeString("abc");
  view->finishLoad();
  Lines scripts = takeScripts();
  ASSERT_GE(scripts.size(), 2u);
  // The order is what counts: invokeString must be the first script, ahead of the session key that
  // opens the container's own page load steps.
  EXPECT_EQ(scripts[0], "var invokeString = \"abc\";");
  EXPECT_EQ(scripts[1].rfind("if (window.Portico) Portico.sessionKey = ", 0), 0u);
}

// A URL the application was started with reaches the page once it has loaded: as invokeString at
// that load and through handleOpenURL after it, escaped as string content; later loads do not
// hand it over again.
TEST_F(LaunchedAppDelegateTest, ALaunchURLReachesThePageAfterItsFirstLoad) {
  launch();
  // Holds the characters that could break out of a script string: both kinds of quote, a closing
  // script tag and a backslash.
  const std::string url = "myapp://x?q=\"'</script>\\";
  app->openURLAfterFirstLoad(url);
  view->finishLoad();
  Lines scripts = takeScripts();
  ASSERT_GE(scripts.size(), 2u);
  // Each quote and the backslash gets a backslash in front, and "</script>" becomes "<\/script>",
  // which reads the same in JavaScript but does not end a script element.
  EXPECT_EQ(scripts.front(), "var invokeString = \"myapp://x?q=\\\"\\'<\\/script>\\\\\";");
  // The call is the last script of the load, after the container's own steps. It first checks that
  // the page defines handleOpenURL, so a page without it gives false and no error.
  EXPECT_EQ(scripts.back(),
            "typeof handleOpenURL === 'function' ? "
            "(handleOpenURL(\"myapp://x?q=\\\"\\'<\\/script>\\\\\"), true) : false");
  view->finishLoad();
  scripts = takeScripts();
  // The second load ends with some other script, which appears once, so the URL is not handed to
  // handleOpenURL at the end again.
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), scripts.back()), 1);
  EXPECT_EQ(scripts.back().find("handleOpenURL"), std::string::npos);
}

}  // namespace
}  // namespace portico::app
