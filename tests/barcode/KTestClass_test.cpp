#include "barcode/KTestClass.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "barcode/ScanReaderController.h"
#include "barcode/ScanReaderViewController.h"
#include "container/PageCallbackId.h"
#include "container/PorticoViewController.h"
#include "platform/device/SystemSound.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/utility/PelkMyBarCodePlugin.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/barcode/CameraPage.h"
#include "tests/support/TestPluginContext.h"
#include "tests/support/WavFile.h"

namespace portico::barcode {
namespace {

using container::testing::Answer;
constexpr const char* kBarcode = "com.portico.barcode";
constexpr const char* kScanner = "com.portico.qrscanner";

// The page's barcode plug-in over a scripted camera (none when `withCamera` is false).
class KTestClassTest : public test::CameraPageFixture {
 protected:
  void start(bool withCamera = true) {
    if (!withCamera) camera.reset();
    portico::testing::TempDir sound;
    ASSERT_TRUE(portico::testing::writeWavFile(sound.path() / "s.wav", 8000, 400));
    std::ifstream in(sound.path() / "s.wav", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    writeText("photoShutter.caf", bytes.str());
    launchWith(base::makeDictionary({{kBarcode, "KTestClass"}, {kScanner, "PelkMyBarCodePlugin"}}),
               [this](container::PluginRegistry& registry) {
                 registry.registerClass("KTestClass", [this](const container::PluginContext& c) {
                   auto made = std::make_shared<KTestClass>(c, camera);
                   plugin_ = made;
                   return made;
                 });
                 registry.registerClass(
                     "PelkMyBarCodePlugin", [this](const container::PluginContext& c) {
                       auto made = std::make_shared<plugins::PelkMyBarCodePlugin>(c, camera);
                       scanner_ = made;
                       return made;
                     });
               });
  }

  // The screen presented over the container's root, or null.
  std::shared_ptr<platform::ViewController> presented() {
    auto root = delegate->viewController();
    return root ? root->presentedViewController() : nullptr;
  }

  // Starts a scan and waits until the camera runs.
  std::shared_ptr<ScanReaderViewController> startScan(const char* callbackId = "Scan1") {
    EXPECT_TRUE(call(kBarcode, "callzebrascan", base::Value(base::Dictionary::make()),
                     base::makeArray({callbackId}))
                    .empty());
    auto screen = std::dynamic_pointer_cast<ScanReaderViewController>(presented());
    EXPECT_TRUE(screen);
    if (!screen) return nullptr;
    EXPECT_TRUE(spinUntil([&] { return screen->readerView()->isRunning(); }));
    return screen;
  }

  std::weak_ptr<KTestClass> plugin_;
  std::weak_ptr<plugins::PelkMyBarCodePlugin> scanner_;  // the QR scanner plug-in, once made
};

TEST_F(KTestClassTest, AQRCodeAnswersItsTextPlaysTheSoundsAndEndsTheReader) {
  start();
  auto screen = startScan();
  ASSERT_TRUE(screen);
  // I2/5 is switched off for the page's scans.
  EXPECT_TRUE(screen->shutter()->isHidden() || screen->shutter()->alpha() < 1);
  std::vector<Answer> got =
      showUntilAnswered(test::qrPicture("https://example.com/a?b=1", {640, 480, 200, 120, 4}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].success);
  EXPECT_EQ(got[0].callbackId, "Scan1");
  EXPECT_EQ(got[0].status, 1);
  EXPECT_EQ(got[0].message, base::Value("https://example.com/a?b=1"));
  const auto& played = platform().systemSound->played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], platform::kSystemSoundIdVibrate);
  EXPECT_EQ(platform().systemSound->soundFile(played[1]).filename(), "photoShutter.caf");
  EXPECT_EQ(presented(), nullptr);
  EXPECT_FALSE(screen->readerView()->isStarted());
}

TEST_F(KTestClassTest, InterleavedTwoOfFiveIsNeverAnsweredButEAN13Is) {
  start();
  ASSERT_TRUE(startScan());
  EXPECT_TRUE(showUntilAnswered(test::i25Picture("12345670", {640, 480, 100, 150, 3}),
                                std::chrono::seconds(2))
                  .empty());
  std::string digits = "400638133393";
  std::vector<Answer> got = showUntilAnswered(test::ean13Picture(digits, {640, 480, 120, 150, 3}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, base::Value(digits + test::ean13CheckDigit(digits)));
}

TEST_F(KTestClassTest, CancelAnswersCanceledAndTheNewestRequestIsAnswered) {
  start();
  auto first = startScan("Scan1");
  ASSERT_TRUE(first);
  first->cancel();
  std::vector<Answer> got = takeAnswers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].success);
  EXPECT_EQ(got[0].callbackId, "Scan1");
  EXPECT_EQ(got[0].status, 9);
  EXPECT_EQ(got[0].message, base::Value("canceled"));
  EXPECT_EQ(presented(), nullptr);
}

// A second request while the screen is up takes that screen over: the first request hears
// "canceled" at once, the newest hears the code or the Cancel, each exactly once, and the screen
// is gone afterwards. Run under the address sanitizer this also shows that the screen on display
// is never freed while the window still shows it.
TEST_F(KTestClassTest, ASecondRequestTakesTheScreenOverAndEveryRequestIsAnsweredOnce) {
  struct Case {
    const char* name;
    bool byCode;
  };
  start();
  for (const Case& c : {Case{"a code", true}, Case{"Cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto screen = startScan("Scan1");
    ASSERT_TRUE(screen);
    std::vector<Answer> superseded =
        call(kBarcode, "callzebrascan", base::Value(base::Dictionary::make()),
             base::makeArray({"Scan2"}));
    ASSERT_EQ(superseded.size(), 1u);
    EXPECT_EQ(superseded[0].callbackId, "Scan1");
    EXPECT_FALSE(superseded[0].success);
    EXPECT_EQ(superseded[0].status, 9);
    EXPECT_EQ(superseded[0].message, base::Value("canceled"));
    // One screen at a time: the one on display serves the newest request.
    EXPECT_EQ(presented(), screen);
    std::vector<Answer> got;
    if (c.byCode) {
      got = showUntilAnswered(test::qrPicture("second", {640, 480, 200, 120, 4}));
    } else {
      screen->cancel();
      got = takeAnswers();
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callbackId, "Scan2");
    EXPECT_EQ(got[0].success, c.byCode);
    EXPECT_EQ(got[0].status, c.byCode ? 1 : 9);
    EXPECT_EQ(got[0].message, base::Value(c.byCode ? "second" : "canceled"));
    EXPECT_EQ(presented(), nullptr);
    // Frames still on their way and a late Cancel reach no one.
    EXPECT_TRUE(
        showUntilAnswered(test::qrPicture("late", {640, 480, 200, 120, 4}), std::chrono::seconds(1))
            .empty());
    screen->cancel();
    EXPECT_TRUE(takeAnswers().empty());
  }
}

// The reader and the browser belong to the document that asked for them: a frame's reader leaves
// (unanswered) and a frame's browser closes when the frame ends, while the page's stay up when
// one of its frames ends; the end of a frame whose scan the page took over leaves the reader to
// the page.
TEST_F(KTestClassTest, TheReaderAndTheBrowserEndWithTheDocumentThatAskedForThem) {
  start();
  platform().browserWebViewFactory = [] { return std::make_shared<platform::FakeWebView>(); };
  ASSERT_TRUE(startScan());  // makes the plug-in
  std::dynamic_pointer_cast<ScanReaderViewController>(presented())->cancel();
  takeAnswers();
  struct Case {
    const char* name;
    const char* action;
    std::vector<bool> callers;  // in order: true for the frame, false for the page
    bool leavePage;             // else the frame is removed
    bool staysUp;
  };
  const Case cases[] = {
      {"the frame's reader", "callzebrascan", {true}, false, false},
      {"the page's reader", "callzebrascan", {false}, false, true},
      {"the page's reader after the frame's", "callzebrascan", {true, false}, false, true},
      {"the page's reader, the page left", "callzebrascan", {false}, true, false},
      {"the frame's browser", "sayhello", {true}, false, false},
      {"the page's browser", "sayhello", {false}, false, true},
      {"the page's browser, the page left", "sayhello", {false}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t page = webView->pageDocument();
    const uint64_t frame =
        webView->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
    for (bool byFrame : c.callers) {
      base::ArrayRef arguments = base::Array::make({base::Value(
          container::bindCallbackId(byFrame ? frame : page, byFrame ? "frame" : "page"))});
      base::DictionaryRef options = base::Dictionary::make({{"url", "https://example.test/"}});
      std::shared_ptr<KTestClass> plugin = plugin_.lock();
      container::PTPlugin::CallerScope scope(
          *plugin, portico::testing::callerOf(*plugin, byFrame ? frame : page));
      (*plugin->action(c.action))(*arguments, *options);
    }
    std::shared_ptr<platform::ViewController> screen = presented();
    ASSERT_TRUE(screen);
    if (c.leavePage) {
      webView->navigate(bundlePage("other.html"), platform::NavigationType::LinkClicked);
      webView->finishLoad();
    } else {
      webView->removeFrameDocument(frame);
    }
    EXPECT_EQ(presented() == screen, c.staysUp);
    EXPECT_TRUE(takeAnswers().empty());
    if (!c.staysUp) continue;
    if (auto reader = std::dynamic_pointer_cast<ScanReaderViewController>(screen)) {
      reader->cancel();
      std::vector<Answer> got = takeAnswers();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].callbackId, "page");
      EXPECT_EQ(got[0].message, base::Value("canceled"));
    } else {
      presented()->dismissModalViewControllerAnimated(false);
    }
    EXPECT_EQ(presented(), nullptr);
  }
}

// A new scan after one ended gets a screen of its own.
TEST_F(KTestClassTest, AScanAfterAnEndedOneShowsANewScreen) {
  start();
  auto first = startScan("Scan1");
  ASSERT_TRUE(first);
  first->cancel();
  ASSERT_EQ(takeAnswers().size(), 1u);
  auto second = startScan("Scan2");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  std::vector<Answer> got = showUntilAnswered(test::qrPicture("again", {640, 480, 200, 120, 4}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "Scan2");
  EXPECT_EQ(got[0].message, base::Value("again"));
}

// The barcode reader and the QR scanner are two plug-ins with a screen each: asked for in the same
// turn, the second screen shows over the first. Whichever leaves first takes only its own screen
// away; the other stays up and still answers its own call.
TEST_F(KTestClassTest, WithTheQRScannerUpEachScreenLeavesAloneAndEachCallIsAnsweredOnce) {
  struct Case {
    const char* name;
    bool readerFirst;  // the reader is asked for first, so the QR screen shows over it
  };
  start();
  const std::string digits = "400638133393";
  for (const Case& c :
       {Case{"QR screen over the reader", true}, Case{"reader over the QR screen", false}}) {
    SCOPED_TRACE(c.name);
    auto openReader = [&] {
      EXPECT_TRUE(call(kBarcode, "callzebrascan", base::Value(base::Dictionary::make()),
                       base::makeArray({"Scan1"}))
                      .empty());
    };
    auto openScanner = [&] {
      EXPECT_TRUE(call(kScanner, "openScanner", base::Value(base::Dictionary::make()),
                       base::makeArray({"QR1"}))
                      .empty());
    };
    if (c.readerFirst) {
      openReader();
      openScanner();
    } else {
      openScanner();
      openReader();
    }
    auto reader = std::dynamic_pointer_cast<ScanReaderViewController>(
        plugin_.lock()->reader()->readerViewController());
    ASSERT_TRUE(reader);
    auto qr = scanner_.lock()->pelkMyBarCodeViewController();
    ASSERT_TRUE(qr);
    ASSERT_EQ(presented(), c.readerFirst ? reader : std::shared_ptr<platform::ViewController>(qr));
    ASSERT_TRUE(spinUntil([&] { return reader->readerView()->isRunning(); }));
    if (c.readerFirst) {
      // The reader reads first (an EAN-13, which the QR screen does not look for).
      std::vector<Answer> got =
          showUntilAnswered(test::ean13Picture(digits, {640, 480, 120, 150, 3}));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].callbackId, "Scan1");
      EXPECT_EQ(got[0].message, base::Value(digits + test::ean13CheckDigit(digits)));
      ASSERT_EQ(presented(), qr);
      got = showUntilAnswered(test::qrPicture("for the scanner", {640, 480, 200, 120, 4}));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].callbackId, "QR1");
      EXPECT_TRUE(got[0].success);
      EXPECT_EQ(got[0].message, base::Value("for the scanner"));
    } else {
      // The QR screen is left with its back button, which answers nothing.
      qr->cancelScanner();
      EXPECT_TRUE(takeAnswers().empty());
      ASSERT_EQ(presented(), reader);
      EXPECT_TRUE(reader->readerView()->isRunning());
      std::vector<Answer> got =
          showUntilAnswered(test::ean13Picture(digits, {640, 480, 120, 150, 3}));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].callbackId, "Scan1");
      EXPECT_TRUE(got[0].success);
    }
    EXPECT_EQ(presented(), nullptr);
    EXPECT_TRUE(takeAnswers().empty());
  }
}

TEST_F(KTestClassTest, OpenurlHandsTheAddressToTheDesktopOrAnswersAnError) {
  start();
  EXPECT_TRUE(call(kBarcode, "openurl",
                   base::Value(base::makeDictionary({{"url", "https://example.com/x"}})))
                  .empty());
  ASSERT_TRUE(spinUntil([&] { return !desktop->opened.empty(); }));
  EXPECT_EQ(desktop->opened.back(), "https://example.com/x");
  Answer missing = callOnce(kBarcode, "openurl");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.status, 9);
  EXPECT_EQ(missing.message, base::Value("Error"));
}

TEST_F(KTestClassTest, WithoutACameraTheStillPictureReaderIsPresented) {
  start(/*withCamera=*/false);
  EXPECT_TRUE(call(kBarcode, "callzebrascan").empty());
  auto reader = std::dynamic_pointer_cast<ScanReaderController>(presented());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->className(), "ScanReaderController");
  EXPECT_TRUE(logged("ScanReaderViewController: Falling back to ScanReaderController"));
}

}  // namespace
}  // namespace portico::barcode
