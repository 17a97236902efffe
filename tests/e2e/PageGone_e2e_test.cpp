// What a page starts natively ends with the page, on the real engine: the container's page is
// ended by a kill of its web process or by following a link, and the recording, the sensor and
// position watches, the plug-in screens and the transfers it started end with it, so the next
// page starts clean. A closed in-app browser lets go of its page.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "container/KWebViewController.h"
#include "container/PorticoViewController.h"
#include "platform/Platform.h"
#include "platform/device/Accelerometer.h"
#include "platform/device/LocationManager.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "plugins/device/PTFileTransfer.h"
#include "plugins/utility/CommonFunctions.h"
#include "plugins/utility/HttpTransferManager.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedAudioElement.h"
#include "tests/support/ScopedEnv.h"

namespace portico::app {
namespace {

namespace fs = std::filesystem;

// The page of the tests: it reports through `window.state`, and starts its work only when the
// test calls one of its functions, so that the page that follows (loaded again after a kill, or
// reached by a link) starts nothing by itself.
constexpr const char* kPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.state = { status: '', readings: 0, positions: 0 };
  Portico.Media.onStatus = function (id, kind, value) {
    if (kind == 1 && value == 2) window.state.status = id + ' running';
    if (kind == 9) window.state.status = id + ' error ' + JSON.stringify(value);
  };
  document.addEventListener('acceleration', function () { window.state.readings++; });
  document.addEventListener('position', function () { window.state.positions++; });
  function record(id, file) {
    Portico.exec('com.portico.media', 'startAudioRecord', [id, 'documents://' + file], {});
  }
  function watch() {
    Portico.exec('com.portico.accelerometer', 'start', [], { frequency: 100 });
    Portico.exec('com.portico.geolocation', 'startLocation', [], {});
  }
  function call(service, action, options) {
    Portico.exec(service, action, [], options || {});
  }
</script></body></html>)";

// How the page goes.
enum class End { kKill, kLink };

class PageGoneE2ETest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    delegate_.reset();
    E2EFixture::TearDown();
  }

  // Launches the application on kPage (also www/second.html), every host allowed.
  void launch() {
    writeBundle(
        "<key>Plugins</key><dict>"
        "<key>com.portico.media</key><string>PTSound</string>"
        "<key>com.portico.accelerometer</key><string>PTAccelerometer</string>"
        "<key>com.portico.geolocation</key><string>PTLocation</string>"
        "<key>com.portico.capture</key><string>PTCapture</string>"
        "<key>com.portico.filetransfer</key><string>PTFileTransfer</string>"
        "<key>com.portico.httptransfer</key><string>HttpTransferManager</string>"
        "<key>com.portico.commonfunctions</key><string>CommonFunctions</string>"
        "</dict><key>ExternalHosts</key><array><string>127.0.0.1</string></array>",
        kPage);
    testing::writeFile(bundleDir() / "www/second.html", kPage);
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    platform().webViewFactory = webViewFactoryFor(delegate_);
    platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
      return platform::WebKitGtkWebView::createUnprivileged();
    };
    ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions(nullptr));
    evaluateUntil(page(), "typeof record", "function");
    (void)page().stringByEvaluatingJavaScriptFromString("window.old = 'yes'");
  }

  platform::WebView& page() { return *delegate_->webView(); }

  std::string evaluate(const std::string& script) {
    return page().stringByEvaluatingJavaScriptFromString(script);
  }

  // Runs the main loop until the page's `script` answers something other than empty, failing
  // the test after `limit`; returns the answer.
  std::string answerOf(const std::string& script,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string answer;
    spinUntil(
        [&] {
          answer = evaluate(script);
          return !answer.empty();
        },
        script, limit);
    return answer;
  }

  // Ends the page shown, and waits until the next page shows.
  void endPage(End end) {
    if (end == End::kKill) {
      const uint64_t generation = page().pageDocument();
      int reached = 0;
      for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
        if (name.starts_with("WebKitWebProces") && kill(pid, SIGKILL) == 0) ++reached;
      }
      ASSERT_GE(reached, 1);
      // The view notices the end and loads the page again; nothing is asked of the page
      // meanwhile.
      spinUntil([&] { return page().pageDocument() > generation; }, "the page loaded again");
    } else {
      page().evaluateJavaScript("location.href = 'second.html';");
    }
    // A new document: the one the test marked has gone.
    evaluateUntil(page(), "String(window.old) + ' ' + typeof record", "undefined function");
  }

  std::shared_ptr<AppDelegate> delegate_;
};

// The size and the data length its header gives of the WAV file at `path`: a complete file's
// header counts every byte after it.
struct WavSizes {
  uintmax_t file = 0;
  uint32_t data = 0;
};
WavSizes wavSizes(const fs::path& path) {
  // The header only: the waits ask at every turn of the loop while the file grows.
  std::ifstream in(path, std::ios::binary);
  std::string bytes(4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  WavSizes sizes{ec ? bytes.size() : size, 0};
  const size_t data = bytes.find("data");
  if (data == std::string::npos || data + 8 > bytes.size()) return sizes;
  for (int i = 3; i >= 0; --i) {
    sizes.data = (sizes.data << 8) | static_cast<uint8_t>(bytes[data + 4 + i]);
  }
  sizes.data += static_cast<uint32_t>(data + 8);  // the data's end, from the file's start
  return sizes;
}

// Each way a page goes: its process killed, or a link followed.
class PageGoneByE2ETest : public PageGoneE2ETest, public ::testing::WithParamInterface<End> {};

INSTANTIATE_TEST_SUITE_P(Ends, PageGoneByE2ETest, ::testing::Values(End::kKill, End::kLink),
                         [](const ::testing::TestParamInfo<End>& info) {
                           return std::string(info.param == End::kKill ? "Kill" : "Link");
                         });

TEST_P(PageGoneByE2ETest, ARecordingAndTheWatchesEndWithThePageThatStartedThem) {
  // Silence at real speed, whatever sound input the machine has.
  testing::ScopedAudioElement source("PORTICO_AUDIO_SOURCE",
                                     "audiotestsrc is-live=true wave=silence");
  platform().accelerometer = std::make_shared<platform::Accelerometer>(
      platform().mainRunLoop, std::vector<platform::Acceleration>{{0.1, 0.2, 0.3}});
  launch();
  if (HasFatalFailure()) return;
  (void)evaluate("record('old', 'rec-old.wav'); watch();");
  ASSERT_EQ(answerOf("window.state.status"), "old running");
  spinUntil([&] { return evaluate("window.state.readings > 0") == "true"; }, "a reading");
  ASSERT_TRUE(platform().location->locationWanted());
  const fs::path recording = home() / "Documents/rec-old.wav";
  spinUntil([&] { return wavSizes(recording).file > 44; }, "samples in the recording");

  endPage(GetParam());
  // The sensors and the position are let go: nobody asks for them any more.
  spinUntil([&] { return platform().accelerometer->delegateOwner() == nullptr; },
            "the accelerometer to stop", std::chrono::seconds(60));
  EXPECT_FALSE(platform().location->locationWanted());
  // The recording has ended, its file complete, and the next page records at once.
  const WavSizes ended = wavSizes(recording);
  EXPECT_GT(ended.file, 44u);
  EXPECT_EQ(ended.data, ended.file);
  (void)evaluate("record('new', 'rec-new.wav');");
  EXPECT_EQ(answerOf("window.state.status"), "new running");
  EXPECT_EQ(wavSizes(recording).file, ended.file);
  EXPECT_EQ(evaluate("window.state.readings + ' ' + window.state.positions"), "0 0");
}

TEST_P(PageGoneByE2ETest, TheRecordingScreenAPageOpenedClosesWithIt) {
  testing::ScopedAudioElement source("PORTICO_AUDIO_SOURCE",
                                     "audiotestsrc is-live=true wave=silence");
  launch();
  if (HasFatalFailure()) return;
  const std::shared_ptr<container::PorticoViewController> root = delegate_->viewController();
  (void)evaluate("call('com.portico.capture', 'captureAudio')");
  spinUntil([&] { return root->presentedViewController() != nullptr; }, "the screen");
  endPage(GetParam());
  spinUntil([&] { return root->presentedViewController() == nullptr; }, "the screen to close",
            std::chrono::seconds(60));
  // The next page's request finds the screen free, not busy.
  (void)evaluate("call('com.portico.capture', 'captureAudio')");
  spinUntil([&] { return root->presentedViewController() != nullptr; }, "the screen again",
            std::chrono::seconds(60));
}

// A frame's document ends on its own (its frame removed, or moved on to another page): the
// recording and the watch it started end with it, and the page's own watch goes on.
TEST_F(PageGoneE2ETest, AFramesRecordingAndWatchEndWithTheFrameAndThePagesWorkGoesOn) {
  testing::ScopedAudioElement source("PORTICO_AUDIO_SOURCE",
                                     "audiotestsrc is-live=true wave=silence");
  platform().accelerometer = std::make_shared<platform::Accelerometer>(
      platform().mainRunLoop, std::vector<platform::Acceleration>{{0.1, 0.2, 0.3}});
  launch();
  if (HasFatalFailure()) return;
  const struct {
    const char* name;
    const char* end;  // what the page does to the frame
  } cases[] = {
      {"removed", "document.getElementById('f').remove()"},
      {"moved on",
       "var g = document.getElementById('f'); g.removeAttribute('srcdoc');"
       "g.src = 'second.html'"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "rec-fr" + std::to_string(++round) + ".wav";
    (void)evaluate("window.state.readings = 0; watch();");
    // The frame the page writes shares its origin and records and watches the accelerometer.
    // The page reaches into the frame's window before its document has loaded (as pages do to set
    // up their messages): that document then takes over the window of the frame's first, empty
    // one.
    (void)evaluate(
        "var f = document.createElement('iframe'); f.id = 'f';"
        "f.srcdoc = document.documentElement.outerHTML;"
        "f.onload = function () { f.onload = null; f.contentWindow.record('fr', '" +
        file +
        "');"
        "                         f.contentWindow.watch(); };"
        "document.body.appendChild(f); f.contentWindow.early = true;");
    ASSERT_EQ(answerOf("frames[0] && frames[0].state ? frames[0].state.status : ''"), "fr running");
    spinUntil([&] { return evaluate("frames[0].state.readings > 0") == "true"; },
              "the frame's readings");
    const fs::path recording = home() / "Documents" / file;
    spinUntil([&] { return wavSizes(recording).file > 44; }, "samples in the frame's recording");

    (void)evaluate(c.end);
    // The frame's recording ends, its file complete, while the page's watch goes on.
    spinUntil(
        [&] {
          const WavSizes sizes = wavSizes(recording);
          return sizes.data == sizes.file;
        },
        "the frame's recording to end", std::chrono::seconds(60));
    const uintmax_t ended = wavSizes(recording).file;
    const std::string before = evaluate("String(window.state.readings)");
    spinUntil([&] { return evaluate("String(window.state.readings)") != before; },
              "the page's readings to go on");
    EXPECT_NE(platform().accelerometer->delegateOwner(), nullptr);
    // The microphone is free for the page.
    const fs::path own = home() / "Documents" / ("rec-page" + std::to_string(round) + ".wav");
    const std::string id = "page" + std::to_string(round);
    (void)evaluate("record('" + id + "', '" + own.filename().string() + "');");
    EXPECT_EQ(answerOf("window.state.status"), id + " running");
    EXPECT_EQ(wavSizes(recording).file, ended);
    spinUntil([&] { return wavSizes(own).file > 44; }, "samples in the page's recording");
    (void)evaluate("Portico.exec('com.portico.media', 'stopAudioRecord', ['" + id +
                   "'], {});"
                   "Portico.exec('com.portico.accelerometer', 'stop', [], {});"
                   "window.state.status = '';");
    spinUntil(
        [&] {
          const WavSizes sizes = wavSizes(own);
          return sizes.data == sizes.file && platform().accelerometer->delegateOwner() == nullptr;
        },
        "the page's recording and watch to stop");
    (void)evaluate("var g = document.getElementById('f'); if (g) g.remove();");
  }
}

TEST_F(PageGoneE2ETest, TransfersAndRequestsEndWithThePageAndLeaveNoPartialFile) {
  testing::LoopbackHttpServer server;
  // Bodies that never end, a byte at a time: the downloads hold their slots and their partial
  // files until something stops them.
  testing::ScriptedResponse endless;
  endless.action = testing::ScriptedResponse::Action::kEndless;
  endless.body = "x";
  endless.framing = testing::ScriptedResponse::Framing::kChunked;
  endless.trickle = std::chrono::milliseconds(50);
  endless.trickleBodyOnly = true;
  server.route("/slow", endless);
  launch();
  if (HasFatalFailure()) return;
  const size_t slots = plugins::PTFileTransfer::kMaximumRunningTransfers;
  std::string calls;
  for (size_t i = 0; i < slots; ++i) {
    calls += "call('com.portico.filetransfer', 'downloadFile', {url: '" + server.url("/slow") +
             "', filename: 'f" + std::to_string(i) + "'});";
  }
  calls += "call('com.portico.httptransfer', 'get', {url: '" + server.url("/slow") + "'});";
  (void)evaluate(calls);
  spinUntil([&] { return server.requestCount() == slots + 1; }, "every request at the server");
  const fs::path documents = home() / "Documents";
  auto entries = [&] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(documents)) ++count;
    return count;
  };
  EXPECT_EQ(entries(), slots);  // the partial files

  endPage(End::kLink);
  // The next page's download is not held behind the old page's: it reaches the server.
  (void)evaluate("call('com.portico.filetransfer', 'downloadFile', {url: '" + server.url("/slow") +
                 "', filename: 'next'});");
  spinUntil([&] { return server.requestCount() == slots + 2; }, "the next page's download",
            std::chrono::seconds(60));
  auto* transfer = dynamic_cast<plugins::PTFileTransfer*>(
      delegate_->getCommandInstance("com.portico.filetransfer").get());
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->runningTransfers(), 1u);
  EXPECT_EQ(entries(), 1u);  // the next page's own
  auto* http = dynamic_cast<plugins::HttpTransferManager*>(
      delegate_->getCommandInstance("com.portico.httptransfer").get());
  ASSERT_NE(http, nullptr);
  spinUntil([&] { return http->opreationQueue().operationCount() == 0; },
            "the request to be cancelled", std::chrono::seconds(60));
}

TEST_F(PageGoneE2ETest, AClosedBrowserLetsGoOfItsPage) {
  testing::LoopbackHttpServer server;
  server.route("/browser",
               testing::ScriptedResponse::ok("<html><body><script>setInterval(function () {"
                                             "  new Image().src = '/tick?' + Date.now();"
                                             "}, 200);</script></body></html>",
                                             "text/html"));
  launch();
  if (HasFatalFailure()) return;
  (void)evaluate("call('com.portico.commonfunctions', 'openBrowser', {url: '" +
                 server.url("/browser") + "'})");
  auto* functions = dynamic_cast<plugins::CommonFunctions*>(
      delegate_->getCommandInstance("com.portico.commonfunctions").get());
  ASSERT_NE(functions, nullptr);
  spinUntil([&] { return functions->nvgController() != nullptr; }, "the browser");
  auto browser = std::dynamic_pointer_cast<container::KWebViewController>(
      functions->nvgController()->viewControllers().front());
  ASSERT_NE(browser, nullptr);
  spinUntil([&] { return server.requestCount() >= 2; }, "the browser's page running");
  std::weak_ptr<platform::WebView> view = browser->webview();
  ASSERT_FALSE(view.expired());

  browser->cancel();  // Exit
  browser.reset();
  // Nothing keeps the closed browser: its web view, and the page in it, go.
  spinUntil([&] { return view.expired(); }, "the browser's web view to go",
            std::chrono::seconds(60));
  EXPECT_EQ(functions->nvgController(), nullptr);
  EXPECT_TRUE(platform().application->alerts().empty());
}

}  // namespace
}  // namespace portico::app
