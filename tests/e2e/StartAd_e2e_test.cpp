// The start-up advertisement on the real engine: server texts reach the page functions unchanged,
// and the application asks a loopback advertisement server at launch, downloads the image once
// and hands it to the advertisement page.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "services/startad/LoadStartAdWebViewDelegate.h"
#include "services/startad/ZDBHelper.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/XWindows.h"
#include "tests/services/startad/FakeStartAdHost.h"
#include "tests/services/startad/LoopbackAdServer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::services::startad {
namespace {

using portico::testing::E2EFixture;
using portico::testing::readFile;
using portico::testing::writeFile;

// The container's side with real web views.
class WebKitHost : public testing::FakeStartAdHost {
 public:
  std::shared_ptr<platform::WebView> advertisementWebView() const override { return ad; }
  std::shared_ptr<platform::WebView> mainWebView() const override { return main; }
  std::shared_ptr<platform::WebKitGtkWebView> ad = platform::WebKitGtkWebView::create();
  std::shared_ptr<platform::WebKitGtkWebView> main = platform::WebKitGtkWebView::create();
};

class StartAdPageE2ETest : public E2EFixture {
 protected:
  void SetUp() override {
    E2EFixture::SetUp();
    if (IsSkipped()) return;
    host = std::make_shared<WebKitHost>();
    page = std::make_shared<LoadStartAdWebViewDelegate>(host, "/caches");
    platform::WebViewDelegate adDelegate;
    adDelegate.shouldStartLoadWithRequest = [this](const platform::net::URLRequest& request,
                                                   platform::NavigationType type) {
      return page->shouldStartLoadWithRequest(request, type);
    };
    host->ad->setDelegate(std::move(adDelegate));
    window = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 480}});
    auto controller = std::make_shared<platform::ViewController>();
    controller->view()->addWebView(host->main);
    controller->view()->addWebView(host->ad);
    window->setRootViewController(controller);
    window->makeKeyAndVisible(platform().application);
    auto made =
        platform::GtkShell::create(platform().application, &platform::WebKitGtkWebView::widgetOf);
    ASSERT_TRUE(made.ok());
    shell = std::move(*made);
    ASSERT_TRUE(shell->show(window, "advertisement").ok());
  }
  void TearDown() override {
    shell.reset();
    window.reset();
    page.reset();
    host.reset();
    E2EFixture::TearDown();
  }

  void load(platform::WebView& view, const std::string& name, const std::string& html) {
    writeFile(pages.path() / name, html);
    view.loadRequest(platform::net::URLRequest(
        platform::net::URL::fileURLWithPath((pages.path() / name).string())));
  }

  portico::testing::TempDir pages;
  std::shared_ptr<WebKitHost> host;
  std::shared_ptr<LoadStartAdWebViewDelegate> page;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::GtkShell> shell;
};

TEST_F(StartAdPageE2ETest, ServerTextsReachThePageFunctionsUnchanged) {
  load(*host->main, "main.html", R"(<html><body><script>
window.got = [];
window.APP = {main: {executeJsCode: function (s) { got.push(s); }},
              underly: {insertCode: function (code, id) { got.push(code); got.push(id); }}};
</script></body></html>)");
  load(*host->ad, "ad.html", R"(<html><body><script>
window.showAd = function (item, url) { window.gotItem = item; window.gotURL = url; };
window.showAdPage = function () {};
</script></body></html>)");
  evaluateUntil(*host->main, "typeof APP", "object");
  evaluateUntil(*host->ad, "typeof showAd", "function");

  const std::string tricky = "a')b\"c\\d\ne</script>f\u2028g";
  page->setAdItem(base::Dictionary::make({{"id", tricky}, {"changeUrl", tricky}}));
  host->ad->setHidden(false);
  host->ad->stringByEvaluatingJavaScriptFromString("location.href = 'LumoAD:CHANGE';");
  evaluateUntil(*host->main, "String(got.length)", "5");
  EXPECT_EQ(host->main->stringByEvaluatingJavaScriptFromString("got[0]"), tricky);
  EXPECT_EQ(host->main->stringByEvaluatingJavaScriptFromString("got[1]"), "APP_BOOTAD_SUCCESS");
  EXPECT_EQ(host->main->stringByEvaluatingJavaScriptFromString("got[2]"), tricky);
  EXPECT_EQ(host->main->stringByEvaluatingJavaScriptFromString("got[3]"), "APP_BOOTAD_CHANGE");
  EXPECT_EQ(host->main->stringByEvaluatingJavaScriptFromString("got[4]"), tricky);
  EXPECT_TRUE(host->ad->isHidden());

  // The item and its image address reach showAd whole (an id that names one folder entry).
  const std::string id = "a')b\"c\\d\ne\u2028g";
  page->setAdItem(base::Dictionary::make({{"id", id}, {"imageName", "pic 1.png"}}));
  page->setIsAdLoaded(true);
  page->webViewDidFinishLoad();
  evaluateUntil(*host->ad, "typeof gotItem", "object");
  EXPECT_EQ(host->ad->stringByEvaluatingJavaScriptFromString("gotItem.id"), id);
  EXPECT_EQ(host->ad->stringByEvaluatingJavaScriptFromString("decodeURIComponent(gotURL)"),
            "file:///caches/" + id + "/pic 1.png");
}

// The checkout's bundle copied to `folder`, with the splash kept up (so that the advertisement
// can show) until a page hides it.
void copyBundleKeepingTheSplash(const std::filesystem::path& folder) {
  std::filesystem::copy(portico::testing::sourceDir() / "bundle", folder,
                        std::filesystem::copy_options::recursive);
  std::string settings = readFile(folder / "Portico.plist");
  const std::string autoHide = "<key>AutoHideSplashScreen</key>\n\t<true/>";
  size_t at = settings.find(autoHide);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) {
    settings.replace(at, autoHide.size(), "<key>AutoHideSplashScreen</key>\n\t<false/>");
  }
  writeFile(folder / "Portico.plist", settings);
}

// The checkout's bundle with the splash kept up (so that the advertisement can show) and an
// advertisement page that reports what showAd receives to `server`.
std::filesystem::path advertisementBundle(const std::filesystem::path& folder,
                                          const testing::LoopbackAdServer& server) {
  copyBundleKeepingTheSplash(folder);
  writeFile(folder / "www/pages/main/loadStartAd.html",
            R"(<html><body><script>
window.showAd = function (item, url) {
  new Image().src = ')" +
                server.url("/seen") +
                R"(?item=' + encodeURIComponent(JSON.stringify(item)) +
                    '&url=' + encodeURIComponent(url);
};
window.showAdPage = function () {};
</script></body></html>)");
  return folder;
}

class StartAdProgramTest : public E2EFixture {};

TEST_F(StartAdProgramTest, TheAppShowsTheAdvertisementAndDownloadsItOnce) {
  testing::LoopbackAdServer server("w7c3n9f1q5");  // the bundle's CurrentDESKey
  server.image("ad.png", testing::ScriptedResponse::ok("PNG-BYTES", "image/png"));
  const std::string reply = R"({"TSR_CODE":"0","id":"spring","imageName":"ad.png",)"
                            R"("downloadUrl":")" +
                            server.imageURL("ad.png") + R"(","changeUrl":"#/spring"})";
  server.reply(reply);
  server.reply(reply);
  portico::testing::TempDir dir;
  std::filesystem::path bundle = advertisementBundle(dir.path() / "bundle", server);
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path caches = home / "Library" / "Caches";
  std::filesystem::create_directories(caches);
  writeFile(home / platform::Sandbox::kHomeMarkerName, "");
  const std::vector<std::string> row = {"adRequest", server.adURL(), "launch"};
  ASSERT_TRUE(ZDBHelper(caches).insert(
      "insert into welcomeRequestTbl(id,url,actionType) values(?,?,?)", row));

  auto seen = [&] {
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
      if (request.path() == "/seen") targets.push_back(request.target);
    }
    return targets;
  };
  for (size_t launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    pid_t pid =
        portico::testing::startPortico({"--bundle", bundle.string(), "--home", home.string()},
                                       dir.path() / ("launch" + std::to_string(launch) + ".log"));
    ASSERT_GT(pid, 0);
    const bool shown = portico::testing::pollUntil(
        loop(), [&] { return seen().size() >= launch; }, E2EFixture::kLimit);
    kill(pid, SIGTERM);
    portico::testing::waitFor(pid);
    ASSERT_TRUE(shown) << readFile(dir.path() / ("launch" + std::to_string(launch) + ".log"));
    EXPECT_EQ(server.adRequests().size(), launch);
    EXPECT_EQ(server.adRequests().back().value("actionType"), "launch");
    // Downloaded at the first launch only.
    EXPECT_EQ(server.imageRequests(), std::vector<std::string>{"ad.png"});
    EXPECT_EQ(readFile(caches / "spring" / "ad.png"), "PNG-BYTES");

    std::string target = seen().back();
    std::string query = target.substr(target.find('?') + 1);
    std::string item = query.substr(5, query.find("&url=") - 5);
    std::string url = query.substr(query.find("&url=") + 5);
    EXPECT_NE(base::text::percentUnescape(item).value_or("").find(R"("id":"spring")"),
              std::string::npos)
        << target;
    EXPECT_EQ(base::text::percentUnescape(url),
              "file://" + base::text::percentEscape((caches / "spring" / "ad.png").string()));
  }
}

TEST_F(StartAdProgramTest, TheShippedAdvertisementPageRevealsItselfAndClosesOnTime) {
  testing::LoopbackAdServer server("w7c3n9f1q5");
  server.image("ad.png",
               testing::ScriptedResponse::ok(
                   readFile(portico::testing::sourceDir() / "bundle/Default.png"), "image/png"));
  server.reply(R"({"TSR_CODE":"0","id":"spring","imageName":"ad.png","cancelTimeout":"1",)"
               R"("downloadUrl":")" +
               server.imageURL("ad.png") + R"("})");
  portico::testing::TempDir dir;
  // The shipped advertisement page; a start page that is ready at once and reports the
  // advertisement's events to the server.
  std::filesystem::path bundle = dir.path() / "bundle";
  copyBundleKeepingTheSplash(bundle);
  writeFile(bundle / "www/index.html",
            R"(<html><head><script src="portico.js"></script></head><body><script>
window.APP = {underly: {insertCode: function (code, id) {
  new Image().src = ')" +
                server.url("/event") +
                R"(?code=' + encodeURIComponent(code) + '&id=' + encodeURIComponent(id);
}}, main: {executeJsCode: function () {}}};
window.addEventListener('load', function () {
  Portico.exec('com.portico.startad', 'appInited', [], {});
});
</script></body></html>)");
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path caches = home / "Library" / "Caches";
  std::filesystem::create_directories(caches);
  writeFile(home / platform::Sandbox::kHomeMarkerName, "");
  const std::vector<std::string> row = {"adRequest", server.adURL()};
  ASSERT_TRUE(ZDBHelper(caches).insert("insert into welcomeRequestTbl(id,url) values(?,?)", row));

  auto events = [&] {
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
      if (request.path() == "/event") targets.push_back(request.target.substr(6));
    }
    return targets;
  };
  pid_t pid = portico::testing::startPortico({"--bundle", bundle.string(), "--home", home.string()},
                                             dir.path() / "app.log");
  ASSERT_GT(pid, 0);
  // Nothing the loop hears of tells of the server's requests: they are asked.
  const bool closed = portico::testing::pollUntil(
      loop(), [&] { return events().size() >= 2; }, E2EFixture::kLimit);
  // Once over, the advertisement's page holds no process of its own any more.
  auto webProcesses = [&] {
    size_t count = 0;
    for (const auto& [child, name] : portico::testing::descendantProcesses(pid)) {
      if (name.starts_with("WebKitWebProces")) ++count;
    }
    return count;
  };
  const bool alone =
      closed && portico::testing::pollUntil(
                    loop(), [&] { return webProcesses() == 1; }, E2EFixture::kLimit);
  const size_t left = webProcesses();
  kill(pid, SIGTERM);
  portico::testing::waitFor(pid);
  ASSERT_TRUE(closed) << readFile(dir.path() / "app.log");
  EXPECT_TRUE(alone) << left << " web processes\n" << readFile(dir.path() / "app.log");
  // The two reports travel on connections of their own: their order at the server is open.
  std::vector<std::string> received = events();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"?code=APP_BOOTAD_AUTOCLOSE&id=spring",
                                                "?code=APP_BOOTAD_SUCCESS&id=spring"}));
}

// The advertisement as a person meets it, prepared over three launches as the pages do it: the
// first launch's page stores the advertisement request, the second fetches the advertisement and
// its picture, and the third, whose page says it is ready (appInited) while the splash stays,
// shows the picture over the whole window. It goes when its page ends it (the item's time-out).
// How soon the window shows depends on the machine and its load (a sanitizer build under a full
// test run takes several seconds to its first window), so the picture is waited for as long as
// any other launch.
TEST_F(StartAdProgramTest, TheAdvertisementPreparedOverThreeLaunchesIsOnScreen) {
  constexpr uint32_t kMagenta = 0xff00ff;
  testing::LoopbackAdServer server("w7c3n9f1q5");
  server.image("ad.png", testing::ScriptedResponse::ok(portico::testing::solidPNG(48, 80, kMagenta),
                                                       "image/png"));
  const std::string reply = R"({"TSR_CODE":"0","id":"spring","imageName":"ad.png",)"
                            R"("cancelTimeout":"3","downloadUrl":")" +
                            server.imageURL("ad.png") + R"("})";
  server.reply(reply);
  server.reply(reply);
  portico::testing::TempDir dir;
  std::filesystem::path bundle = dir.path() / "bundle";
  copyBundleKeepingTheSplash(bundle);
  writeFile(bundle / "www/index.html",
            R"js(<html><head><script src="portico.js"></script></head><body><script>
window.addEventListener('load', function () {
  Portico.exec('com.portico.startad', 'updateWelcomeRequestTbl', [], {
    sql: "insert into welcomeRequestTbl(id,url) values('adRequest',')js" +
                server.adURL() + R"js(')",
    querySql: "select * from welcomeRequestTbl where id='adRequest'", isDoUpdate: '0'});
  Portico.exec('com.portico.startad', 'appInited', [], {});
});
</script></body></html>)js");
  // A home named relative to the working folder, as a user names one on the command line.
  const std::filesystem::path home = dir.path() / "home";
  const std::filesystem::path caches = home / "Library" / "Caches";
  auto launch = [&](int number) {
    const std::filesystem::path log = dir.path() / ("launch" + std::to_string(number) + ".log");
    return portico::testing::startProgram(
        {"env", "-C", dir.path().string(), portico::testing::program().string(), "--bundle",
         bundle.string(), "--home", "home"},
        log);
  };
  auto stopped = [&](pid_t pid) {
    kill(pid, SIGTERM);
    portico::testing::waitFor(pid);
  };

  // Runs launch `number` until the database holds a row for `sql`; whether it came to hold one.
  auto launchUntil = [&](int number, const char* sql) {
    const pid_t pid = launch(number);
    if (pid <= 0) return false;
    const bool held = portico::testing::pollUntil(
        loop(),
        [&] { return std::filesystem::exists(caches) && ZDBHelper(caches).query(sql) != nullptr; },
        E2EFixture::kLimit);
    stopped(pid);
    return held;
  };
  ASSERT_TRUE(launchUntil(1, "select * from welcomeRequestTbl where id='adRequest'"))
      << readFile(dir.path() / "launch1.log");
  ASSERT_TRUE(launchUntil(2, "select * from welcomeImagesTbl where id='spring'"))
      << readFile(dir.path() / "launch2.log");

  const pid_t pid = launch(3);
  ASSERT_GT(pid, 0);
  portico::testing::WindowPicture shown;
  const bool onScreen = portico::testing::pollUntil(
      loop(),
      [&] {
        shown = portico::testing::screenshotOfProcess(pid);
        // The picture fills the window (its page covers it): a band across the middle and the
        // corners below the page's Skip button.
        return shown.width > 0 && shown.all(0, shown.height / 2 - 10, shown.width, 20, kMagenta) &&
               shown.all(0, shown.height - 20, 20, 20, kMagenta) &&
               shown.all(shown.width - 20, shown.height - 20, 20, 20, kMagenta);
      },
      E2EFixture::kLimit);
  // Its page ends it after the item's three seconds: the application's page shows again.
  const bool gone =
      onScreen && portico::testing::pollUntil(
                      loop(),
                      [&] {
                        shown = portico::testing::screenshotOfProcess(pid);
                        return shown.width > 0 &&
                               shown.at(shown.width / 2, shown.height / 2) != kMagenta;
                      },
                      E2EFixture::kLimit);
  stopped(pid);
  EXPECT_TRUE(onScreen) << shown.width << "x" << shown.height << " centre " << std::hex
                        << shown.at(shown.width / 2, shown.height / 2) << "\n"
                        << readFile(dir.path() / "launch3.log");
  EXPECT_TRUE(gone) << readFile(dir.path() / "launch3.log");
}

// The advertisement's page runs in a web process of its own, so that its end (a crash, its memory
// limit) ends only the advertisement: the start page goes on undisturbed, and nothing counts
// toward its error after repeated ends. It keeps its own allow-list there: a request to a host
// the whitelist refuses is answered in place.
TEST_F(StartAdProgramTest, TheAdvertisementPageEndsAlone) {
  testing::LoopbackHttpServer server;
  portico::testing::TempDir dir;
  std::filesystem::path bundle = dir.path() / "bundle";
  // The splash stays, so the advertisement may still show and its page keeps its process.
  copyBundleKeepingTheSplash(bundle);
  writeFile(bundle / "www/index.html",
            R"(<html><body><script>
window.addEventListener('load', function () { new Image().src = ')" +
                server.url("/main") + R"('; });
</script></body></html>)");
  // The advertisement page holds 192 MiB, every byte written: its process is the one that owns
  // the most.
  writeFile(bundle / "www/pages/main/loadStartAd.html",
            R"(<html><body><script>
window.showAd = function () {};
window.showAdPage = function () {};
window.held = new Uint8Array(192 << 20); window.held.fill(1);
fetch('http://refused.invalid/x').then(function (r) { return r.status; }, function () {
  return 'error';
}).then(function (status) { new Image().src = ')" +
                server.url("/ad") + R"(?' + status; });
</script></body></html>)");
  auto requested = [&](const std::string& path) {
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
      if (request.path() == path) targets.push_back(request.target);
    }
    return targets;
  };
  const std::filesystem::path log = dir.path() / "app.log";
  pid_t pid = portico::testing::startPortico(
      {"--bundle", bundle.string(), "--home", (dir.path() / "home").string()}, log);
  ASSERT_GT(pid, 0);
  // Nothing the loop hears of tells of the server's requests or of the log: both are asked.
  const bool loaded = portico::testing::pollUntil(
      loop(), [&] { return !requested("/main").empty() && !requested("/ad").empty(); },
      E2EFixture::kLimit);
  std::vector<std::pair<uint64_t, int>> webProcesses;  // what each owns, and its id
  for (const auto& [child, name] : portico::testing::descendantProcesses(pid)) {
    if (name.starts_with("WebKitWebProces")) {
      webProcesses.emplace_back(
          platform::processOwnedBytesFromFile("/proc/" + std::to_string(child) + "/status"), child);
    }
  }
  std::sort(webProcesses.begin(), webProcesses.end());
  // The lines that tell of an end of a view's page process.
  auto ends = [&] {
    std::vector<std::string> lines;
    std::istringstream output(readFile(log));
    for (std::string line; std::getline(output, line);) {
      if (line.find("WebView: the page's process ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  bool adEnded = false;
  if (loaded && webProcesses.size() == 2) {
    // The advertisement's process ends as its watchdog ends it past its limit.
    kill(webProcesses.back().second, SIGKILL);
    adEnded = portico::testing::pollUntil(
        loop(), [&] { return !ends().empty(); }, E2EFixture::kLimit);
  }
  kill(pid, SIGTERM);
  portico::testing::waitFor(pid);
  ASSERT_TRUE(loaded) << readFile(log);
  ASSERT_EQ(webProcesses.size(), 2u) << readFile(log);
  EXPECT_GT(webProcesses.back().first - webProcesses.front().first, uint64_t{128} << 20);
  EXPECT_EQ(requested("/ad"), std::vector<std::string>{"/ad?401"});
  // Only the advertisement's view heard of the end; the start page was neither ended nor loaded
  // again.
  ASSERT_TRUE(adEnded) << readFile(log);
  const std::vector<std::string> ended = ends();
  ASSERT_EQ(ended.size(), 1u) << readFile(log);
  EXPECT_TRUE(ended.front().ends_with("/www/pages/main/loadStartAd.html")) << ended.front();
  EXPECT_EQ(requested("/main").size(), 1u) << readFile(log);
}

}  // namespace
}  // namespace portico::services::startad
