#include "container/PorticoDelegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "container/ContainerResources.h"
#include "container/PTPlugin.h"
#include "container/PTWhitelist.h"
#include "container/PageCallbackId.h"
#include "container/PorticoViewController.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/ui/Window.h"
#include "sdk/push/api/PushFacade.h"
#include "tests/container/ContainerFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlantedFifo.h"

namespace portico::container {
namespace {

using testing::servicesWithPush;

using base::Value;
using platform::NavigationType;

// What the test plug-ins saw.
struct Record {
  std::vector<std::string> calls;
  std::map<std::string, int> instances;
  std::map<std::string, base::DictionaryRef> settings;
  std::function<void()> onRequeue;
};

class RecordingPlugin : public PTPlugin {
 public:
  RecordingPlugin(const PluginContext& context, Record* record, std::string name)
      : PTPlugin(context), record_(record), name_(std::move(name)) {
    registerAction("echo", [this](base::Array& arguments, base::Dictionary& options) {
      std::string line = name_ + ".echo";
      for (size_t i = 0; i < arguments.count(); ++i) {
        // The callback id as the page wrote it; the bridge binds it to the page (its own test).
        std::optional<std::string_view> id = arguments.at(i).asString();
        Value shown = i == 0 && id ? Value(readCallbackId(*id).id) : arguments.at(i);
        line += " " + shown.debugDescription();
      }
      if (!options.empty()) line += " opts=" + std::to_string(options.count());
      record_->calls.push_back(line);
    });
    registerAction("boom", [](base::Array&, base::Dictionary&) {
      throw base::Exception(base::kRangeException, "index 3 beyond bounds");
    });
    registerAction("fault", [](base::Array& arguments, base::Dictionary&) {
      // A plug-in fault on page input that the library reports with a C++ exception.
      (void)std::string("ab").substr(arguments.count() + 5);
    });
    registerAction("requeue", [this](base::Array&, base::Dictionary&) {
      record_->calls.push_back(name_ + ".requeue");
      if (record_->onRequeue) record_->onRequeue();
    });
    registerAction("startLocation", [this](base::Array& arguments, base::Dictionary& options) {
      record_->calls.push_back(name_ + ".startLocation " + std::to_string(arguments.count()) + " " +
                               std::to_string(options.count()));
    });
  }

 private:
  Record* record_;
  std::string name_;
};

// A plug-in that answers its calls only when the test says, as one whose server answers late:
// `waiting` keeps the callback id of each call, in order.
class LatePlugin : public PTPlugin {
 public:
  explicit LatePlugin(const PluginContext& context) : PTPlugin(context) {
    registerAction("wait", [this](base::Array& arguments, base::Dictionary&) {
      waiting.emplace_back(arguments.at(0).asString().value_or(""));
    });
  }
  std::vector<std::string> waiting;
};

using testing::call;
using testing::queueOf;

class PorticoDelegateTest : public testing::ContainerFixture {
 protected:
  PorticoDelegateTest() {
    for (const char* name : {"Echo", "Configured", "Geo"}) {
      registry.registerClass(name, [this, name](const PluginContext& context) {
        ++record.instances[name];
        record.settings[name] = context.settings;
        return std::make_shared<RecordingPlugin>(context, &record, name);
      });
    }
    registry.registerClass(
        "Late", [](const PluginContext& context) { return std::make_shared<LatePlugin>(context); });
    writeText("www/index.html", "<html></html>");
  }

  base::Value settings(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    base::DictionaryRef s = base::Dictionary::make(
        {{"Plugins", base::makeDictionary({{"com.portico.echo", "Echo"},
                                           {"com.portico.echo2", "Echo"},
                                           {"com.portico.configured", "Configured"},
                                           {"com.portico.missing", "Missing"},
                                           {"com.portico.late", "Late"},
                                           {"com.portico.geolocation", "Geo"}})},
         {"Configured", base::makeDictionary({{"key", "value"}})},
         {"ExternalHosts", base::makeArray({"*.site.test"})}});
    for (const auto& [k, v] : extra) s->set(k, v);
    return Value(s);
  }

  // Installs the platform, launches a container and answers the page's queue from `batches`.
  bool launch() {
    installPlatform();
    delegate = std::make_shared<PorticoDelegate>(registry);
    bool ok = delegate->applicationDidFinishLaunchingWithOptions(nullptr);
    if (!webViews.empty()) {
      webView = webViews.front();
      webView->onScript(kReadQueueScript, [this] {
        if (batches.empty()) return std::string("[]");
        std::string next = batches.front();
        batches.pop_front();
        return next;
      });
    }
    return ok;
  }

  // Launches with the start page loaded and the script log cleared.
  void launchAndLoad(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    writeSettings(settings(extra));
    ASSERT_TRUE(launch());
    webView->finishLoad();
    webView->clearEvaluatedScripts();
    logLines.clear();
  }

  PluginRegistry registry;
  Record record;
  std::shared_ptr<PorticoDelegate> delegate;
  std::shared_ptr<platform::FakeWebView> webView;
  std::deque<std::string> batches;
};

// ---- Launch.

TEST_F(PorticoDelegateTest, ASettingsFileThatDoesNotParseIsNamedWithTheReason) {
  writeText("Portico.plist", "<plist><dict><key>Plugins</key>");
  EXPECT_FALSE(launch());
  const std::string prefix =
      "WARNING: " + (bundleDir() / "Portico.plist").string() + " cannot be read: ";
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(logLines[0].starts_with(prefix)) << logLines[0];
  EXPECT_GT(logLines[0].size(), prefix.size());
}

TEST_F(PorticoDelegateTest, LaunchFailsWithoutTheSettingsFile) {
  EXPECT_FALSE(launch());
  EXPECT_TRUE(logged("WARNING: Portico.plist is missing."));
  EXPECT_EQ(delegate->window(), nullptr);
  EXPECT_EQ(application->keyWindow(), nullptr);
  EXPECT_TRUE(webViews.empty());
}

TEST_F(PorticoDelegateTest, LaunchFailsWithoutThePluginsKey) {
  writeSettings(base::makeDictionary({{"indexurl", "index.html"}}));
  EXPECT_FALSE(launch());
  EXPECT_TRUE(logged(
      "WARNING: Plugins key in Portico.plist is missing! Portico will not work, you need to have "
      "this key."));
  EXPECT_EQ(delegate->window(), nullptr);
  EXPECT_EQ(application->keyWindow(), nullptr);
}

TEST_F(PorticoDelegateTest, StartPageTable) {
  struct Case {
    const char* indexurl;  // null: key absent
    const char* file;      // bundle file written first, or null
    std::string expectedURL;
  } cases[] = {
      {nullptr, nullptr, "file://" + (bundleDir() / "www/index.html").string()},
      {"http://site.test/start?x=1", nullptr, "http://site.test/start?x=1"},
      {"pages/a/b.html", "www/pages/a/b.html",
       "file://" + (bundleDir() / "www/pages/a/b.html").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indexurl ? c.indexurl : "(default)");
    if (c.file) writeText(c.file, "<html></html>");
    writeSettings(c.indexurl ? settings({{"indexurl", c.indexurl}}) : settings());
    webViews.clear();
    ASSERT_TRUE(launch());
    ASSERT_EQ(webView->loads().size(), 1u);
    const auto& load = webView->loads()[0];
    ASSERT_TRUE(load.request.has_value());
    EXPECT_EQ(load.request->url().absoluteString(), c.expectedURL);
    EXPECT_EQ(load.request->timeoutInterval(), 20.0);
    EXPECT_EQ(static_cast<int>(load.request->cachePolicy()), 0);
    EXPECT_FALSE(delegate->loadFromString());
  }
}

TEST_F(PorticoDelegateTest, MissingStartPageShowsTheInlineErrorPage) {
  // Only a file is a page: a folder or a FIFO of that name is a missing page too.
  std::filesystem::create_directories(bundleDir() / "www/folder");
  ASSERT_EQ(::mkfifo((bundleDir() / "www/pipe.html").c_str(), 0600), 0);
  for (const std::string page : {"missing.html", "folder", "pipe.html"}) {
    SCOPED_TRACE(page);
    writeSettings(settings({{"indexurl", page}}));
    webViews.clear();
    ASSERT_TRUE(launch());
    const std::string message = "ERROR: Start Page at 'www/" + page + "' was not found.";
    EXPECT_TRUE(logged(message));
    EXPECT_TRUE(delegate->showedStartPageError());
    ASSERT_EQ(webView->loads().size(), 1u);
    EXPECT_EQ(webView->loads()[0].html, "<html><body> " + message + " </body></html>");
    EXPECT_TRUE(webView->loads()[0].baseURL.isEmpty());
    // The inline page's own load (about:blank) was let through once and the flag cleared.
    ASSERT_TRUE(webView->request().has_value());
    EXPECT_EQ(webView->request()->url().absoluteString(), "about:blank");
    EXPECT_FALSE(delegate->loadFromString());
    EXPECT_FALSE(webView->navigate("about:blank", NavigationType::Other));
  }
}

// The page name comes from the settings file and is shown as text: markup in it never runs.
TEST_F(PorticoDelegateTest, TheInlineErrorPageShowsThePageNameAsText) {
  writeSettings(settings({{"indexurl", "x<img src=x onerror=alert(1)>&amp;\nnext"}}));
  ASSERT_TRUE(launch());
  ASSERT_EQ(webView->loads().size(), 1u);
  EXPECT_EQ(
      webView->loads()[0].html,
      "<html><body> ERROR: Start Page at 'www/x&lt;img src=x onerror=alert(1)&gt;&amp;amp;\nnext' "
      "was not found. </body></html>");
  EXPECT_TRUE(logged(
      "ERROR: Start Page at 'www/x<img src=x onerror=alert(1)>&amp;\\nnext' was not found."));
}

TEST_F(PorticoDelegateTest, LaunchBuildsTheWindowAndTheWebView) {
  writeText("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>UISupportedInterfaceOrientations</key>
<array><string>UIInterfaceOrientationLandscapeLeft</string><string>Bogus</string>
<string>UIInterfaceOrientationPortrait</string></array>
</dict></plist>)");
  writeSettings(settings({{"EnableViewportScale", true},
                          {"AllowInlineMediaPlayback", true},
                          {"EnableLocation", true}}));
  ASSERT_TRUE(launch());

  ASSERT_NE(delegate->window(), nullptr);
  EXPECT_EQ(application->keyWindow(), delegate->window());
  EXPECT_FALSE(delegate->window()->isHidden());
  // The window fills the screen of the device profile (the test platform's default phone).
  EXPECT_EQ(delegate->window()->frame(), (platform::Rect{{0, 0}, {375, 667}}));
  EXPECT_EQ(delegate->window()->rootViewController(), delegate->viewController());
  EXPECT_EQ(delegate->viewController()->webView(), webView);
  EXPECT_EQ(delegate->viewController()->view()->webViews().front(), webView);
  EXPECT_EQ(
      delegate->viewController()->supportedOrientations(),
      (std::vector<platform::InterfaceOrientation>{platform::InterfaceOrientation::LandscapeLeft,
                                                   platform::InterfaceOrientation::Portrait}));
  EXPECT_EQ(application->statusBarOrientation(), platform::InterfaceOrientation::LandscapeLeft);

  EXPECT_TRUE(webView->scalesPageToFit());
  EXPECT_TRUE(webView->allowsInlineMediaPlayback());
  EXPECT_FALSE(webView->scrollEnabled());
  EXPECT_FALSE(webView->bounces());
  EXPECT_FALSE(webView->scrollsToTop());

  // "EnableLocation" starts the location plug-in with no arguments and no options.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"Geo.startLocation 0 0"}));
  // The plug-in map is kept with lower-cased keys; the settings are immutable.
  EXPECT_TRUE(delegate->pluginsMap()->contains("com.portico.echo"));
  EXPECT_FALSE(delegate->settings()->isMutable());
}

TEST_F(PorticoDelegateTest, APageLoadedAgainAfterItsProcessEndedIsAPageLoadLikeTheFirst) {
  writeSettings(settings());
  ASSERT_TRUE(launch());
  webView->finishLoad();
  const std::vector<std::string> firstLoad = webView->evaluatedScripts();
  ASSERT_FALSE(firstLoad.empty());
  const std::string startPage = webView->request()->url().absoluteString();
  webView->clearEvaluatedScripts();

  webView->endWebProcess(platform::WebProcessEnd::Crashed);
  // The container's load decision let the start page load again, in its place in the history.
  ASSERT_TRUE(webView->request());
  EXPECT_EQ(webView->request()->url().absoluteString(), startPage);
  EXPECT_EQ(webView->history().size(), 1u);
  // Until it has loaded, what a plug-in writes reaches no page.
  std::shared_ptr<PTPlugin> echo = delegate->getCommandInstance("com.portico.echo");
  ASSERT_TRUE(echo);
  echo->writeJavascript("answerForTheDeadPage()");
  EXPECT_TRUE(webView->evaluatedScripts().empty());
  EXPECT_EQ(webView->scriptsForNoPage(), std::vector<std::string>{"answerForTheDeadPage()"});
  // Its end runs the page-load events again, as for the first page.
  webView->finishLoad();
  EXPECT_EQ(webView->evaluatedScripts(), firstLoad);
  EXPECT_TRUE(webView->shownErrors().empty());
}

// The page numbers its calls afresh, so the first call of the page shown after another has the id
// of the first call of the one before. A plug-in that answers that earlier call only now, after
// the new page has made its own call with the same id, answers no page; the new call gets its
// own answer.
TEST_F(PorticoDelegateTest, ALateAnswerForAPageThatHasGoneReachesNoPage) {
  // How the page goes, given the fake web view and the start page's address.
  const struct {
    const char* how;
    std::function<void(platform::FakeWebView&, const platform::net::URL&)> leave;
  } cases[] = {
      {"its process ended and it was loaded again",
       [](platform::FakeWebView& view, const platform::net::URL&) {
         view.endWebProcess(platform::WebProcessEnd::Crashed);
       }},
      {"the container loaded another page",
       [](platform::FakeWebView& view, const platform::net::URL& page) {
         view.loadRequest(platform::net::URLRequest(page));
       }},
  };
  launchAndLoad();
  auto late =
      std::dynamic_pointer_cast<LatePlugin>(delegate->getCommandInstance("com.portico.late"));
  ASSERT_TRUE(late);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    late->waiting.clear();
    batches.push_back(queueOf({call("com.portico.late", "wait", R"(["Late1"])")}));
    delegate->flushCommandQueue();
    ASSERT_EQ(late->waiting.size(), 1u);

    c.leave(*webView, webView->request()->url());
    webView->finishLoad();
    batches.push_back(queueOf({call("com.portico.late", "wait", R"(["Late1"])")}));
    delegate->flushCommandQueue();
    ASSERT_EQ(late->waiting.size(), 2u);
    webView->clearEvaluatedScripts();

    late->success(PluginResult::resultWithStatus(CommandStatus::OK, Value("for the page gone")),
                  late->waiting[0]);
    late->success(PluginResult::resultWithStatus(CommandStatus::OK, Value("for the page shown")),
                  late->waiting[1]);
    EXPECT_EQ(
        webView->evaluatedScripts(),
        std::vector<std::string>{
            R"(setTimeout(function() { Portico.callbackSuccess('Late1',{"status":1,"message":"for the page shown","keepCallback":false});; }, 0);)"});
    EXPECT_TRUE(webView->scriptsForNoPage().empty());
  }
}

TEST_F(PorticoDelegateTest, OrientationsDefaultToPortrait) {
  EXPECT_EQ(
      ContainerResources::parseInterfaceOrientations(Value()),
      (std::vector<platform::InterfaceOrientation>{platform::InterfaceOrientation::Portrait}));
  EXPECT_EQ(
      ContainerResources::parseInterfaceOrientations(base::makeArray(
          {"UIInterfaceOrientationPortraitUpsideDown", "UIInterfaceOrientationLandscapeRight"})),
      (std::vector<platform::InterfaceOrientation>{
          platform::InterfaceOrientation::PortraitUpsideDown,
          platform::InterfaceOrientation::LandscapeRight}));
}

TEST_F(PorticoDelegateTest, LogOutputOffSilencesTheContainer) {
  writeSettings(base::makeDictionary({{"LogOutput", false}}));
  EXPECT_FALSE(launch());
  EXPECT_TRUE(logLines.empty());
}

class RecordingPush : public sdk::push::PushFacade {
 public:
  void registerForRemoteNotificationTypes(int types) override {
    calls.push_back("register " + std::to_string(types));
  }
  void setupWithOption(const base::DictionaryRef& options) override {
    calls.push_back(std::string("setup ") + (options ? "options" : "none"));
  }
  void registerDeviceToken(const base::Bytes&) override {}
  void handleRemoteNotification(const base::DictionaryRef&) override {}
  std::string sharedUDID() override { return {}; }
  std::vector<std::string> calls;
};

TEST_F(PorticoDelegateTest, PushServiceIsSetUpWhenUseRPushIsOn) {
  writeSettings(settings({{"UseRPush", true}}));
  installPlatform();
  auto push = std::make_shared<RecordingPush>();
  auto pushing = std::make_shared<PorticoDelegate>(registry, servicesWithPush(push));
  base::DictionaryRef options = base::Dictionary::make(
      {{kLaunchOptionsRemoteNotificationKey, base::makeDictionary({{"a", "1"}})}});
  ASSERT_TRUE(pushing->applicationDidFinishLaunchingWithOptions(options));
  EXPECT_EQ(push->calls, (std::vector<std::string>{"register 7", "setup options"}));
  // No "PushFunctionName": the kept scripts call an unnamed function.
  EXPECT_EQ(pushing->pushEvents().pushNotificationString(), "({a:'1',})");

  notifications().post(sdk::push::kRPNetworkDidReceiveMessageNotification, nullptr,
                       base::Dictionary::make({{"content", Value("hi")}}));
  EXPECT_EQ(pushing->pushEvents().pushNotificationString(), R"(({"content":"hi"}))");
}

TEST_F(PorticoDelegateTest, PushServiceIsLeftAloneWithoutUseRPush) {
  writeSettings(settings());
  installPlatform();
  auto push = std::make_shared<RecordingPush>();
  auto pushing = std::make_shared<PorticoDelegate>(registry, servicesWithPush(push));
  ASSERT_TRUE(pushing->applicationDidFinishLaunchingWithOptions(nullptr));
  EXPECT_TRUE(push->calls.empty());
  notifications().post(sdk::push::kRPNetworkDidReceiveMessageNotification);
  EXPECT_EQ(pushing->pushEvents().pushNotificationString(), "");
}

// ---- The load decision.

TEST_F(PorticoDelegateTest, LoadDecisionTable) {
  launchAndLoad();
  const std::string bundlePage = "file://" + (bundleDir() / "www/pages/page.html").string();
  const std::string homePage =
      "file://" + (platform().sandbox->documentsDirectory() / "page.html").string();
  struct Case {
    const char* url;
    NavigationType type;
    bool userGesture;
    bool allowed;
  } cases[] = {
      {bundlePage.c_str(), NavigationType::Other, false, true},
      // A file outside the bundle is not the application's page, the home's (whatever a server
      // sent the plug-ins) no more than any other.
      {"file:///tmp/page.html", NavigationType::LinkClicked, true, false},
      {homePage.c_str(), NavigationType::LinkClicked, true, false},
      {"http://www.site.test/a", NavigationType::LinkClicked, true, true},
      {"https://site.test/", NavigationType::FormSubmitted, true, true},
      // Script-driven navigation to a whitelisted host once a page is up: opened outside when
      // the user started it, else refused.
      {"http://www.site.test/b", NavigationType::Other, true, false},
      {"http://www.site.test/c", NavigationType::Other, false, false},
      {"http://badsite.test/", NavigationType::LinkClicked, true, false},
      {"HTTP://badsite.test/", NavigationType::LinkClicked, true, false},
      {"tel:10086", NavigationType::LinkClicked, true, true},
      {"about:blank", NavigationType::Other, false, false},
      {"mailto:someone@site.test", NavigationType::LinkClicked, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webView->navigate(c.url, c.type, c.userGesture), c.allowed) << c.url;
  }
  EXPECT_TRUE(
      logged("PorticoDelegate::shouldStartLoadWithRequest: Received Unhandled URL "
             "mailto:someone@site.test"));
  EXPECT_TRUE(logged("ERROR whitelist rejection: url='HTTP://badsite.test/'"));
  // Only the whitelisted address the user asked for went to the desktop's opener.
  EXPECT_EQ(desktop->opened, (std::vector<std::string>{"http://www.site.test/b"}));
}

TEST_F(PorticoDelegateTest, AFrameLoadsWhatTheWhitelistAllowsAndSendsNothingOutside) {
  launchAndLoad();
  const platform::net::URL page = webView->request()->mainDocumentURL();
  auto inFrame = [&](const char* url) {
    platform::net::URLRequest request(*platform::net::URL::parse(url));
    request.setMainDocumentURL(page);
    return request;
  };
  struct Case {
    const char* url;
    NavigationType type;
    bool allowed;
  } cases[] = {
      {"http://www.site.test/frame", NavigationType::Other, true},
      {"https://site.test/frame", NavigationType::LinkClicked, true},
      {"http://badsite.test/frame", NavigationType::Other, false},
      {"peer://share?x=1", NavigationType::Other, false},
      {"mailto:someone@site.test", NavigationType::Other, false},
      // The documents the page writes into its frames; no other about: address.
      {"about:srcdoc", NavigationType::Other, true},
      {"about:blank", NavigationType::Other, true},
      {"about:blank#top", NavigationType::Other, true},
      {"about:config", NavigationType::Other, false},
      {"about:srcdoc?x=1", NavigationType::Other, false},
      {"about:blanket", NavigationType::Other, false},
      // The documents a page makes in its memory, by the origin that made them, which they name:
      // one the application loads pages of, or an opaque one (a sandboxed frame's) of this page.
      {"blob:http://www.site.test/0f6e2b1c", NavigationType::Other, true},
      {"blob:https://site.test:8443/0f6e2b1c#top", NavigationType::Other, true},
      {"blob:file:///0f6e2b1c", NavigationType::Other, true},
      {"blob:null/0f6e2b1c", NavigationType::Other, true},
      {"blob:http://badsite.test/0f6e2b1c", NavigationType::Other, false},
      {"blob:http://www.site.test@badsite.test/0f6e2b1c", NavigationType::Other, false},
      {"blob:http://badsite.test@www.site.test/0f6e2b1c", NavigationType::Other, false},
      {"blob:peer://share/0f6e2b1c", NavigationType::Other, false},
      {"blob:blob:http://www.site.test/0f6e2b1c", NavigationType::Other, false},
      {"blob:data:text/html,x", NavigationType::Other, false},
      {"blob://www.site.test/0f6e2b1c", NavigationType::Other, false},
      {"blob:null", NavigationType::Other, false},
      {"blob:", NavigationType::Other, false},
  };
  for (const auto& c : cases) {
    // Even a frame the user clicked in keeps its pages to itself.
    EXPECT_EQ(webView->navigate(inFrame(c.url), c.type, true), c.allowed) << c.url;
  }
  // A page the application does not load has no frames it may write, nor any its opaque frames
  // made.
  for (const char* page : {"http://badsite.test/", "data:text/html,x"}) {
    for (const char* document : {"about:srcdoc", "blob:null/0f6e2b1c"}) {
      platform::net::URLRequest request(*platform::net::URL::parse(document));
      request.setMainDocumentURL(*platform::net::URL::parse(page));
      EXPECT_FALSE(webView->navigate(request, NavigationType::Other, false))
          << page << " " << document;
    }
  }
  // The page itself never loads a frame's document.
  EXPECT_FALSE(webView->navigate("about:srcdoc", NavigationType::Other, false));
  loop().runUntilIdle();
  EXPECT_TRUE(desktop->opened.empty());
  EXPECT_TRUE(peerOpened.empty());
  // The page shown is still the page.
  EXPECT_EQ(webView->request()->url().absoluteString(), page.absoluteString());
}

class OpenURLPlugin : public PTPlugin {
 public:
  using PTPlugin::PTPlugin;
  void handleOpenURL(const platform::net::URL& url) override {
    seen.push_back(url.absoluteString());
  }
  std::vector<std::string> seen;
};

TEST_F(PorticoDelegateTest, UnknownSchemesGoToOtherApplicationsOrThePlugins) {
  std::shared_ptr<OpenURLPlugin> plugin;
  registry.registerClass("Listener", [&](const PluginContext& context) {
    plugin = std::make_shared<OpenURLPlugin>(context);
    return plugin;
  });
  launchAndLoad({{"Plugins", base::makeDictionary({{"listener", "Listener"}})}});
  ASSERT_NE(delegate->getCommandInstance("listener"), nullptr);

  // A scheme another application declares is handed to it, on the next loop turn.
  EXPECT_FALSE(webView->navigate("peer://share?x=1", NavigationType::LinkClicked));
  EXPECT_TRUE(peerOpened.empty());
  loop().runUntilIdle();
  EXPECT_EQ(peerOpened, (std::vector<std::string>{"peer://share?x=1"}));
  EXPECT_TRUE(plugin->seen.empty());

  // A scheme nobody handles reaches every plug-in instead.
  EXPECT_FALSE(webView->navigate("nobody://x", NavigationType::LinkClicked));
  loop().runUntilIdle();
  EXPECT_EQ(plugin->seen, (std::vector<std::string>{"nobody://x"}));
  EXPECT_EQ(peerOpened.size(), 1u);

  // A document the page made in its memory or carries in its address (what a link that downloads
  // it names) goes to nobody outside, and stays out of the log.
  for (const char* own : {"blob:http://www.site.test/0f6e2b1c", "blob:null/0f6e2b1c",
                          "data:text/plain;base64,c2VjcmV0"}) {
    EXPECT_FALSE(webView->navigate(own, NavigationType::LinkClicked)) << own;
  }
  loop().runUntilIdle();
  EXPECT_EQ(plugin->seen.size(), 1u);
  EXPECT_EQ(peerOpened.size(), 1u);
  EXPECT_TRUE(desktop->opened.empty());
  EXPECT_TRUE(logged("Not handing the page's own blob: document to anyone outside"));
  EXPECT_TRUE(logged("Not handing the page's own data: document to anyone outside"));
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
  }
}

TEST_F(PorticoDelegateTest, OpenAllWhitelistURLsInWebView) {
  launchAndLoad({{"OpenAllWhitelistURLsInWebView", true}});
  EXPECT_TRUE(webView->navigate("http://www.site.test/a", NavigationType::Other));
  EXPECT_TRUE(logged("OpenAllWhitelistURLsInWebView set: opening in webview"));
  EXPECT_FALSE(webView->navigate("http://badsite.test/", NavigationType::LinkClicked));
}

TEST_F(PorticoDelegateTest, WhitelistedStartPageLoadsBeforeAnyMainDocument) {
  writeSettings(settings({{"indexurl", "http://www.site.test/"}}));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(webView->request().has_value());
  EXPECT_EQ(webView->request()->url().absoluteString(), "http://www.site.test/");
}

TEST_F(PorticoDelegateTest, RefusedHostsAreAnsweredWithoutAConnection) {
  portico::testing::LoopbackHttpServer server;
  server.route("/ok", portico::testing::ScriptedResponse{});
  urlLoader = platform::net::CurlURLLoader::create();
  writeSettings(settings({{"ExternalHosts", base::makeArray({"127.0.0.1"})}}));
  ASSERT_TRUE(launch());

  // The same server under a host name the whitelist does not list.
  std::string refused = "http://localhost:" + std::to_string(server.port()) + "/img.png";
  auto answer = urlLoader->sendSynchronousRequest(
      platform::net::URLRequest(*platform::net::URL::parse(refused)));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->response.statusCode(), 401);
  EXPECT_EQ(answer->response.valueForHTTPHeaderField("WWW-Authenticate"),
            "Digest realm = \"Portico.plist/ExternalHosts\"");
  EXPECT_EQ(std::string(answer->data.begin(), answer->data.end()),
            "ERROR whitelist rejection: url='" + refused + "'");
  EXPECT_EQ(server.acceptedConnections(), 0);

  // A listed host goes through to the network.
  auto allowed = urlLoader->sendSynchronousRequest(
      platform::net::URLRequest(*platform::net::URL::parse(server.url("/ok"))));
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->response.statusCode(), 200);
  EXPECT_EQ(server.acceptedConnections(), 1);

  // The hook goes away with the container.
  delegate.reset();
  EXPECT_EQ(urlLoader->protocolClassForRequest(
                platform::net::URLRequest(*platform::net::URL::parse(refused))),
            nullptr);
}

// ---- The command bridge.

TEST_F(PorticoDelegateTest, PorticoNavigationDrainsAndIsRefused) {
  launchAndLoad();
  batches.push_back(queueOf({call("com.portico.echo", "echo", R"(["cb1",2])", R"({"a":1})")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb1" 2 opts=1)"}));
  EXPECT_EQ(webView->evaluatedScripts(),
            (std::vector<std::string>{"Portico.commandQueueFlushing = true", kReadQueueScript,
                                      kReadQueueScript, "Portico.commandQueueFlushing = false"}));
  // Only the queue's answer is read: the flags are not waited for.
  EXPECT_EQ(webView->scriptsNotWaitedFor(),
            (std::vector<std::string>{"Portico.commandQueueFlushing = true",
                                      "Portico.commandQueueFlushing = false"}));
}

TEST_F(PorticoDelegateTest, UnmappedCallIsSkippedAndTheOthersRun) {
  launchAndLoad();
  batches.push_back(queueOf({call("com.portico.echo", "echo", R"(["cb1"])"),
                             call("com.nowhere.service", "echo", R"(["cb2"])"),
                             call("com.portico.echo", "echo", R"(["cb3"])")}));
  delegate->flushCommandQueue();
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb1")", R"(Echo.echo "cb3")"}));
  EXPECT_TRUE(logged(
      "ERROR: Plugin 'com.nowhere.service' not found, or is not a PTPlugin. Check your plugin "
      "mapping in Portico.plist."));
}

TEST_F(PorticoDelegateTest, ServicesMatchIgnoringCaseAndClassesAreMadeOnce) {
  launchAndLoad();
  batches.push_back(queueOf({call("COM.Portico.Echo", "echo", R"(["a"])"),
                             call("com.portico.echo", "echo", R"(["b"])"),
                             call("com.portico.ECHO2", "echo", R"(["c"])")}));
  delegate->flushCommandQueue();
  EXPECT_EQ(record.calls.size(), 3u);
  EXPECT_EQ(record.instances["Echo"], 1);
  EXPECT_EQ(delegate->pluginObjects().size(), 1u);
  EXPECT_EQ(delegate->getCommandInstance("Com.Portico.Echo2"),
            delegate->getCommandInstance("com.portico.echo"));
  // A plug-in reaches the container only through its context.
  const PluginContext& context = delegate->getCommandInstance("com.portico.echo")->context();
  EXPECT_EQ(context.host.lock().get(), static_cast<PluginHost*>(delegate.get()));
  EXPECT_EQ(context.containerResources, delegate->resources());
  EXPECT_EQ(context.containerResources->settings(), delegate->settings());
  EXPECT_EQ(context.replySlots.lock(), delegate->replySlots());
}

TEST_F(PorticoDelegateTest, NoPlugInIsMadeBeforeTheWebViewItWritesTo) {
  writeSettings(settings());
  installPlatform();
  delegate = std::make_shared<PorticoDelegate>(registry);
  // Work that runs while the web view is being made (a device token, say) asks for a plug-in.
  std::shared_ptr<PTPlugin> duringLaunch;
  platform::WebViewFactory makeView = platform().webViewFactory;
  platform().webViewFactory = [&]() -> std::shared_ptr<platform::WebView> {
    duringLaunch = delegate->getCommandInstance("com.portico.echo");
    return makeView();
  };
  ASSERT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(nullptr));
  EXPECT_EQ(duringLaunch, nullptr);
  EXPECT_EQ(record.instances["Echo"], 0);
  // Asked for again once launched, it is made with the web view.
  std::shared_ptr<PTPlugin> echo = delegate->getCommandInstance("com.portico.echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->webView(), webViews.front());
}

TEST_F(PorticoDelegateTest, MakingAPlugInWithoutItsWebViewIsAProgrammingError) {
  launchAndLoad();
  delegate->setWebView(nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(delegate->getCommandInstance("com.portico.echo"),
                     "a plug-in is made before the web view it writes to");
}

TEST_F(PorticoDelegateTest, PerClassSettingsArePassedWhenPresent) {
  launchAndLoad();
  ASSERT_NE(delegate->getCommandInstance("com.portico.configured"), nullptr);
  ASSERT_NE(delegate->getCommandInstance("com.portico.echo"), nullptr);
  ASSERT_NE(record.settings["Configured"], nullptr);
  EXPECT_EQ(record.settings["Configured"]->get("key"), Value("value"));
  EXPECT_EQ(delegate->getCommandInstance("com.portico.configured")->settings()->get("key"),
            Value("value"));
  EXPECT_EQ(record.settings["Echo"], nullptr);
}

TEST_F(PorticoDelegateTest, UnknownClassesAndActionsAreLogged) {
  launchAndLoad();
  batches.push_back(queueOf({call("com.portico.missing", "echo", R"(["cb1"])"),
                             call("com.portico.echo", "nope", R"(["cb2"])"),
                             call("com.portico.echo", "boom", R"(["cb3"])"),
                             call("com.portico.echo", "echo", R"(["cb4"])")}));
  delegate->flushCommandQueue();
  EXPECT_TRUE(logged("PTPlugin class Missing (pluginName: com.portico.missing) does not exist."));
  EXPECT_TRUE(logged("ERROR: Method 'nope:withDict:' not defined in Plugin 'com.portico.echo'"));
  EXPECT_TRUE(logged(
      "ERROR: Plugin 'com.portico.echo' action 'boom' raised NSRangeException: index 3 beyond "
      "bounds"));
  // The exception stopped only its own call.
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb4")"}));
}

// A plug-in that fails with a C++ library exception stops only its own call: the drain goes on,
// the page is told the drain is over, and the next signal is drained again.
TEST_F(PorticoDelegateTest, APluginFaultDoesNotStopTheBridge) {
  launchAndLoad();
  batches.push_back(queueOf({call("com.portico.echo", "fault", R"(["cb1"])"),
                             call("com.portico.echo", "echo", R"(["cb2"])")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb2")"}));
  EXPECT_EQ(webView->evaluatedScripts().back(), "Portico.commandQueueFlushing = false");
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& line) {
    return line.starts_with("ERROR: Plugin 'com.portico.echo' action 'fault' failed: ");
  }));
  batches.push_back(queueOf({call("com.portico.echo", "echo", R"(["next"])")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb2")", R"(Echo.echo "next")"}));
}

TEST_F(PorticoDelegateTest, MalformedRecordsAreSkippedAndTheDrainGoesOn) {
  launchAndLoad();
  batches.push_back(queueOf(
      {R"({"className":5,"methodName":"echo"})", call("com.portico.echo", "echo", R"("notalist")"),
       call("com.portico.echo", "echo", R"(["cb1"])", "[1]"), "not json at all",
       R"({"methodName":"echo"})", call("com.portico.echo", "echo", R"(["cb2",1])")}));
  batches.push_back(R"([null, "{\"className\":\"com.portico.echo\",\"methodName\":\"echo\",)"
                    R"(\"arguments\":[\"cb3\"]}"])");
  delegate->flushCommandQueue();
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb2" 1)", R"(Echo.echo "cb3")"}));
  EXPECT_TRUE(logged("ERROR: Skipping a malformed queued command: \"className\" is not a text."));
  EXPECT_TRUE(logged("ERROR: Skipping a malformed queued command: \"arguments\" is not an array."));
  EXPECT_TRUE(logged("ERROR: Skipping a malformed queued command: \"options\" is not an object."));
  EXPECT_TRUE(logged("ERROR: Skipping a queued command that is not a JSON text."));
}

// A page that refills its queue forever gets one slice of calls per loop turn; other work runs
// between slices, and the flag stays set until the page stops.
TEST_F(PorticoDelegateTest, AnEndlessQueueIsDrainedInSlicesBetweenOtherWork) {
  launchAndLoad();
  bool endless = true;
  webView->onScript(kReadQueueScript, [&] {
    return endless ? queueOf({call("com.portico.echo", "echo", R"(["cb"])"), "{}"})
                   : std::string("[]");
  });
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  // One slice: at most 1,000 entries (calls and records that name nothing alike).
  EXPECT_EQ(record.calls.size(), 500u);
  size_t seenByOtherWork = 0;
  loop().post([&] { seenByOtherWork = record.calls.size(); });
  // A second signal while the drain runs is left to it.
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_EQ(record.calls.size(), 500u);
  ASSERT_TRUE(portico::testing::spinUntil(loop(), [&] { return record.calls.size() >= 5000; }));
  EXPECT_EQ(seenByOtherWork, 1000u);  // ran right after the second slice
  EXPECT_EQ(webView->evaluatedScripts().front(), "Portico.commandQueueFlushing = true");
  EXPECT_EQ(std::count(webView->evaluatedScripts().begin(), webView->evaluatedScripts().end(),
                       "Portico.commandQueueFlushing = false"),
            0);
  endless = false;
  loop().runUntilIdle();
  EXPECT_EQ(webView->evaluatedScripts().back(), "Portico.commandQueueFlushing = false");
  EXPECT_EQ(std::count(webView->evaluatedScripts().begin(), webView->evaluatedScripts().end(),
                       "Portico.commandQueueFlushing = true"),
            1);
}

TEST_F(PorticoDelegateTest, AQueueThatDoesNotDecodeIsLoggedWithTheReason) {
  launchAndLoad();
  batches.push_back("[\"{\\\"className\\\":\"]");  // the record text is cut off
  batches.push_back("{\"not\":\"an array\"}");
  delegate->flushCommandQueue();
  delegate->flushCommandQueue();
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_TRUE(logLines[0].starts_with("ERROR: Skipping a queued command that does not decode: "))
      << logLines[0];
  EXPECT_EQ(logLines[1], "ERROR: The command queue is not an array.");
}

TEST_F(PorticoDelegateTest, APostedQueueRunsWithTheFlagSetAndNothingReadBack) {
  launchAndLoad();
  // The handler whose answers the bridge evaluates, and the one that answers with its scripts.
  for (const char* handler : {"portico", "porticoAnswering"}) {
    SCOPED_TRACE(handler);
    EXPECT_EQ(webView->messageHandlers().count(handler), 1u);
    record.calls.clear();
    webView->clearEvaluatedScripts();
    ASSERT_TRUE(webView->postScriptMessage(
        handler, queueOf({call("com.portico.echo", "echo", R"(["cb1",1])"),
                          call("com.portico.echo", "echo", R"(["cb2",2])")})));
    EXPECT_EQ(record.calls,
              (std::vector<std::string>{R"(Echo.echo "cb1" 1)", R"(Echo.echo "cb2" 2)"}));
    EXPECT_EQ(webView->evaluatedScripts(),
              (std::vector<std::string>{"Portico.commandQueueFlushing = true",
                                        "Portico.commandQueueFlushing = false"}));
    EXPECT_EQ(webView->scriptsNotWaitedFor(), webView->evaluatedScripts());
  }
  // Another handler's messages are not the bridge's.
  EXPECT_FALSE(webView->postScriptMessage("other", queueOf({call("com.portico.echo", "echo")})));
  EXPECT_EQ(record.calls.size(), 2u);
}

// Only a document nobody on the way can have written may call, whichever way its calls come: the
// bundle's files, https and loopback pages, each inside documents that may call too. None of a
// refused document's calls runs, each fails at once in that document with the error of a frame
// without a bridge, it keeps none of them, and one line names it however many calls it makes.
// Every other document calls as before.
TEST_F(PorticoDelegateTest, OnlyDocumentsNobodyOnTheWayCanRewriteCallThePlugIns) {
  launchAndLoad();
  const uint64_t pageDocument = webView->pageDocument();
  const std::string page = webView->documents().front().url;
  const std::string bundleFile = "file://" + (bundleDir() / "www" / "index.html").string();
  const std::string outside = "file://" + (temp.path() / "outside.html").string();
  writeText("../outside.html", "<html></html>");
  // Documents that hold frames of their own: one refused, one admitted.
  const uint64_t outsideHolder = webView->commitFrameDocument(pageDocument, outside, "file://");
  const uint64_t cleartextHolder = webView->commitFrameDocument(
      pageDocument, "http://www.site.test/holder", "http://www.site.test");
  const uint64_t bundleHolder =
      webView->commitFrameDocument(pageDocument, bundleFile + "?holder", "file://");
  const std::string insideRefused = ": a frame inside a page or frame without a bridge has none";
  const std::string noBridge =
      R"(setTimeout(function() { Portico.callbackError('cb1',{"status":9,"message":)"
      R"("Portico: this frame has no bridge","keepCallback":false});; }, 0);)";
  const std::string refused = "Refusing the calls of ";
  struct Case {
    const char* name;
    uint64_t poster;
    std::string refusal;  // empty: it calls
  };
  const std::vector<Case> cases = {
      {"the page", pageDocument, ""},
      {"a frame of the bundle",
       webView->commitFrameDocument(pageDocument, bundleFile + "?frame=1", "file://"), ""},
      {"a frame of this machine over http",
       webView->commitFrameDocument(pageDocument, "http://127.0.0.1:8080/a",
                                    "http://127.0.0.1:8080"),
       ""},
      {"a frame of another host over https",
       webView->commitFrameDocument(pageDocument, "https://other.test/a", "https://other.test"),
       ""},
      {"a frame the page wrote",
       webView->commitFrameDocument(pageDocument, "about:srcdoc", "file://"), ""},
      {"a frame of an allowed host over http",
       webView->commitFrameDocument(pageDocument, "http://www.site.test/a?token=1#k",
                                    "http://www.site.test"),
       refused + "http://www.site.test/a: a page sent without TLS, which anyone on the network "
                 "path can rewrite, has no bridge"},
      {"a frame of a file outside the bundle",
       webView->commitFrameDocument(pageDocument, outside, "file://"),
       refused + outside + ": a file outside the application's bundle has no bridge"},
      {"a frame whose origin is not known", webView->commitFrameDocument(pageDocument, "", ""),
       refused + "a document: a document whose origin is not known has no bridge"},
      {"a bundle page inside a file outside the bundle",
       webView->commitFrameDocument(outsideHolder, bundleFile + "?framed", "file://"),
       refused + bundleFile + insideRefused},
      {"an https page inside an http page of an allowed host",
       webView->commitFrameDocument(cleartextHolder, "https://www.site.test/f",
                                    "https://www.site.test"),
       refused + "https://www.site.test/f" + insideRefused},
      {"an https page inside a frame of the bundle",
       webView->commitFrameDocument(bundleHolder, "https://www.site.test/f",
                                    "https://www.site.test"),
       ""},
      {"a sandboxed frame",
       webView->commitFrameDocument(pageDocument, "http://127.0.0.1:8080/fx.html?q=1",
                                    platform::kOpaqueOrigin),
       refused + "http://127.0.0.1:8080/fx.html: a document of an opaque origin has no bridge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.calls.clear();
    logLines.clear();
    webView->clearEvaluatedScripts();
    for (const char* handler : {"portico", "porticoAnswering"}) {
      ASSERT_TRUE(webView->postScriptMessage(
          handler, queueOf({call("com.portico.echo", "echo", R"(["cb1"])")}), c.poster));
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(record.calls, (std::vector<std::string>(2, R"(Echo.echo "cb1")")));
      EXPECT_TRUE(logLines.empty());
    } else {
      EXPECT_TRUE(record.calls.empty());
      EXPECT_EQ(webView->scriptsOfDocument(c.poster), (std::vector<std::string>(2, noBridge)));
      EXPECT_EQ(logLines, (std::vector<std::string>{c.refusal}));
    }
  }

  // A page served with a sandboxing policy: its drain reads its calls and fails each in it.
  ASSERT_TRUE(webView->navigate(page, NavigationType::LinkClicked));
  webView->setPageOrigin(platform::kOpaqueOrigin);
  webView->finishLoad();
  logLines.clear();
  webView->clearEvaluatedScripts();
  batches.push_back(queueOf({call("com.portico.echo", "echo", R"(["cb1"])")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_TRUE(record.calls.empty());
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(webView->scriptsNotWaitedFor(),
            (std::vector<std::string>{"Portico.commandQueueFlushing = true", noBridge,
                                      "Portico.commandQueueFlushing = false"}));
  EXPECT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(
      logged("Refusing the calls of " + page + ": a document of an opaque origin has no bridge"));
  // The next page is the application's own again.
  ASSERT_TRUE(webView->navigate("file://" + (bundleDir() / "www/index.html").string(),
                                NavigationType::LinkClicked));
  webView->finishLoad();
  batches.push_back(queueOf({call("com.portico.echo", "echo", R"(["cb2"])")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_EQ(record.calls, (std::vector<std::string>{R"(Echo.echo "cb2")"}));
}

// The bundle's "AllowPluginsOnCleartextPages" opens the plug-ins to http pages of the hosts it
// allows, and only to those, and the start says once that anyone on the network path may use
// them. Without the key, or with it false, such a page is refused.
TEST_F(PorticoDelegateTest, TheCleartextOptInAdmitsHttpPagesOfAllowedHostsOnly) {
  const std::string warning =
      "WARNING: AllowPluginsOnCleartextPages is on: the plug-ins are open to anyone on the "
      "network path, who can rewrite the http pages of the allowed hosts.";
  struct Case {
    const char* name;
    std::optional<bool> key;
    bool allowedHostCalls;
  };
  const Case cases[] = {
      {"no key", std::nullopt, false},
      {"the key false", false, false},
      {"the key true", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webViews.clear();
    logLines.clear();
    if (c.key) {
      writeSettings(settings({{"AllowPluginsOnCleartextPages", Value(*c.key)}}));
    } else {
      writeSettings(settings());
    }
    ASSERT_TRUE(launch());
    EXPECT_EQ(logged(warning), c.allowedHostCalls);
    webView->finishLoad();
    const uint64_t pageDocument = webView->pageDocument();
    const uint64_t allowed = webView->commitFrameDocument(pageDocument, "http://www.site.test/a",
                                                          "http://www.site.test");
    const uint64_t other =
        webView->commitFrameDocument(pageDocument, "http://other.test/a", "http://other.test");
    record.calls.clear();
    for (uint64_t poster : {allowed, other}) {
      ASSERT_TRUE(webView->postScriptMessage(
          "portico", queueOf({call("com.portico.echo", "echo", R"(["cb1"])")}), poster));
    }
    EXPECT_EQ(record.calls, c.allowedHostCalls ? std::vector<std::string>{R"(Echo.echo "cb1")"}
                                               : std::vector<std::string>{});
  }
}

TEST_F(PorticoDelegateTest, AQueuePostedDuringADrainIsRunByIt) {
  launchAndLoad();
  bool posted = false;
  record.onRequeue = [&] {
    // The page posts a queue while the drain runs (a navigation drain, here).
    posted = webView->postScriptMessage(
        "portico", queueOf({call("com.portico.echo", "echo", R"(["posted"])")}));
  };
  batches.push_back(queueOf({call("com.portico.echo", "requeue", R"(["cb"])")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_TRUE(posted);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"Echo.requeue", R"(Echo.echo "posted")"}));
  const auto& scripts = webView->evaluatedScripts();
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "Portico.commandQueueFlushing = true"), 1);
  EXPECT_EQ(scripts.back(), "Portico.commandQueueFlushing = false");
}

TEST_F(PorticoDelegateTest, CallsQueuedDuringADrainAreDrainedByIt) {
  launchAndLoad();
  std::vector<std::string> flushingSeen;
  record.onRequeue = [&] {
    // The action answers the page, which queues another call and signals again.
    const auto& scripts = webView->evaluatedScripts();
    flushingSeen.push_back(scripts.front());
    batches.push_back(queueOf({call("com.portico.echo", "echo", R"(["again"])")}));
    EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::Other));
  };
  batches.push_back(queueOf({call("com.portico.echo", "requeue", R"(["cb"])")}));
  EXPECT_FALSE(webView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_EQ(record.calls, (std::vector<std::string>{"Echo.requeue", R"(Echo.echo "again")"}));
  EXPECT_EQ(flushingSeen, (std::vector<std::string>{"Portico.commandQueueFlushing = true"}));
  // Flushing was set once around the whole drain, never cleared in between.
  const auto& scripts = webView->evaluatedScripts();
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "Portico.commandQueueFlushing = true"), 1);
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "Portico.commandQueueFlushing = false"), 1);
  EXPECT_EQ(scripts.back(), "Portico.commandQueueFlushing = false");
}

TEST_F(PorticoDelegateTest, ArgumentCountErrorReachesTheCallsCallbackId) {
  launchAndLoad();
  std::shared_ptr<PTPlugin> plugin = delegate->getCommandInstance("com.portico.echo");
  webView->clearEvaluatedScripts();
  EXPECT_FALSE(plugin->verifyArguments(*base::makeArray({"Echo7"}).asArray(), 3, "Echo7", __FILE__,
                                       __func__));
  EXPECT_EQ(
      webView->evaluatedScripts(),
      (std::vector<std::string>{
          R"(Portico.callbackError('Echo7',{"status":9,"message":"Incorrect no. of arguments for plugin: was 1, expected 3","keepCallback":false});)"}));
}

TEST_F(PorticoDelegateTest, ResourceHelpers) {
  writeSettings(settings({{"indexurl", "pages/x.html"},
                          {"UseRPush", true},
                          {"PushFunctionName", base::makeDictionary({{"Normal", "onPush"}})}}));
  writeText("www/pages/x.html", "x");
  writeText("VERSION", "2.3.4\nsecond line\n");
  installPlatform();
  const ContainerResources resources(platform());
  EXPECT_EQ(ContainerResources::wwwFolderName(), "www");
  EXPECT_EQ(resources.startPage(), "pages/x.html");
  EXPECT_EQ(resources.pathForResource("pages/x.html"), bundleDir() / "www/pages/x.html");
  EXPECT_FALSE(resources.pathForResource("pages/none.html").has_value());
  EXPECT_FALSE(resources.pathForResource("../Portico.plist").has_value());
  EXPECT_EQ(resources.porticoVersion(), "2.3.4");
  EXPECT_TRUE(resources.isLogOutput());
  EXPECT_TRUE(resources.isUsingRPush());
  EXPECT_EQ(resources.getPushFunction("Normal"), "onPush");
  EXPECT_EQ(resources.getPushFunction("Close"), "");
  EXPECT_EQ(resources.applicationDocumentsDirectory(), home() / "Documents");
  base::DictionaryRef plist = resources.getBundlePlist("Portico");
  ASSERT_NE(plist, nullptr);
  EXPECT_TRUE(plist->isMutable());
  EXPECT_EQ(resources.getBundlePlist("Nothing"), nullptr);

  // A FIFO planted as the version file is no version, and is never waited on.
  std::filesystem::remove(bundleDir() / "VERSION");
  portico::testing::PlantedFifo fifo(bundleDir() / "VERSION");
  ASSERT_TRUE(fifo.made());
  EXPECT_EQ(ContainerResources(platform()).porticoVersion(), std::nullopt);
  EXPECT_FALSE(fifo.waited());
}

}  // namespace
}  // namespace portico::container
