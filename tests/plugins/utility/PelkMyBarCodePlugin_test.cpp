#include "plugins/utility/PelkMyBarCodePlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "container/PageCallbackId.h"
#include "container/PorticoViewController.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/barcode/CameraPage.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

using container::testing::Answer;
constexpr const char* kScanner = "com.portico.qrscanner";

TEST(PelkMyBarCodeLayoutTest, TheWindowOfA320x480Screen) {
  PelkMyBarCodeLayout l = PelkMyBarCodeLayout::forScreen({{0, 0}, {320, 480}});
  EXPECT_FLOAT_EQ(l.scannerW, 160);
  EXPECT_NEAR(l.scannerX, 137.14, 0.01);
  EXPECT_NEAR(l.scannerY, 137.14, 0.01);
  EXPECT_FLOAT_EQ(l.left(), 80);
  EXPECT_FLOAT_EQ(float(l.rightVeil().origin.x), 240);
  EXPECT_NEAR(l.lowerVeil().origin.y, 297.14, 0.01);
  EXPECT_FLOAT_EQ(float(l.scanLine().size.width), 120);
  EXPECT_FLOAT_EQ(float(l.scanLine().origin.y), 160);
  // The line moves down a point at a time and restarts once past the window's bottom less 20.
  EXPECT_FLOAT_EQ(nextScanLineTop(200, l), 201);
  EXPECT_NEAR(nextScanLineTop(277.2f, l), 157.14, 0.01);
  platform::Rect roi = l.rectOfInterest();
  EXPECT_NEAR(roi.origin.x, 137.142857 / 480, 1e-6);
  EXPECT_NEAR(roi.origin.y, 0.25, 1e-6);
  EXPECT_NEAR(roi.size.width, 1.0 / 3, 1e-6);
  EXPECT_NEAR(roi.size.height, 0.5, 1e-6);
  EXPECT_EQ(l.cornerStrokes().size(), 8u);
  EXPECT_EQ(l.cornerStrokes()[0].first, (platform::Point{82, 137.142857f + 2}));
}

class PelkMyBarCodeTest : public barcode::test::CameraPageFixture {
 protected:
  void SetUp() override {
    launchWith(
        base::makeDictionary({{kScanner, "PelkMyBarCodePlugin"}}),
        [this](container::PluginRegistry& registry) {
          registry.registerClass("PelkMyBarCodePlugin", [this](const container::PluginContext& c) {
            auto made = std::make_shared<PelkMyBarCodePlugin>(c, withoutCamera ? nullptr : camera);
            plugin = made;
            return made;
          });
        });
  }
  std::shared_ptr<PelkMyBarCodeViewController> open() {
    EXPECT_TRUE(call(kScanner, "openScanner",
                     base::Value(base::makeDictionary({{"descText", "Put the code in the box"}})),
                     base::makeArray({"Scan7"}))
                    .empty());
    auto screen = plugin.lock()->pelkMyBarCodeViewController();
    EXPECT_EQ(delegate->viewController()->presentedViewController(), screen);
    return screen;
  }
  // Opens a scan that ends at once with the camera error (a refused or missing camera), the
  // screen gone.
  void expectCameraError(const std::string& text) {
    std::vector<Answer> got = call(kScanner, "openScanner", base::Value(base::Dictionary::make()),
                                   base::makeArray({"Scan7"}));
    auto screen = plugin.lock()->pelkMyBarCodeViewController();
    EXPECT_TRUE(screen->hasCameraAuthor());
    EXPECT_EQ(delegate->viewController()->presentedViewController(), nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].success);
    EXPECT_EQ(got[0].callbackId, "Scan7");
    EXPECT_EQ(got[0].status, 9);
    EXPECT_EQ(got[0].message, base::Value(text));
  }
  std::weak_ptr<PelkMyBarCodePlugin> plugin;
  bool withoutCamera = false;  // read when the plug-in is made, by the first call
};

// The camera's frames are 1280 × 720 (the high preset); the window covers x 366-792, y 180-540.
TEST_F(PelkMyBarCodeTest, ACodeInsideTheWindowAnswersItsTextAndEndsTheScan) {
  auto screen = open();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->descLabel()->text(), "Put the code in the box");
  EXPECT_TRUE(screen->session()->isRunning());
  EXPECT_TRUE(screen->isTimerRunning());
  // A code outside the window is never answered.
  EXPECT_TRUE(showUntilAnswered(barcode::test::qrPicture("outside", {1280, 720, 20, 20, 6}),
                                std::chrono::seconds(2))
                  .empty());
  std::vector<Answer> got = showUntilAnswered(
      barcode::test::qrPicture("abc", {1280, 720, 520, 260, 8}), std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].success);
  EXPECT_EQ(got[0].callbackId, "Scan7");
  EXPECT_EQ(got[0].status, 1);
  EXPECT_EQ(got[0].message, base::Value("abc"));
  EXPECT_FALSE(screen->session()->isRunning());
  EXPECT_FALSE(screen->isTimerRunning());
  EXPECT_EQ(delegate->viewController()->presentedViewController(), nullptr);
}

// Given a new size while it shows (the window resized), in either direction, the scanner lays out
// again for it: its window, veils and marks, its text and its bar follow the new screen, every
// view lies on it, and the part of the picture read for codes is the new window's.
TEST_F(PelkMyBarCodeTest, ANewSizeLaysTheScannerOutAgain) {
  auto screen = open();
  ASSERT_TRUE(screen);
  for (const platform::Size size :
       {platform::Size{360, 720}, platform::Size{1280, 900}, platform::Size{320, 480}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    screen->viewWillTransitionToSize(size);
    const PelkMyBarCodeLayout expected = PelkMyBarCodeLayout::forScreen({{0, 0}, size});
    EXPECT_FLOAT_EQ(screen->layout().w, float(size.width));
    EXPECT_FLOAT_EQ(screen->layout().scannerW, expected.scannerW);
    EXPECT_EQ(screen->view()->frame().size, size);
    for (const auto& view : screen->view()->subviews()) {
      const platform::Rect f = view->frame();
      EXPECT_TRUE(f.origin.x >= 0 && f.origin.y >= 0 && f.origin.x + f.size.width <= size.width &&
                  f.origin.y + f.size.height <= size.height + 0.01)
          << f.origin.x << "," << f.origin.y << " " << f.size.width << "x" << f.size.height;
    }
    EXPECT_EQ(screen->navigationBar()->frame().size.width, size.width);
    // The text fills the band under the window, but for a margin at each side.
    const platform::Rect desc = screen->descLabel()->frame();
    EXPECT_EQ(desc.origin.y, expected.lowerVeil().origin.y);
    EXPECT_EQ(desc.size.height, expected.lowerVeil().size.height);
    EXPECT_GT(desc.origin.x, 0);
    EXPECT_DOUBLE_EQ(desc.origin.x + desc.size.width / 2, size.width / 2);
    // The title stays in the middle of the bar.
    const platform::Rect title = screen->titleLabel()->frame();
    EXPECT_EQ(title.origin.y, 0);
    EXPECT_DOUBLE_EQ(title.origin.x + title.size.width / 2, size.width / 2);
    EXPECT_EQ(screen->output()->rectOfInterest(), expected.rectOfInterest());
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const platform::Color& a, const platform::Color& b) {
  auto luminance = [](const platform::Color& c) {
    auto linear = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `over` seen through `veil` (its alpha).
platform::Color through(const platform::Color& veil, const platform::Color& over) {
  auto mix = [&](double v, double o) { return v * veil.alpha + o * (1 - veil.alpha); };
  return {mix(veil.red, over.red), mix(veil.green, over.green), mix(veil.blue, over.blue), 1};
}

// The screen's title is text in its bar, not a button: a screen reader hears the bar's Back and
// Torch as its only buttons. The colours the screen chooses give its texts a contrast of 4.5:1 at
// least: the title on the bar, and the text under the window on the veil over any picture.
TEST_F(PelkMyBarCodeTest, TheTitleIsTextAndTheTextsStandOutFromTheirBackground) {
  auto screen = open();
  ASSERT_TRUE(screen);
  platform::UIDriver driver(platform().application);
  ASSERT_FALSE(driver.screens().empty());
  EXPECT_EQ(driver.screens().back().title, PelkMyBarCodeViewController::kTitle);
  EXPECT_EQ(driver.screens().back().buttons, (std::vector<std::string>{"Back", "Torch"}));
  const auto& title = screen->titleLabel();
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), PelkMyBarCodeViewController::kTitle);
  EXPECT_EQ(title->superview(), screen->view());
  ASSERT_TRUE(screen->navigationBar()->backgroundColor());
  EXPECT_GE(contrast(title->textColor(), *screen->navigationBar()->backgroundColor()), 4.5);
  const platform::Color veil{0, 0, 0, 0.7};
  for (const platform::Color& picture : {platform::Color::white(1), platform::Color::black()}) {
    EXPECT_GE(contrast(screen->descLabel()->textColor(), through(veil, picture)), 4.5);
  }
}

// The scan line moves while the desktop's animations are on. Switched off, before the scanner
// opens or while it shows, the line stands where it is and its timer no longer runs; switched on
// again, it moves on. Once the scan has ended, the switch starts nothing.
TEST_F(PelkMyBarCodeTest, TheScanLineStandsStillWhileTheDesktopsAnimationsAreOff) {
  platform::Application& application = *platform().application;
  auto lineTop = [](const auto& screen) { return screen->scanView()->frame().origin.y; };
  for (const bool offFirst : {true, false}) {
    SCOPED_TRACE(offFirst ? "off before the scanner opens" : "off while it shows");
    application.setAnimationsEnabled(!offFirst);
    auto screen = open();
    ASSERT_TRUE(screen);
    if (!offFirst) {
      const double top = lineTop(screen);
      loop().advance(std::chrono::milliseconds(100));
      EXPECT_GT(lineTop(screen), top);
      application.setAnimationsEnabled(false);
    }
    EXPECT_FALSE(screen->isTimerRunning());
    loop().advance(std::chrono::milliseconds(20));  // what a step under way still does
    const double still = lineTop(screen);
    loop().advance(std::chrono::seconds(1));
    EXPECT_EQ(lineTop(screen), still);
    EXPECT_FALSE(screen->isTimerRunning());

    application.setAnimationsEnabled(true);
    EXPECT_TRUE(screen->isTimerRunning());
    loop().advance(std::chrono::milliseconds(100));
    EXPECT_NE(lineTop(screen), still);

    screen->cancelScanner();
    application.setAnimationsEnabled(false);
    application.setAnimationsEnabled(true);
    EXPECT_FALSE(screen->isTimerRunning());
  }
}

TEST_F(PelkMyBarCodeTest, TwoCodesInOneFrameAnswerTheFirst) {
  auto screen = open();
  ASSERT_TRUE(screen);
  screen->captureOutput({{platform::kMetadataObjectTypeQRCode, "first", {}},
                         {platform::kMetadataObjectTypeQRCode, "second", {}}});
  std::vector<Answer> got = takeAnswers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, base::Value("first"));
}

TEST_F(PelkMyBarCodeTest, RefusedCameraAccessAnswersTheErrorText) {
  camera->setAuthorizationStatus(platform::CaptureAuthorizationStatus::Denied);
  expectCameraError(PelkMyBarCodeViewController::kCameraRefusedText);
}

TEST_F(PelkMyBarCodeTest, BackOrEscapeAnswersNothingAndSwitchesEverythingOff) {
  auto screen = open();
  ASSERT_TRUE(screen);
  screen->openScannerFlash();
  EXPECT_TRUE(screen->torchIsOn());
  EXPECT_EQ(screen->device()->torchMode(), 1);
  EXPECT_EQ(screen->device()->flashMode(), 1);
  // Escape presses the screen's cancel control: the bar's back item, the first.
  std::shared_ptr<platform::Control> back = screen->cancelControl();
  ASSERT_TRUE(back);
  EXPECT_EQ(back, std::shared_ptr<platform::Control>(screen->navigationBar()->items().front()));
  back->press();
  EXPECT_FALSE(screen->torchIsOn());
  EXPECT_EQ(screen->device()->torchMode(), 0);
  EXPECT_FALSE(screen->session()->isRunning());
  EXPECT_FALSE(screen->isTimerRunning());
  EXPECT_EQ(delegate->viewController()->presentedViewController(), nullptr);
  // The page hears nothing, and the plug-in no longer holds the scan's callback id.
  EXPECT_TRUE(takeAnswers().empty());
  const base::ArrayRef& kept = plugin.lock()->barCodeArgs();
  EXPECT_TRUE(!kept || kept->empty());
  // Nothing the screen does afterwards answers the scan.
  screen->cancelScanner();
  screen->captureOutput({{platform::kMetadataObjectTypeQRCode, "late", {}}});
  plugin.lock()->callPelkMyBarCodeErrResult("late");
  EXPECT_TRUE(takeAnswers().empty());
  // The next scan is answered as usual.
  auto next = open();
  ASSERT_TRUE(next);
  next->captureOutput({{platform::kMetadataObjectTypeQRCode, "again", {}}});
  std::vector<Answer> got = takeAnswers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "Scan7");
  EXPECT_EQ(got[0].message, base::Value("again"));
}

// A second request while the scanner is up takes it over: the first hears "canceled" at once,
// the second the code, each once; with the back button the second hears nothing, as any scan
// left that way. One screen at a time, gone afterwards.
TEST_F(PelkMyBarCodeTest, ASecondRequestTakesTheScannerOverAndTheFirstHearsCanceled) {
  for (bool byCode : {true, false}) {
    SCOPED_TRACE(byCode ? "a code" : "back");
    auto screen = open();
    ASSERT_TRUE(screen);
    std::vector<Answer> superseded = call(
        kScanner, "openScanner", base::Value(base::Dictionary::make()), base::makeArray({"Scan8"}));
    ASSERT_EQ(superseded.size(), 1u);
    EXPECT_FALSE(superseded[0].success);
    EXPECT_EQ(superseded[0].callbackId, "Scan7");
    EXPECT_EQ(superseded[0].status, 9);
    EXPECT_EQ(superseded[0].message, base::Value("canceled"));
    EXPECT_EQ(plugin.lock()->pelkMyBarCodeViewController(), screen);
    EXPECT_EQ(delegate->viewController()->presentedViewController(), screen);
    if (byCode) {
      screen->captureOutput({{platform::kMetadataObjectTypeQRCode, "abc", {}}});
      std::vector<Answer> got = takeAnswers();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].success);
      EXPECT_EQ(got[0].callbackId, "Scan8");
      EXPECT_EQ(got[0].message, base::Value("abc"));
    } else {
      screen->cancelScanner();
      EXPECT_TRUE(takeAnswers().empty());
    }
    EXPECT_EQ(delegate->viewController()->presentedViewController(), nullptr);
    screen->captureOutput({{platform::kMetadataObjectTypeQRCode, "late", {}}});
    EXPECT_TRUE(takeAnswers().empty());
  }
}

// A scanner the page opened closes with the page, whichever way it went, as its back button
// would: the camera stops, nobody is answered, and the next page's scan opens a new scanner.
TEST_F(PelkMyBarCodeTest, TheScannerClosesWithThePageThatOpenedIt) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "the process's end" : "a link");
    auto screen = open();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->session()->isRunning());
    if (crash) {
      webView->endWebProcess(platform::WebProcessEnd::Crashed);
    } else {
      webView->navigate(bundlePage("other.html"), platform::NavigationType::LinkClicked);
    }
    webView->finishLoad();
    EXPECT_FALSE(screen->session()->isRunning());
    EXPECT_FALSE(screen->isTimerRunning());
    EXPECT_EQ(delegate->viewController()->presentedViewController(), nullptr);
    EXPECT_TRUE(takeAnswers().empty());
  }
}

// The waiting scan belongs to the document that asked for it: when that document ends, the
// scanner closes as its back button would (camera off, nobody answered), while the end of a
// document whose request was replaced (or that asked for nothing) leaves the scanner to the page.
TEST_F(PelkMyBarCodeTest, TheScannerClosesWithTheDocumentOfTheWaitingScan) {
  open();  // makes the plug-in
  plugin.lock()->pelkMyBarCodeViewController()->cancelScanner();
  takeAnswers();
  struct Case {
    const char* name;
    std::vector<bool> requests;  // in order: true for the frame, false for the page
    bool staysOpen;
  };
  const Case cases[] = {{"the frame's scan", {true}, false},
                        {"the page's scan", {false}, true},
                        {"the page's scan after the frame's", {true, false}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t page = webView->pageDocument();
    const uint64_t frame =
        webView->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
    for (bool byFrame : c.requests) {
      base::ArrayRef arguments = base::Array::make({base::Value(
          container::bindCallbackId(byFrame ? frame : page, byFrame ? "frame" : "page"))});
      base::DictionaryRef options = base::Dictionary::make();
      container::PTPlugin::CallerScope scope(
          *plugin.lock(), portico::testing::callerOf(*plugin.lock(), byFrame ? frame : page));
      plugin.lock()->openScanner(*arguments, *options);
    }
    auto screen = plugin.lock()->pelkMyBarCodeViewController();
    ASSERT_TRUE(screen);
    ASSERT_EQ(delegate->viewController()->presentedViewController(), screen);
    webView->removeFrameDocument(frame);
    EXPECT_EQ(screen->session()->isRunning(), c.staysOpen);
    EXPECT_EQ(delegate->viewController()->presentedViewController() != nullptr, c.staysOpen);
    EXPECT_TRUE(takeAnswers().empty());
    if (c.staysOpen) {
      screen->captureOutput({{platform::kMetadataObjectTypeQRCode, "abc", {}}});
      std::vector<Answer> got = takeAnswers();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].callbackId, "page");
      EXPECT_EQ(got[0].message, base::Value("abc"));
    }
    EXPECT_EQ(delegate->viewController()->presentedViewController(), nullptr);
  }
}

// Without a camera (none at all, or a system without devices) the scan ends at once with the
// same code, instead of a black scanner that can never read anything; the text asks for a camera
// to be connected or allowed (not for a phone's privacy settings).
TEST_F(PelkMyBarCodeTest, NoCameraAnswersTheCameraErrorAtOnce) {
  withoutCamera = true;
  expectCameraError(PelkMyBarCodeViewController::kNoCameraText);
}

TEST_F(PelkMyBarCodeTest, ACameraSystemWithoutDevicesAnswersTheCameraErrorAtOnce) {
  camera->setDevices({});
  expectCameraError(PelkMyBarCodeViewController::kNoCameraText);
}

}  // namespace
}  // namespace portico::plugins
