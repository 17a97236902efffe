// The application's delegate on the real engine: pages calling plug-ins through the bridge, the
// host allow-list for everything a page requests, and the inline error page.

#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "container/JavaScriptString.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "http/WireHTTPContext.h"
#include "platform/Platform.h"
#include "platform/device/Accelerometer.h"
#include "platform/device/Battery.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/ExternalURLOpener.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "plugins/utility/HttpTransferManager.h"
#include "sdk/account/OpAccount.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/services/mall/LoopbackMallServer.h"
#include "tests/support/HeldAnswer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackOperatorPlatform.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

// A plug-in for tests: "echo" answers its first argument back as a success. With a third
// argument "flag" it first reads, as the page sees it, whether a drain is running. "mark" writes
// the page a script that logs the first argument, answers, and writes two more such scripts
// from outside the drain: one on the loop's next turn and one from a timer; `marks` keeps what
// was written, in order.
class EchoPlugin : public container::PTPlugin {
 public:
  explicit EchoPlugin(const container::PluginContext& context) : PTPlugin(context) {
    registerAction("mark", [this](base::Array& arguments, base::Dictionary&) {
      std::string callbackId(*arguments.at(0).asString());
      std::string n = std::to_string(arguments.at(1).asInt64().value_or(-1));
      mark("call " + n);
      success(
          container::PluginResult::resultWithStatus(container::CommandStatus::OK, arguments.at(1)),
          callbackId);
      this->context().mainRunLoop().post([this, n, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) mark("next turn " + n);
      });
      timers_.push_back(this->context().mainRunLoop().postDelayed(
          std::chrono::milliseconds(1), [this, n] { mark("timer " + n); }));
    });
    registerAction("echo", [this](base::Array& arguments, base::Dictionary&) {
      std::string callbackId(*arguments.at(0).asString());
      ++calls;
      if (arguments.count() > 2 && arguments.at(2) == base::Value("flag")) {
        flagsSeen.push_back(webView()->stringByEvaluatingJavaScriptFromString(
            "String(Portico.commandQueueFlushing)"));
      }
      success(container::PluginResult::resultWithStatus(
                  container::CommandStatus::OK,
                  arguments.count() > 1 ? arguments.at(1) : base::Value()),
              callbackId);
    });
  }
  int calls = 0;
  std::vector<std::string> flagsSeen;
  std::vector<std::string> marks;

 private:
  void mark(const std::string& text) {
    marks.push_back(text);
    writeJavascript("marks.push('" + text + "')");
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::unique_ptr<platform::Timer>> timers_;
};

// The desktop's opener as a test sees it: the URLs handed to it, in order.
struct RecordingOpener : platform::ExternalURLOpener {
  explicit RecordingOpener(std::vector<std::string>* opened) : opened(opened) {}
  base::Status openExternal(const std::string& url) override {
    opened->push_back(url);
    return {};
  }
  std::vector<std::string>* opened;
};

using testing::HeldAnswer;

// The settings of an application whose start page is `startPage` on the loopback server at
// 127.0.0.1 and whose pages use the HTTP-utility plug-in; the server's pages open in the view, the
// start page loaded again included.
std::string serverPagesWithTransfers(const std::string& startPage) {
  return "<key>Plugins</key><dict>"
         "<key>com.portico.httptransfer</key><string>HttpTransferManager</string></dict>"
         "<key>indexurl</key><string>" +
         startPage +
         "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>"
         "<key>OpenAllWhitelistURLsInWebView</key><true/>";
}

class ApplicationTest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    shell_.reset();
    if (delegate_) platform().webViewFactory = nullptr;
    delegate_.reset();
    E2EFixture::TearDown();
  }

  // Launches the application on the bundle written before and shows its window; the mall and SOAP
  // plug-ins run in the engine context `engine` (none without it).
  void launch(std::shared_ptr<http::WireHTTPContext> engine = nullptr) {
    container::PluginRegistry registry = AppDelegate::pluginRegistry(std::move(engine));
    registry.registerClass("EchoPlugin", [this](const container::PluginContext& context) {
      auto plugin = std::make_shared<EchoPlugin>(context);
      echo_ = plugin;
      return plugin;
    });
    show(std::make_shared<AppDelegate>(std::move(registry)));
  }

  // Launches `delegate` on the bundle written before and shows its window.
  void show(std::shared_ptr<AppDelegate> delegate) {
    delegate_ = std::move(delegate);
    platform().webViewFactory = webViewFactoryFor(delegate_);
    ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, "e2e", shell_));
  }

  void waitForFirstPage() {
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the start page");
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
  std::weak_ptr<EchoPlugin> echo_;
};

constexpr const char* kEchoPlugins =
    "<key>Plugins</key><dict><key>com.portico.echo</key><string>EchoPlugin</string></dict>\n";

TEST_F(ApplicationTest, APageCallsAPlugInAndGetsItsAnswerThroughTheBridge) {
  writeBundle(std::string(kEchoPlugins) + "<key>ExternalHosts</key><array/>",
              R"(<html><head><script src="portico.js"></script></head><body>
<p id="out">waiting</p>
<script>
  Portico.exec('COM.Portico.Echo', 'echo', ['hello \u4e16\u754c "bridge"'], {},
    function (message) { document.getElementById('out').textContent = 'success: ' + message; },
    function (error) { document.getElementById('out').textContent = 'error: ' + error; });
</script></body></html>)");
  launch();
  evaluateUntil(*delegate_->webView(), "document.getElementById('out').textContent",
                "success: hello \xe4\xb8\x96\xe7\x95\x8c \"bridge\"");
  ASSERT_FALSE(echo_.expired());
  EXPECT_EQ(echo_.lock()->calls, 1);
  // The drain ends, and the page is told so (on a busy machine the drain's end may come a loop
  // turn after the answer).
  evaluateUntil(*delegate_->webView(), "String(Portico.commandQueueFlushing)", "false");
}

TEST_F(ApplicationTest, CallsQueuedTogetherAreDrainedByOneSignal) {
  writeBundle(std::string(kEchoPlugins) + "<key>ExternalHosts</key><array/>",
              R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.answers = [];
  for (var i = 0; i < 50; i++) {
    Portico.exec('com.portico.echo', 'echo', [i], {}, function (n) { answers.push(n); });
  }
</script></body></html>)");
  launch();
  evaluateUntil(*delegate_->webView(), "answers.length", "50");
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString(
                "answers.join(',') === Array.from({length: 50}, (_, i) => i).join(',')"),
            "true");
  EXPECT_EQ(echo_.lock()->calls, 50);
}

TEST_F(ApplicationTest, ABurstOfAThousandCallsIsAnsweredOnceEachInOrder) {
  writeBundle(std::string(kEchoPlugins) + "<key>ExternalHosts</key><array/>",
              R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.answers = [];
  for (var i = 0; i < 1000; i++) {
    Portico.exec('com.portico.echo', 'echo', i % 100 == 0 ? [i, 'flag'] : [i], {}, function (n) {
      answers.push(n);
    });
  }
</script></body></html>)");
  launch();
  evaluateUntil(*delegate_->webView(), "String(answers.length >= 1000)", "true");
  platform::WebView& webView = *delegate_->webView();
  EXPECT_EQ(webView.stringByEvaluatingJavaScriptFromString("String(answers.length)"), "1000");
  EXPECT_EQ(webView.stringByEvaluatingJavaScriptFromString(
                "String(answers.every(function (n, i) { return n === i; }))"),
            "true");
  // The drain ends, and the page is told so a loop turn after the last answer at the latest.
  evaluateUntil(webView, "String(Portico.commandQueueFlushing)", "false");
  EXPECT_EQ(echo_.lock()->calls, 1000);
  // During the drain the page saw the flag set, although setting it was not waited for.
  EXPECT_EQ(echo_.lock()->flagsSeen, std::vector<std::string>(10, "true"));
}

// Scripts written to the page inside a drain (an answer) and outside one (on a later turn, from a
// timer) reach it once each, in the order they were written.
TEST_F(ApplicationTest, ScriptsWrittenInAndOutsideDrainsReachThePageOnceInOrder) {
  writeBundle(std::string(kEchoPlugins) + "<key>ExternalHosts</key><array/>",
              R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.marks = [];
  window.answered = 0;
  function call(n) {
    Portico.exec('com.portico.echo', 'mark', [n], {}, function () {
      answered++;
      if (n < 199) call(n + 1);
    });
  }
  call(0);
</script></body></html>)");
  launch();
  evaluateUntil(*delegate_->webView(), "String(answered)", "200");
  EchoPlugin& plugin = *echo_.lock();
  spinUntil([&] { return plugin.marks.size() == 600; }, "the last timer");
  std::string written;
  for (const std::string& mark : plugin.marks) written += (written.empty() ? "" : ",") + mark;
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString("marks.join()"), written);
}

// A page whose content security policy forbids it to evaluate text cannot run the scripts that
// come with the container's answers; its calls are answered all the same.
TEST_F(ApplicationTest, APageThatMayNotEvaluateTextIsAnsweredAllTheSame) {
  writeBundle(std::string(kEchoPlugins) + "<key>ExternalHosts</key><array/>",
              R"(<html><head>
<meta http-equiv="Content-Security-Policy" content="script-src * 'unsafe-inline'">
<script src="portico.js"></script></head><body>
<script>
  window.answers = [];
  function call(n) {
    Portico.exec('com.portico.echo', 'echo', [n], {}, function (m) {
      answers.push(m);
      if (n < 9) call(n + 1);
    });
  }
  call(0);
</script></body></html>)");
  launch();
  evaluateUntil(*delegate_->webView(), "answers.join()", "0,1,2,3,4,5,6,7,8,9");
}

// Only 127.0.0.1 is whitelisted: a second server reached as "localhost" must see nothing, be it
// an image, a fetch, a frame, user information in front of the host, or a redirect from the
// allowed server.
TEST_F(ApplicationTest, APageReachesOnlyWhitelistedHosts) {
  testing::LoopbackHttpServer allowed;
  testing::LoopbackHttpServer refused;
  std::string a = "http://127.0.0.1:" + std::to_string(allowed.port());
  std::string b = "http://localhost:" + std::to_string(refused.port());
  auto withCors = [](testing::ScriptedResponse response) {
    response.headers.push_back({"Access-Control-Allow-Origin", "*"});
    return response;
  };
  const std::string image =
      "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' "
      "height='4'/></svg>";
  allowed.route("/a.png", withCors(testing::ScriptedResponse::ok(image, "image/svg+xml")));
  allowed.route("/fetch", withCors(testing::ScriptedResponse::ok("fetched")));
  allowed.route("/redirect", testing::ScriptedResponse::redirect(302, b + "/redirected.png"));
  refused.setHandler([&](const testing::RecordedRequest&) {
    return withCors(testing::ScriptedResponse::ok("should not be here"));
  });

  writeBundle(std::string(kEchoPlugins) +
                  "<key>ExternalHosts</key><array>"
                  "<string>127.0.0.1</string></array>",
              R"(<html><body>
<iframe src=")" + b +
                  R"(/frame"></iframe>
<script>
  var pending = 0, results = {};
  function settle(name, outcome) { results[name] = outcome; if (--pending === 0) document.title = 'done'; }
  function image(name, url) {
    pending++;
    var img = new Image();
    img.onload = function () { settle(name, 'loaded'); };
    img.onerror = function () { settle(name, 'failed'); };
    img.src = url;
  }
  function get(name, url) {
    pending++;
    fetch(url).then(function (r) { return r.text(); })
      .then(function () { settle(name, 'loaded'); }, function () { settle(name, 'failed'); });
  }
  image('a.png', ')" +
                  a + R"(/a.png');
  get('a.fetch', ')" +
                  a + R"(/fetch');
  image('a.redirect', ')" +
                  a + R"(/redirect');
  image('b.png', ')" +
                  b + R"(/b.png');
  image('b.mixedcase', 'HTTP://LocalHost:)" +
                  std::to_string(refused.port()) + R"(/c.png');
  image('b.userinfo', 'http://127.0.0.1:)" +
                  std::to_string(allowed.port()) + R"(@localhost:)" +
                  std::to_string(refused.port()) + R"(/d.png');
  get('b.fetch', ')" +
                  b + R"(/fetch');
  var xhr = new XMLHttpRequest();
  pending++;
  xhr.onloadend = function () { settle('b.xhr', xhr.status === 200 ? 'loaded' : 'failed'); };
  xhr.open('GET', ')" +
                  b + R"(/xhr');
  xhr.send();
</script></body></html>)");
  launch();
  evaluateUntil(*delegate_->webView(), "document.title", "done");
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString(
                "Object.keys(results).sort().map(k => k + '=' + results[k]).join(' ')"),
            "a.fetch=loaded a.png=loaded a.redirect=failed b.fetch=loaded b.mixedcase=failed "
            "b.png=failed b.userinfo=failed b.xhr=failed");
  // The refused fetch was answered in place, with the whitelist's 401.
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString(
                "(async () => { const r = await fetch('" + b + "/again'); " +
                "document.title = r.status + ' ' + (await r.text()); })(); 0"),
            "0");
  evaluateUntil(*delegate_->webView(), "document.title",
                "401 ERROR whitelist rejection: url='" + b + "/again'");
  std::vector<std::string> paths;
  for (const testing::RecordedRequest& request : allowed.requests())
    paths.push_back(request.path());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a.png", "/fetch", "/redirect"}));
  EXPECT_EQ(refused.requestCount(), 0u);
  EXPECT_EQ(refused.acceptedConnections(), 0);
}

// A page may ask for as many different refused addresses as it likes, directly and through
// redirects: each is still answered with the whitelist's 401, and the rejection lines they write
// stay bounded.
TEST_F(ApplicationTest, AFloodOfRefusedAddressesWritesBoundedLogLines) {
  testing::LoopbackHttpServer allowed;
  testing::LoopbackHttpServer refused;
  const std::string a = "http://127.0.0.1:" + std::to_string(allowed.port());
  const std::string b = "http://localhost:" + std::to_string(refused.port());
  // "/to/<n>" redirects to "<refused host>/redirected/<n>".
  allowed.setHandler([&](const testing::RecordedRequest& request) {
    testing::ScriptedResponse response =
        testing::ScriptedResponse::redirect(302, b + "/redirected/" + request.path().substr(4));
    response.headers.push_back({"Access-Control-Allow-Origin", "*"});
    return response;
  });
  writeBundle(std::string(kEchoPlugins) +
                  "<key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
              R"(<html><body><script>
  function flood(count) {
    var answers = [];
    for (var i = 0; i < count; i++) {
      answers.push(fetch(')" +
                  b + R"(/direct/' + i).then(function (r) { return r.status; }));
      answers.push(fetch(')" +
                  a + R"(/to/' + i).then(function (r) { return r.status; }));
    }
    Promise.all(answers).then(function (all) {
      document.title = all.filter(function (s) { return s === 401; }).length + ' refused';
    }, function () { document.title = 'failed'; });
  }
</script></body></html>)");
  launch();
  waitForFirstPage();
  testing::LogCapture log;
  log.start();
  delegate_->webView()->stringByEvaluatingJavaScriptFromString("flood(100); 0");
  evaluateUntil(*delegate_->webView(), "document.title", "200 refused");
  size_t rejections = 0;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("ERROR whitelist rejection")) ++rejections;
  }
  EXPECT_EQ(rejections, base::kLogRepeatLimit);
  EXPECT_EQ(refused.requestCount(), 0u);
}

// The SDKs' screens are kept inside the container's whitelist as its own page is: the operator
// account's login page, on an allowed host, gets the whitelist's 401 for its request to a refused
// host, which hears nothing.
TEST_F(ApplicationTest, AnSDKLoginPageIsKeptInsideTheWhitelist) {
  constexpr const char* kKey = "1000012345";
  constexpr const char* kSecret = "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e";
  testing::LoopbackOperatorPlatform operatorPlatform(kKey, kSecret);
  testing::LoopbackHttpServer refused;  // reached as "localhost"
  // The refused host would let any page read its answer.
  testing::ScriptedResponse reached = testing::ScriptedResponse::ok("reached");
  reached.headers = {{"Access-Control-Allow-Origin", "*"}};
  refused.setHandler([&](const testing::RecordedRequest&) { return reached; });
  writeBundle(std::string(kEchoPlugins) +
                  "<key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
              "<html><body>start</body></html>");
  launch();
  platform().sdkWebViewFactory =
      sdkWebViewFactoryFor(std::make_shared<std::weak_ptr<container::PorticoDelegate>>(delegate_));
  // The in-app browser's web views stay outside the whitelist.
  platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
    return platform::WebKitGtkWebView::createUnprivileged();
  };

  sdk::account::OpAccountServices services = sdk::account::OpAccountServices::from(platform());
  services.urls.apiURL = operatorPlatform.apiURL();
  services.urls.webURL = operatorPlatform.webURL();
  services.urls.pointsURL = operatorPlatform.pointsURL();
  auto account = sdk::account::OpAccount::create(services, kKey, kSecret, {});
  account->setRootViewController(platform().application->keyWindow()->rootViewController());
  account->authorizeLogin(true);
  std::shared_ptr<sdk::account::OpAccountAuthorizeViewController> page =
      account->authorizeViewController();
  ASSERT_TRUE(page && page->webView());
  ASSERT_TRUE(spinUntil([&] { return page->title() == "统一登录"; }, "the login page"));

  const std::string url = "http://localhost:" + std::to_string(refused.port()) + "/login";
  page->webView()->stringByEvaluatingJavaScriptFromString(
      "fetch('" + url +
      "').then(r => r.text().then(t => { window.answer = r.status + ' ' + t; }),"
      "        () => { window.answer = 'failed'; }); 0");
  std::string answer;
  spinUntil(
      [&] {
        answer = page->webView()->stringByEvaluatingJavaScriptFromString("window.answer || ''");
        return !answer.empty();
      },
      "the answer");
  EXPECT_EQ(answer, "401 ERROR whitelist rejection: url='" + url + "'");
  EXPECT_EQ(refused.acceptedConnections(), 0);
}

// The start page may be a whitelisted address. Its own load decision comes before any document
// of the web view exists, so it loads here instead of going to another application; a script
// navigation to a whitelisted address once that page is up goes to the other application.
TEST_F(ApplicationTest, AWhitelistedStartPageLoadsInTheWebView) {
  testing::LoopbackHttpServer server;
  std::string start = "http://127.0.0.1:" + std::to_string(server.port()) + "/start.html";
  server.route("/start.html", testing::ScriptedResponse::ok(
                                  "<html><body>remote start</body></html>", "text/html"));
  writeBundle(std::string(kEchoPlugins) + "<key>indexurl</key><string>" + start +
                  "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
              "");
  std::vector<std::string> opened;
  auto router = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.e2e");
  router->setExternalOpener(std::make_unique<RecordingOpener>(&opened));
  platform().appRouter = router;
  launch();
  waitForFirstPage();
  EXPECT_EQ(
      delegate_->webView()->stringByEvaluatingJavaScriptFromString("document.body.textContent"),
      "remote start");
  EXPECT_TRUE(opened.empty());
  std::string other = "http://127.0.0.1:" + std::to_string(server.port()) + "/other.html";
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("location.href = '" + other +
                                                                     "'; 0");
  spinUntil([&] { return !opened.empty(); }, "the script navigation handed to the desktop");
  EXPECT_EQ(opened, std::vector<std::string>{other});
  EXPECT_EQ(server.requestCount(), 1u);
  router->setExternalOpener(nullptr);  // `opened` goes with this scope
}

TEST_F(ApplicationTest, AMissingStartPageShowsTheInlineErrorPage) {
  writeBundle(std::string(kEchoPlugins) + "<key>indexurl</key><string>pages/start.html</string>",
              "");
  launch();
  waitForFirstPage();
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString("document.body.innerHTML"),
            " ERROR: Start Page at 'www/pages/start.html' was not found. ");
  EXPECT_FALSE(delegate_->loadFromString());  // cleared by the load decision for the inline page
}

// The utility plug-ins through WebKitGTK: DES hex text under the named provider, the CBC pair
// round trip and a coordinate conversion.
TEST_F(ApplicationTest, APageUsesTheDesAndCommonFunctionsPlugIns) {
  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.des</key><string>DESManager</string>"
      "<key>com.portico.commonfunctions</key><string>CommonFunctions</string></dict>"
      "<key>ExternalHosts</key><array/>",
      R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.results = {};
  var fail = function (e) { results.error = JSON.stringify(e); };
  Portico.exec('com.portico.des', 'encryptDES', [],
    {encryptString: 'hello world', direction: 0, className: 'CurrentDESKey'},
    function (hex) { results.hex = hex; }, fail);
  Portico.exec('com.portico.des', 'AencryptDES', [],
    {encryptString: '\u4f60\u597d DES', encryptKey: 'k3y'},
    function (cipher) {
      Portico.exec('com.portico.des', 'AdecryptDES', [], {decryptString: cipher, decryptKey: 'k3y'},
        function (plain) { results.plain = plain; }, fail);
    }, fail);
  Portico.exec('com.portico.commonfunctions', 'convertLocation', [],
    {longitude: 116.397, latitude: 39.908},
    function (point) { results.point = point.longitude + ',' + point.latitude; }, fail);
</script></body></html>)");
  launch();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "Object.keys(results).sort().join(',')", "hex,plain,point");
  // The provider pair encrypts the text without its spaces ("helloworld").
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("results.hex"),
            "09f67432f00a7cfffb4e0649c56f7fa0");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("results.plain"),
            "\xe4\xbd\xa0\xe5\xa5\xbd DES");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("results.point"), "116.403249,39.909410");
}

// Storage and HTTP transfer through WebKitGTK: a page keeps rows in a database of its Documents
// folder and GETs a body from a loopback server, also one a Chinese server writes in GBK.
TEST_F(ApplicationTest, APageKeepsRowsAndFetchesABody) {
  testing::LoopbackHttpServer server;
  server.route("/greeting", testing::ScriptedResponse::ok("hello from the server"));
  server.route("/gbk", testing::ScriptedResponse::ok("\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7",
                                                     "text/plain; charset=GBK"));
  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.storage</key><string>ZarnStorageManager</string>"
      "<key>com.portico.httptransfer</key><string>HttpTransferManager</string></dict>"
      "<key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
      R"html(<html><head><script src="portico.js"></script></head><body>
<script>
  window.results = {};
  var fail = function (e) { results.error = JSON.stringify(e); };
  var db = {fileName: 'notes'};
  function run(action, options, next) {
    Portico.exec('com.portico.storage', action, [], Object.assign({}, db, options), next, fail);
  }
  run('openDatabase', {}, function () {
    run('executeSqls', {sqls: "CREATE TABLE n (t TEXT);INSERT INTO n VALUES ('a');INSERT INTO n VALUES ('b')"},
      function () {
        run('executeSql', {sql: 'SELECT t FROM n ORDER BY t'}, function (rows) {
          results.rows = JSON.parse(rows).map(function (r) { return r.t; }).join(',');
        });
      });
  });
  function fetchBody(url) {
    Portico.exec('com.portico.httptransfer', 'get', [], {url: url},
      function (body) { results.body = body; }, fail);
  }
</script></body></html>)html");
  launch();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(results.rows)", "a,b");
  page.stringByEvaluatingJavaScriptFromString("fetchBody('" + server.url("/greeting") + "')");
  evaluateUntil(page, "String(results.body)", "hello from the server");
  page.stringByEvaluatingJavaScriptFromString("fetchBody('" + server.url("/gbk") + "')");
  evaluateUntil(page, "String(results.body)",
                "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(results.error)"), "undefined");
  EXPECT_TRUE(std::filesystem::exists(home() / "Documents" / "notes.db"));
}

// The start page is loaded again while its HTTP-utility call waits for a server that answers
// late. The page shown next numbers its calls afresh, so its first call gets the earlier page's id;
// the late call ends with its page and its answer reaches no page, and the new call gets its own.
// The plug-in runs one request at a time here, so a late answer that still came would reach the
// container before the new call's does: without the binding of calls to their page it would be
// taken for the new call's.
TEST_F(ApplicationTest, ALateAnswerForAPageLeftReachesNoPageAndTheNewCallGetsItsOwn) {
  // The start page comes from the server, as the bridge script does: no-store, so that loading
  // it again asks the server again.
  const std::string bridgeScript =
      testing::readFile(testing::sourceDir() / "bundle/www/portico.js");
  const std::string startPage = R"html(<html><head><script src="portico.js"></script></head><body>
<script>
  window.fresh = true;
  window.answers = [];
  function fetchBody(url) {
    return Portico.exec('com.portico.httptransfer', 'get', [], {url: url},
      function (body) { answers.push(body); },
      function (e) { answers.push('error ' + JSON.stringify(e)); });
  }
</script></body></html>)html";
  testing::LoopbackHttpServer server;
  HeldAnswer late;  // the late answer goes once released
  std::atomic<int> calls{0};
  server.setHandler([&](const testing::RecordedRequest& request) {
    testing::ScriptedResponse response = testing::ScriptedResponse::ok("for the page shown");
    if (request.path() == "/index.html") {
      response = testing::ScriptedResponse::ok(startPage, "text/html");
    } else if (request.path() == "/portico.js") {
      response = testing::ScriptedResponse::ok(bridgeScript, "text/javascript");
    } else if (request.path() == "/late") {
      ++calls;
      late.wait(kLimit);
      response = testing::ScriptedResponse::ok("for the page left");
    } else {
      ++calls;
    }
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  });
  writeBundle(serverPagesWithTransfers(server.url("/index.html")), "");
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  auto transfers = std::dynamic_pointer_cast<plugins::HttpTransferManager>(
      delegate_->getCommandInstance("com.portico.httptransfer"));
  ASSERT_TRUE(transfers);
  transfers->opreationQueue().setMaxConcurrentOperationCount(1);

  const std::string firstId =
      page.stringByEvaluatingJavaScriptFromString("fetchBody('" + server.url("/late") + "')");
  ASSERT_TRUE(spinUntil([&] { return calls == 1; }, "the call that waits"));
  (void)page.stringByEvaluatingJavaScriptFromString("window.fresh = false");
  page.loadRequest(
      platform::net::URLRequest(*platform::net::URL::parse(server.url("/index.html"))));
  ASSERT_EQ(evaluateUntil(page, "String(window.fresh)", "true"), "true");

  const std::string secondId =
      page.stringByEvaluatingJavaScriptFromString("fetchBody('" + server.url("/shown") + "')");
  EXPECT_EQ(secondId, firstId);
  // The late call ended with the page that made it; whatever its server answers reaches no page.
  late.release();
  evaluateUntil(page, "String(answers.length)", "1");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("answers.join('|')"), "for the page shown");
  EXPECT_EQ(calls.load(), 2);
}

// The application's views are made without the page extension while it lives: their pages have
// no way to post their calls, and signal them with the "portico:" navigation instead; the
// container reads their queue.
class WithoutPageExtension {
 public:
  WithoutPageExtension() { platform::WebKitGtkWebView::setPageExtensionFolder(empty_.path()); }
  ~WithoutPageExtension() { platform::WebKitGtkWebView::setPageExtensionFolder(std::nullopt); }
  WithoutPageExtension(const WithoutPageExtension&) = delete;
  WithoutPageExtension& operator=(const WithoutPageExtension&) = delete;

 private:
  testing::TempDir empty_;
};
// What a page of such a view answers "undefined" to.
constexpr const char* kHasPostFunction = "typeof window.porticoPostMessage";

// The page queues calls and is then busy (a synchronous request its server holds) when the
// container reads its queue: the read is given up on after the application's wait. It takes
// nothing from the page, which keeps its calls; when the page gets to the read and to the drain's
// end, it finds them still kept and signals again. Every call is answered, once.
TEST_F(ApplicationTest, AQueueReadGivenUpOnLosesNoCall) {
  WithoutPageExtension unextended;
  testing::LoopbackHttpServer server;
  HeldAnswer held;  // the held request is answered once released
  server.setHandler([&](const testing::RecordedRequest&) {
    held.wait(kLimit);
    return testing::ScriptedResponse::ok("done");
  });
  writeBundle(std::string(kEchoPlugins) +
                  "<key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
              R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.answers = [];
  function burst(url) {
    for (var i = 0; i < 3; i++) {
      Portico.exec('com.portico.echo', 'echo', [i], {}, function (n) { answers.push(n); });
    }
    // Busy until the server answers.
    var request = new XMLHttpRequest();
    request.open('GET', url, false);
    try { request.send(); } catch (e) {}
  }
</script></body></html>)");
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  ASSERT_EQ(page.stringByEvaluatingJavaScriptFromString(kHasPostFunction), "undefined");
  page.evaluateJavaScript("burst('" + server.url("/busy") + "')");
  spinUntil([&] { return server.requestCount() == 1; }, "the page busy");
  testing::LogCapture log;
  log.start();
  platform::WebKitGtkWebView::setScriptTimeout(std::chrono::milliseconds(100));
  delegate_->flushCommandQueue();
  platform::WebKitGtkWebView::setScriptTimeout(kScriptWait);
  EXPECT_TRUE(log.contains("a script got no answer from the page"));
  EXPECT_FALSE(delegate_->isBridgeDraining());
  EXPECT_TRUE(echo_.expired()) << "a call ran from a read that got no answer";

  held.release();
  evaluateUntil(page, "answers.slice().sort().join()", "0,1,2");
  // Nothing comes twice: a later call is answered after all three, and alone.
  (void)page.stringByEvaluatingJavaScriptFromString(
      "Portico.exec('com.portico.echo', 'echo', ['last'], {}, function (n) { answers.push(n); })");
  evaluateUntil(page, "String(answers[answers.length - 1])", "last");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(answers.length)"), "4");
  EXPECT_EQ(echo_.lock()->calls, 4);
}

// A page commits while the container waits for the page shown before (a synchronous
// evaluation), and its calls are read in the same turn: the view reports the end of the page
// before it and its commit only after the wait. The new page's calls wait for that report, so the
// old page's end reaches the plug-ins first and ends only the old page's work: the new page's
// request is made and answered.
TEST_F(ApplicationTest, ACommitDuringASynchronousQueueReadRunsTheNewPagesCallsAfterTheOldPagesEnd) {
  WithoutPageExtension unextended;
  const std::string bridgeScript =
      testing::readFile(testing::sourceDir() / "bundle/www/portico.js");
  const std::string head = R"(<html><head><script src="portico.js"></script>)";
  testing::LoopbackHttpServer server;
  HeldAnswer held;  // the next page is answered once released
  server.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/portico.js") {
      return testing::ScriptedResponse::ok(bridgeScript, "text/javascript");
    }
    if (request.path() == "/index.html") {
      return testing::ScriptedResponse::ok(head + "</head><body>first</body></html>", "text/html");
    }
    if (request.path() == "/next.html") {
      held.wait(kLimit);
      return testing::ScriptedResponse::ok(head + R"(
<script>
  window.answers = [];
  Portico.exec('com.portico.httptransfer', 'get', [], {url: location.origin + '/body'},
    function (body) { answers.push(body); },
    function (e) { answers.push('error ' + JSON.stringify(e)); });
  window.queued = true;
</script></head><body>next</body></html>)",
                                           "text/html");
    }
    return testing::ScriptedResponse::ok("the next page's body");
  });
  writeBundle(serverPagesWithTransfers(server.url("/index.html")), "");
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  ASSERT_EQ(page.stringByEvaluatingJavaScriptFromString(kHasPostFunction), "undefined");

  const size_t asked = server.requestCount();
  page.loadRequest(platform::net::URLRequest(*platform::net::URL::parse(server.url("/next.html"))));
  spinUntil([&] { return server.requestCount() > asked; }, "the next page asked for");
  held.release();
  // From here on the main loop does not turn: the view holds what it reports until it does. The
  // page is asked until the next page has committed and queued its call, each evaluation a wait
  // during which the engine goes on.
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (page.stringByEvaluatingJavaScriptFromString("String(window.queued)") != "true") {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the next page did not queue its call";
  }
  delegate_->flushCommandQueue();

  evaluateUntil(page, "answers.join('|')", "the next page's body");
  evaluateUntil(page, "String(Portico.commandQueueFlushing)", "false");
}

// A frame inside the page loads the bridge script too and numbers its calls from 1, as the page
// does: while the page's first HTTP-utility call waits for a server that answers late, the frame's
// first call has the same id. Each answer runs in the frame that made the call, whenever it comes:
// the frame's, after its call's own turn, in the frame; the page's, later, in the page.
TEST_F(ApplicationTest, AFramesCallsAreAnsweredInTheFrameAndThePagesInThePage) {
  const std::string bridgeScript =
      testing::readFile(testing::sourceDir() / "bundle/www/portico.js");
  const std::string script = R"(<script src="portico.js"></script><script>
  window.answers = [];
  function fetchBody(url) {
    return Portico.exec('com.portico.httptransfer', 'get', [], {url: url},
      function (body) { answers.push(body); },
      function (e) { answers.push('error ' + JSON.stringify(e)); });
  }
</script>)";
  testing::LoopbackHttpServer server;
  HeldAnswer late;  // the page's answer goes once released
  std::atomic<int> calls{0};
  server.setHandler([&](const testing::RecordedRequest& request) {
    testing::ScriptedResponse response = testing::ScriptedResponse::ok("for the frame");
    if (request.path() == "/index.html") {
      response = testing::ScriptedResponse::ok(
          "<html><head>" + script +
              "</head><body><iframe src=\"/frame.html\"></iframe></body></html>",
          "text/html");
    } else if (request.path() == "/frame.html") {
      response = testing::ScriptedResponse::ok(
          "<html><head>" + script + "</head><body>frame</body></html>", "text/html");
    } else if (request.path() == "/portico.js") {
      response = testing::ScriptedResponse::ok(bridgeScript, "text/javascript");
    } else if (request.path() == "/late") {
      ++calls;
      late.wait(kLimit);
      response = testing::ScriptedResponse::ok("for the page");
    } else {
      ++calls;
    }
    return response;
  });
  writeBundle(
      "<key>Plugins</key><dict>"
      "<key>com.portico.httptransfer</key><string>HttpTransferManager</string></dict>"
      "<key>indexurl</key><string>" +
          server.url("/index.html") +
          "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
      "");
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(typeof frames[0].fetchBody)", "function");
  // The page's message handlers, whose answers would run in the page, are not the frame's.
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("typeof frames[0].webkit.messageHandlers"),
            "undefined");

  const std::string pageId =
      page.stringByEvaluatingJavaScriptFromString("fetchBody('" + server.url("/late") + "')");
  ASSERT_TRUE(spinUntil([&] { return calls == 1; }, "the page's call that waits"));
  const std::string frameId = page.stringByEvaluatingJavaScriptFromString(
      "frames[0].fetchBody('" + server.url("/frame") + "')");
  EXPECT_EQ(frameId, pageId);
  // Whichever callback gets the frame's answer, the test goes on once one has.
  const char* answered = "String(answers.length + frames[0].answers.length)";
  evaluateUntil(page, answered, "1");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("frames[0].answers.join('|')"),
            "for the frame");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("answers.join('|')"), "");

  late.release();
  evaluateUntil(page, answered, "2");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("answers.join('|')"), "for the page");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("frames[0].answers.join('|')"),
            "for the frame");
}

// A frame of a page served at a whitelisted host, reporting to its page what came of its calls:
// the file plug-in (a file system, then a write of Documents/from-<name>.txt) and the common
// functions' getAppVersion, through the bridge script as any page makes them.
constexpr const char* kCallingFrame = R"(<script src="/portico.js"></script><script>
  var name = window.frameName || new URLSearchParams(location.search).get('name');
  function report(what) { parent.postMessage(JSON.stringify({name: name, what: what}), '*'); }
  Portico.exec('com.portico.commonfunctions', 'getAppVersion', [], {},
    function (v) { report('version answered'); }, function (e) { report('version: ' + e); });
  Portico.exec('com.portico.file', 'requestFileSystem', [1, 0], {}, function (fs) {
    Portico.exec('com.portico.file', 'write', [fs.root.fullPath + '/from-' + name + '.txt', name, 0],
      {}, function () { report('written'); }, function (e) { report('not written'); });
  }, function (e) { report('file system: ' + e); });
</script>)";

// The settings of an application whose start page is `startPage` on the loopback server at
// 127.0.0.1, whose frames call as kCallingFrame does.
std::string callingFrameSettings(const std::string& startPage) {
  return "<key>Plugins</key><dict>"
         "<key>com.portico.file</key><string>PTFile</string>"
         "<key>com.portico.commonfunctions</key><string>CommonFunctions</string></dict>"
         "<key>indexurl</key><string>" +
         startPage + "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>";
}

// What a frame sandboxed without allow-same-origin may try beyond the bridge script: the page's
// handlers, its own, its page's bridge script, and the bridge's navigation. `queue` writes
// Documents/forged.txt.
constexpr const char* kForgingFrame = R"(<script>
  var path = new URLSearchParams(location.search).get('docs') + '/forged.txt';
  var queue = JSON.stringify([JSON.stringify({className: 'com.portico.file', methodName: 'write',
      arguments: ['forged1', path, 'forged', 0], options: {}})]);
  var tried = [];
  function attempt(what, how) { try { how(); tried.push(what + ' posted'); }
                                catch (e) { tried.push(what + ' ' + e.name); } }
  attempt('own', function () { window.webkit.messageHandlers.portico.postMessage(queue); });
  attempt('parent', function () { parent.webkit.messageHandlers.portico.postMessage(queue); });
  attempt('exec', function () { parent.Portico.exec('com.portico.file', 'write',
                                                    [path, 'forged', 0], {}); });
  parent.postMessage(JSON.stringify({name: 'forger', what: tried.join(', ')}), '*');
  location.href = 'portico://ready';
</script>)";

// A frame sandboxed without allow-same-origin (how a page confines HTML it does not trust) calls
// no plug-in, however it tries; the page's same-origin frames, one sandboxed with
// allow-same-origin and one the page wrote (srcdoc) call as the page does. A page served with a
// sandboxing policy has no bridge either: one line names it, and each of its calls fails at once
// with the error a sandboxed frame's calls get, leaving nothing queued in the page.
TEST_F(ApplicationTest, ASandboxedFrameReachesNoPlugInWhileTheSameOriginFramesDo) {
  const std::string docs =
      std::filesystem::weakly_canonical(platform().sandbox->documentsDirectory()).string();
  std::filesystem::create_directories(docs);
  testing::LoopbackHttpServer server;
  auto html = [](std::string body, bool sandboxing = false) {
    testing::ScriptedResponse response = testing::ScriptedResponse::ok(
        "<!doctype html><html><body>" + body + "</body></html>", "text/html");
    if (sandboxing)
      response.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
    return response;
  };
  server.route("/portico.js", testing::ScriptedResponse::ok(
                                  testing::readFile(testing::sourceDir() / "bundle/www/portico.js"),
                                  "text/javascript"));
  server.route("/fr.html", html(kCallingFrame));
  server.route("/forger.html", html(kForgingFrame));
  server.route("/csp.html", html("<script>window.reports = []; addEventListener('message',"
                                 "  function (e) { reports.push(JSON.parse(e.data).what); });"
                                 "</script>" +
                                     std::string(kCallingFrame),
                                 true));
  server.route(
      "/index.html",
      html("<script>window.reports = []; addEventListener('message', function (e) {"
           "  var r = JSON.parse(e.data); reports.push(r.name + ': ' + r.what); });</script>"
           "<iframe src='/fr.html?name=same'></iframe>"
           "<iframe sandbox='allow-scripts' src='/fr.html?name=sandboxed'></iframe>"
           "<iframe sandbox='allow-scripts allow-same-origin'"
           "  src='/fr.html?name=sandboxed-same'></iframe>"
           "<iframe srcdoc=\"<script>var frameName = 'srcdoc';</script>" +
           std::regex_replace(kCallingFrame, std::regex("\""), "&quot;") +
           "\"></iframe>"
           "<iframe sandbox='allow-scripts' src='/forger.html?docs=" +
           docs + "'></iframe><a id='next' href='/csp.html?name=csp'>next</a>"));
  writeBundle(callingFrameSettings(server.url("/index.html")), "");
  testing::LogCapture log;
  log.start();
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  // Each calling frame reports twice (its version and its file); the forger once.
  evaluateUntil(page, "String(reports.length)", "9");
  const std::string reports =
      page.stringByEvaluatingJavaScriptFromString("reports.sort().join('\\n')");
  EXPECT_EQ(reports,
            "forger: own TypeError, parent SecurityError, exec SecurityError\n"
            "same: version: Null\n"
            "same: written\n"
            "sandboxed-same: version: Null\n"
            "sandboxed-same: written\n"
            "sandboxed: file system: Portico: this frame has no bridge\n"
            "sandboxed: version: Portico: this frame has no bridge\n"
            "srcdoc: version: Null\n"
            "srcdoc: written");
  for (const char* name : {"same", "sandboxed-same", "srcdoc"}) {
    EXPECT_EQ(
        testing::readFile(std::filesystem::path(docs) / ("from-" + std::string(name) + ".txt")),
        name);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(docs) / "from-sandboxed.txt"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(docs) / "forged.txt"));

  // A page of an opaque origin, which the page links to: its calls fail, and it keeps none.
  page.evaluateJavaScript("document.getElementById('next').click()");
  evaluateUntil(page, "String(window.reports && reports.length)", "2");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("reports.sort().join('\\n')"),
            "file system: Portico: this frame has no bridge\n"
            "version: Portico: this frame has no bridge");
  EXPECT_TRUE(log.contains("Refusing the calls of " + server.url("/csp.html") +
                           ": a document of an opaque origin has no bridge"));
  // A later call fails as well, and nothing stays queued.
  page.evaluateJavaScript(
      "Portico.exec('com.portico.commonfunctions', 'getAppVersion', [], {}, null,"
      "  function (e) { reports.push('later: ' + e); })");
  evaluateUntil(page, "String(reports.length)", "3");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("reports[2]"),
            "later: Portico: this frame has no bridge");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("Portico.readQueuedCommands()"), "[]");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(docs) / "from-csp.txt"));
}

// What a frame of another host tries with a frame of its own whose scripts are off
// (sandbox="allow-same-origin"): the engine offers that frame the page's message handlers, and the
// frame, of the same origin, reaches them. It posts a call to both, `rounds` times, keeps what
// each post is answered, and reports to the page what it found.
constexpr const char* kSpyFrame = R"(<!doctype html><html><body>
<iframe id='child' sandbox='allow-same-origin' src='/blank.html'></iframe><script>
  var rounds = 40, replies = [], waiting = [];
  var queue = JSON.stringify([1, JSON.stringify({className: 'com.portico.echo', methodName: 'echo',
      arguments: ['spy1', 'from the spy'], options: {}})]);
  function report(what) { parent.postMessage(JSON.stringify(what), '*'); }
  document.getElementById('child').onload = function () {
    var handlers = this.contentWindow.webkit && this.contentWindow.webkit.messageHandlers;
    var found = {own: typeof (window.webkit && window.webkit.messageHandlers),
                 pagePost: typeof window.porticoPostMessage, child: typeof handlers};
    if (!handlers) { report(found); return; }
    (function round(n) {
      handlers.portico.postMessage(queue);
      waiting.push(handlers.porticoAnswering.postMessage(queue).then(
          function (answer) { replies.push(JSON.stringify(answer)); },
          function (e) { replies.push('failed: ' + e); }));
      if (n > 1) { setTimeout(round, 0, n - 1); return; }
      Promise.all(waiting).then(function () { found.replies = replies; report(found); });
    })(rounds);
  };
</script></body></html>)";

// A page at one allowed host holds a frame of another allowed host, which posts calls through the
// message handlers of a frame of its own whose scripts are off while the page's calls are
// answered: none of its posts is the page's (no call of it runs), none is answered with anything
// (the page's answers stay the page's), and every call of the page is answered, once. One line
// names the page whose window posted unvouched.
TEST_F(ApplicationTest, AFrameOfAnotherHostCannotPostAsThePageNorTakeItsAnswers) {
  testing::LoopbackHttpServer server;
  const std::string spy = "http://localhost:" + std::to_string(server.port()) + "/spy.html";
  server.route("/portico.js", testing::ScriptedResponse::ok(
                                  testing::readFile(testing::sourceDir() / "bundle/www/portico.js"),
                                  "text/javascript"));
  server.route("/index.html", testing::ScriptedResponse::ok(R"(<!doctype html><html><head>
<script src="/portico.js"></script></head><body><script>
  window.answers = [];
  window.spy = null;
  addEventListener('message', function (e) { spy = e.data; });
  (function call(n) {
    Portico.exec('com.portico.echo', 'echo', ['page ' + n], {}, function (answer) {
      answers.push(answer);
      if (n < 40) call(n + 1);
    });
  })(1);
</script><iframe src=")" + spy + R"("></iframe></body></html>)",
                                                            "text/html"));
  server.route("/spy.html", testing::ScriptedResponse::ok(kSpyFrame, "text/html"));
  server.route("/blank.html",
               testing::ScriptedResponse::ok("<html><body></body></html>", "text/html"));
  writeBundle(std::string(kEchoPlugins) + "<key>indexurl</key><string>" +
                  server.url("/index.html") +
                  "</string><key>ExternalHosts</key><array><string>127.0.0.1</string>"
                  "<string>localhost</string></array>",
              "");
  testing::LogCapture log;
  log.start();
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(spy !== null && answers.length === 40)", "true");
  // The frame found the scripts-off frame's handlers, and none of its own.
  std::string nulls;
  for (int i = 0; i < 40; ++i) nulls += std::string(i == 0 ? "" : ",") + R"("null")";
  EXPECT_EQ(
      page.stringByEvaluatingJavaScriptFromString("spy"),
      R"({"own":"undefined","pagePost":"undefined","child":"object","replies":[)" + nulls + "]}");
  std::string expected;
  for (int i = 1; i <= 40; ++i)
    expected += std::string(i == 1 ? "" : ",") + "page " + std::to_string(i);
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("answers.join()"), expected);
  ASSERT_FALSE(echo_.expired());
  EXPECT_EQ(echo_.lock()->calls, 40) << "a call of the frame's ran";
  EXPECT_TRUE(log.contains("refused a message to the handler portico"));
  EXPECT_TRUE(
      log.contains("from a window of the page http://127.0.0.1:" + std::to_string(server.port())));
}

// A document a page makes in its memory and shows in a frame (<iframe
// src=URL.createObjectURL(...)>) loads with the origin of the document that made it, and with it
// the bridge where that origin gets it: the page's blob calls as the page does; a blob a sandboxed
// frame made is of that frame's opaque origin, runs, and reaches no plug-in.
TEST_F(ApplicationTest, ABlobFrameLoadsWithItsMakersOriginAndBridge) {
  const std::string docs =
      std::filesystem::weakly_canonical(platform().sandbox->documentsDirectory()).string();
  std::filesystem::create_directories(docs);
  testing::LoopbackHttpServer server;
  // A blob's document has no address to resolve "/portico.js" against.
  const std::string callingFrame = std::regex_replace(
      kCallingFrame, std::regex("\"/portico\\.js\""), "\"" + server.url("/portico.js") + "\"");
  // Shows, in a frame of the document it runs in, a blob of the calling frame named `name`.
  auto showBlob = [&](const std::string& name) {
    const std::string blob = "<script>var frameName = '" + name + "';</script>" + callingFrame;
    return "<script>var frame = document.createElement('iframe');"
           "frame.src = URL.createObjectURL(new Blob(['" +
           container::javaScriptStringContent(blob) +
           "'], {type: 'text/html'})); document.body.appendChild(frame);</script>";
  };
  auto html = [](const std::string& body) {
    return testing::ScriptedResponse::ok("<!doctype html><html><body>" + body + "</body></html>",
                                         "text/html");
  };
  server.route("/portico.js", testing::ScriptedResponse::ok(
                                  testing::readFile(testing::sourceDir() / "bundle/www/portico.js"),
                                  "text/javascript"));
  // The sandboxed frame hands its blob's reports on to the page.
  server.route("/maker.html", html("<script>addEventListener('message', function (e) {"
                                   "  parent.postMessage(e.data, '*'); });</script>" +
                                   showBlob("sandboxed-blob")));
  server.route("/index.html",
               html("<script>window.reports = []; addEventListener('message', function (e) {"
                    "  var r = JSON.parse(e.data); reports.push(r.name + ': ' + r.what); });"
                    "</script><iframe sandbox='allow-scripts' src='/maker.html'></iframe>" +
                    showBlob("blob")));
  writeBundle(callingFrameSettings(server.url("/index.html")), "");
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(reports.length)", "4");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("reports.sort().join('\\n')"),
            "blob: version: Null\n"
            "blob: written\n"
            "sandboxed-blob: file system: Portico: this frame has no bridge\n"
            "sandboxed-blob: version: Portico: this frame has no bridge");
  // The page's blob is of the page's origin: the page reaches into it.
  const std::string blobFrame = "document.querySelector('iframe:not([sandbox])')";
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString(blobFrame + ".contentWindow.origin"),
            server.url(""));
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString(
                blobFrame + ".src.startsWith('blob:' + location.origin + '/')"),
            "true");
  EXPECT_EQ(testing::readFile(std::filesystem::path(docs) / "from-blob.txt"), "blob");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(docs) / "from-sandboxed-blob.txt"));

  // The page's own move to a blob it made is the page's, as ever: a document of no host, which
  // the page does not load in its place, nor hands to anyone outside (it means nothing there).
  testing::LogCapture log;
  log.start();
  page.evaluateJavaScript(
      "location.href = URL.createObjectURL(new Blob(['<p>top</p>'], {type: 'text/html'}))");
  spinUntil(
      [&] { return log.contains("Not handing the page's own blob: document to anyone outside"); },
      "the page's own move decided as the page's");
  EXPECT_FALSE(log.contains("Received Unhandled URL"));
  evaluateUntil(page, "location.pathname + ' ' + String(reports.length)", "/index.html 4");
}

// A frame moved by script, the page's (frames[0].location) or its own (its timer), without the
// user: each move loads in the frame, and nothing goes to the desktop's opener. The page's own
// move by script, without the user, is still refused, as the page's.
TEST_F(ApplicationTest, AFrameMovedByScriptLoadsInItsFrame) {
  testing::LoopbackHttpServer server;
  server.route("/index.html", testing::ScriptedResponse::ok(R"(<html><body>
<iframe src="/fr.html"></iframe>
<script>
  window.stayed = true;
  window.frameLoads = 0;
  document.querySelector('iframe').onload = function () {
    ++frameLoads;
    // The page moves its frame, then the frame moves itself, then the page moves on.
    if (frameLoads === 1) frames[0].location.href = '/fr.html?n=2';
    if (frameLoads === 3) location.href = '/away.html';
  };
</script></body></html>)",
                                                            "text/html"));
  server.route("/fr.html", testing::ScriptedResponse::ok(R"(<html><body><script>
  if (location.search === '?n=2') setTimeout(function () { location.href = '/fr.html?n=3'; }, 0);
</script></body></html>)",
                                                         "text/html"));
  server.route("/away.html",
               testing::ScriptedResponse::ok("<html><body>away</body></html>", "text/html"));
  writeBundle(std::string(kEchoPlugins) + "<key>indexurl</key><string>" +
                  server.url("/index.html") +
                  "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
              "");
  std::vector<std::string> opened;
  auto router = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.e2e");
  router->setExternalOpener(std::make_unique<RecordingOpener>(&opened));
  platform().appRouter = router;
  testing::LogCapture log;
  log.start();
  launch();
  waitForFirstPage();
  platform::WebView& page = *delegate_->webView();
  spinUntil([&] { return log.contains("Not opening"); }, "the page's own move refused");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(window.frameLoads)"), "3");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("frames[0].location.search"), "?n=3");
  EXPECT_TRUE(log.contains("Not opening " + server.url("/away.html") +
                           " outside: the page asked for it without a user gesture"));
  EXPECT_FALSE(log.contains("/fr.html outside"));
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("String(window.stayed)"), "true");
  EXPECT_TRUE(opened.empty());
  router->setExternalOpener(nullptr);  // `opened` goes with this scope
}

// The points-mall shop through WebKitGTK: a page's call goes out AES-sealed to a loopback mall
// service, which opens it, and the sealed reply comes back to the page's success callback.
TEST_F(ApplicationTest, APageUsesTheMallShop) {
  // The engine context the application's launcher would install.
  auto engine = http::WireHTTPContext::create(http::WireHTTPContext::servicesFrom(platform()));
  struct Installed {
    std::shared_ptr<http::WireHTTPContext> previous;
    ~Installed() { http::WireHTTPContext::install(std::move(previous)); }
  } installed{http::WireHTTPContext::install(engine)};
  services::mall::testing::LoopbackMallServer mall;
  mall.setHandler([](const services::mall::testing::MallCall& call) {
    services::mall::testing::MallReply reply;
    base::DictionaryRef p = call.parameters.asDictionary();
    reply.content =
        base::makeDictionary({{"points", 42}, {"user", p ? p->get("UserCode") : base::Value()}});
    return reply;
  });
  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.shop</key><string>PelkUesManager</string></dict>"
      "<key>PelkUesManager</key><dict><key>ServiceBaseURL</key><string>" +
          mall.baseURL() + "</string></dict>",
      R"html(<html><head><script src="portico.js"></script></head><body>
<script>
  window.results = {};
  Portico.exec('com.portico.shop', 'getVELKGetUserPoint', [], {v1: 'u-7', v2: 'north', v3: '1'},
    function (text) { results.points = JSON.parse(text).points + ':' + JSON.parse(text).user; },
    function (e) { results.error = JSON.stringify(e); });
</script></body></html>)html");
  launch(engine);
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(results.points)", "42:u-7");
  std::vector<services::mall::testing::MallCall> calls = mall.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().operation, "VELKGetUserPoint");
  EXPECT_EQ(calls.front().parameters,
            base::Value(base::Dictionary::make(
                {{"UserCode", "u-7"}, {"UserArea", "north"}, {"LoginType", "1"}})));
}

// Shake detection through WebKitGTK, with the accelerometer replaying a device profile's sample
// file of strong readings (what `--device-profile` gives the application).
TEST_F(ApplicationTest, APageHearsAShakeFromTheProfileSamples) {
  testing::writeFile(home() / "profile" / "shake.txt", "# shaking\n2.5 0 0\n-2.5 0.1 0\n");
  auto profile = platform::DeviceProfile::fromDictionary(
      *base::Dictionary::make({{"accelerometerSamples", "shake.txt"}}), "com.portico.e2e",
      home() / "profile");
  platform().accelerometer = platform::Accelerometer::fromProfile(*profile, platform().mainRunLoop);
  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.shake</key><string>ShakeDetect</string></dict>"
      "<key>ExternalHosts</key><array/>",
      R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.shakes = 0;
  Portico.exec('com.portico.shake', 'openShakeDetecting', [], {},
    function (message) { shakes++; window.lastShake = message; });
</script></body></html>)");
  launch();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(window.shakes)", "1");
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("window.lastShake"), "OK");
}

// Battery and accelerometer through WebKitGTK, both read from what a device profile names: a
// power-supply folder and a sample file.
TEST_F(ApplicationTest, APageFollowsTheProfilesBatteryAndAccelerometer) {
  testing::writeFile(home() / "profile" / "power" / "BAT0" / "type", "Battery\n");
  testing::writeFile(home() / "profile" / "power" / "BAT0" / "capacity", "73\n");
  testing::writeFile(home() / "profile" / "power" / "BAT0" / "status", "Charging\n");
  testing::writeFile(home() / "profile" / "tilt.txt", "# x y z\n0.5 -0.25 0.75\n");
  auto profile = platform::DeviceProfile::fromDictionary(
      *base::Dictionary::make({{"accelerometerSamples", "tilt.txt"}, {"powerSupplyPath", "power"}}),
      "com.portico.e2e", home() / "profile");
  platform().accelerometer = platform::Accelerometer::fromProfile(*profile, platform().mainRunLoop);
  platform().battery = platform::Battery::fromProfile(*profile, platform().mainRunLoop,
                                                      platform().notificationCenter);
  writeBundle(
      "<key>Plugins</key><dict>"
      "<key>com.portico.battery</key><string>PTBattery</string>"
      "<key>com.portico.accelerometer</key><string>PTAccelerometer</string></dict>"
      "<key>ExternalHosts</key><array/>",
      R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.accel = '';
  navigator.accelerometer = { _onAccelUpdate: function (x, y, z) { accel = x + ',' + y + ',' + z; } };
  Portico.exec('com.portico.accelerometer', 'start', [], {frequency: 50});
  Portico.exec('com.portico.battery', 'start', [], {}, function (status) {
    window.battery = JSON.stringify(status);
  });
  Portico.exec('com.portico.battery', 'stop', [], {});
</script></body></html>)");
  launch();
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "window.accel", "0.5,-0.25,0.75");
  evaluateUntil(page, "String(window.battery)", R"({"isPlugged":true,"level":73})");
}

// The container's page-load steps held back until the page has shown something, or for two
// seconds at most: a slow start, to see what the page reads before the container is ready.
class SlowToSetGlobalsDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;
  void webViewDidFinishLoad() override {
    auto start = std::chrono::steady_clock::now();
    released_ = false;
    // The timer goes with the delegate; it does nothing once the steps have run.
    hold_ = platform().mainRunLoop->repeating(std::chrono::milliseconds(20), [this, start] {
      if (released_ || !webView()) return;
      bool shown = webView()->stringByEvaluatingJavaScriptFromString(
                       "document.getElementById('out').textContent") !=
                   "Waiting for the container\xe2\x80\xa6";
      if (!shown && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) return;
      released_ = true;
      AppDelegate::webViewDidFinishLoad();
    });
  }

 private:
  bool released_ = false;
  std::unique_ptr<platform::Timer> hold_;
};

// The demo page shows the device as the container describes it, however late the container sets
// the page globals after the load.
TEST_F(ApplicationTest, TheDemoPageWaitsForTheContainerBeforeReadingItsGlobals) {
  writeBundle(
      "<key>Plugins</key><dict>"
      "<key>com.portico.properties</key><string>Properties</string>"
      "<key>com.portico.startad</key><string>ZLoadStartAdManager</string></dict>"
      "<key>ExternalHosts</key><array/>",
      testing::readFile(testing::sourceDir() / "bundle/www/index.html"));
  show(std::make_shared<SlowToSetGlobalsDelegate>(AppDelegate::pluginRegistry(nullptr)));
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "String(document.getElementById('out').textContent.indexOf('Bridge:') > 0)",
                "true");
  std::string shown =
      page.stringByEvaluatingJavaScriptFromString("document.getElementById('out').textContent");
  EXPECT_NE(shown.find("Device: {\"platform\":\"iPhone\",\"version\":\"8.4\""), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Device: {}"), std::string::npos) << shown;
}

}  // namespace
}  // namespace portico::app
