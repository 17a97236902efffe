#include "barcode/ScanReaderViewController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "barcode/ScanReaderController.h"
#include "base/Exception.h"
#include "container/PorticoViewController.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/fake/FakeURLOpener.h"
#include "platform/media/CaptureSession.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Toolbar.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/barcode/CameraPage.h"

namespace portico::barcode {
namespace {

// The camera screen presented over a root screen, with the container's services (its bundle
// holds the help page).
class ScanReaderScreenTest : public test::CameraPageFixture {
 protected:
  void SetUp() override {
    writeText("zbar-help.html", "<html><script>function onScanHelp(o) {}</script></html>");
    writeText("zbar-back.png", "");
    installPlatform();
    root = std::make_shared<platform::ViewController>();
    root->view();
  }
  ScanReaderScreenServices services() {
    ScanReaderScreenServices s;
    s.reader.mainLoop = platform().mainRunLoop;
    s.reader.notifications = platform().notificationCenter;
    s.reader.deviceProfile = platform().deviceProfile;
    s.reader.camera = camera;
    s.help.mainLoop = platform().mainRunLoop;
    s.help.bundle = platform().bundle;
    s.help.application = platform().application;
    s.help.appRouter = platform().appRouter;
    s.help.webViewFactory = platform().webViewFactory;
    s.application = platform().application;
    return s;
  }
  std::shared_ptr<ScanReaderViewController> present() {
    auto screen = ScanReaderViewController::make(services());
    root->presentViewController(screen, true);
    return screen;
  }
  std::shared_ptr<platform::ViewController> root;
};

TEST_F(ScanReaderScreenTest, CancelDependsOnTheDelegate) {
  auto screen = present();
  screen->cancel();  // no delegate: nothing
  EXPECT_EQ(root->presentedViewController(), screen);
  auto delegate = std::make_shared<ScanReaderDelegate>();
  screen->setReaderDelegate(delegate);
  screen->cancel();  // a delegate without didCancel: the screen dismisses itself
  EXPECT_EQ(root->presentedViewController(), nullptr);
  screen = present();
  int cancels = 0;
  delegate->didCancel = [&](ScanReader&) { ++cancels; };
  screen->setReaderDelegate(delegate);
  screen->cancel();  // the delegate's call; it dismisses
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(root->presentedViewController(), screen);
}

TEST_F(ScanReaderScreenTest, PresetsFixedPropertiesAndMappings) {
  auto screen = present();
  EXPECT_EQ(screen->readerView()->session()->sessionPreset(),
            platform::kCaptureSessionPreset640x480);
  EXPECT_TRUE(logged("ScanReaderViewController: set session preset=AVCaptureSessionPreset640x480"));
  screen->setVideoQuality(6);
  EXPECT_TRUE(logged("ScanReaderViewController: unable to set session preset=(null)"));
  EXPECT_EQ(screen->readerView()->session()->sessionPreset(),
            platform::kCaptureSessionPreset640x480);
  EXPECT_THROW(screen->setSourceType(0), base::Exception);
  EXPECT_THROW(screen->setTakesPicture(true), base::Exception);
  EXPECT_NO_THROW(screen->setSourceType(1));
  EXPECT_NO_THROW(screen->setMaxScanDimension(100));
  EXPECT_EQ(screen->maxScanDimension(), 640);
  EXPECT_EQ(torchModeForFlashMode(5), 0);
  EXPECT_EQ(torchModeForFlashMode(0), 2);
  EXPECT_EQ(positionForCameraDevice(-1), -1);
  EXPECT_FALSE(screen->shouldAutorotateToInterfaceOrientation(3));
  EXPECT_TRUE(screen->shouldAutorotateToInterfaceOrientation(1));
}

TEST_F(ScanReaderScreenTest, HelpShowsOnceTellsItsReasonAndGuardsExternalLinks) {
  auto screen = present();
  screen->info();
  auto help = screen->helpController();
  ASSERT_TRUE(help);
  screen->showHelpWithReason("FAIL");  // shown already: nothing
  EXPECT_EQ(screen->helpController(), help);
  EXPECT_EQ(help->reason(), "INFO");
  auto page = std::dynamic_pointer_cast<platform::FakeWebView>(help->webView());
  ASSERT_TRUE(page);
  page->finishLoad();
  EXPECT_FALSE(page->isHidden());
  ASSERT_FALSE(page->evaluatedScripts().empty());
  EXPECT_EQ(page->evaluatedScripts().back(), "onScanHelp({reason:\"INFO\"});");
  // A local link is followed and shows Back.
  std::string local = "file://" + (bundleDir() / "zbar-help-tips.html").string();
  EXPECT_TRUE(page->navigate(local, platform::NavigationType::LinkClicked));
  page->finishLoad();
  ASSERT_EQ(help->toolbar()->items().size(), 3u);
  EXPECT_EQ(help->toolbar()->items().front()->accessibilityLabel(), "Back");
  // An external link is asked about; Cancel leaves it, OK hands it to the desktop.
  EXPECT_FALSE(page->navigate("https://example.com/more", platform::NavigationType::LinkClicked));
  ASSERT_EQ(application->alerts().size(), 1u);
  EXPECT_EQ(application->alerts()[0]->title(), "Open External Link");
  application->pressAlertButton(*application->alerts()[0], 0);
  EXPECT_FALSE(page->navigate("https://example.com/more", platform::NavigationType::LinkClicked));
  application->pressAlertButton(*application->alerts()[0], 1);
  ASSERT_TRUE(spinUntil([&] { return !desktop->opened.empty(); }));
  EXPECT_EQ(desktop->opened, std::vector<std::string>{"https://example.com/more"});
  // Done fades the page out and takes it away.
  help->toolbar()->items().back()->press();
  ASSERT_TRUE(spinUntil([&] { return screen->helpController() == nullptr; }));
}

// Given a new size while it shows (the window resized), in either direction, the reader lays out
// again: the live view above the controls, which run along the new bottom across the new width,
// and the help page over it all with its toolbar at the bottom.
TEST_F(ScanReaderScreenTest, ANewSizeLaysTheReaderAndItsHelpOutAgain) {
  auto screen = present();
  screen->info();
  ASSERT_TRUE(screen->helpController());
  for (const platform::Size size :
       {platform::Size{1280, 900}, platform::Size{320, 480}, platform::Size{360, 720}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    screen->viewWillTransitionToSize(size);
    EXPECT_EQ(screen->view()->frame().size, size);
    EXPECT_EQ(screen->readerView()->frame(),
              (platform::Rect{{0, 0}, {size.width, size.height - 54}}));
    EXPECT_EQ(screen->controls()->frame(),
              (platform::Rect{{0, size.height - 54}, {size.width, 54}}));
    EXPECT_EQ(screen->toolbar()->frame().size.width, size.width);
    const auto& help = screen->helpController();
    EXPECT_EQ(help->view()->frame(), (platform::Rect{{0, 0}, size}));
    EXPECT_EQ(help->toolbar()->frame(), (platform::Rect{{0, size.height - 44}, {size.width, 44}}));
  }
}

// Help opened on a screen of any size covers the whole screen: its page above its toolbar, which
// runs along the bottom across the width. While it shows, the way out (Escape) is its Done, which
// takes the help away and leaves the reader up; then, from the moment it goes, it is the reader's
// Cancel again.
TEST_F(ScanReaderScreenTest, HelpOpenedOnAScreenOfAnySizeCoversItAndLeavesOnTheWayOut) {
  for (const platform::Size size :
       {platform::Size{375, 667}, platform::Size{320, 480}, platform::Size{1280, 900}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    auto screen = present();
    screen->viewWillTransitionToSize(size);
    const std::shared_ptr<platform::Control> cancel = screen->cancelControl();
    ASSERT_TRUE(cancel);
    screen->info();
    const auto help = screen->helpController();
    ASSERT_TRUE(help);
    EXPECT_EQ(help->view()->frame(), (platform::Rect{{0, 0}, size}));
    EXPECT_EQ(help->webView()->frame(), (platform::Rect{{0, 0}, {size.width, size.height - 44}}));
    EXPECT_EQ(help->toolbar()->frame(), (platform::Rect{{0, size.height - 44}, {size.width, 44}}));
    const std::shared_ptr<platform::Control> done = screen->cancelControl();
    ASSERT_TRUE(done);
    EXPECT_EQ(done, help->toolbar()->items().back());
    done->press();
    // While it fades out, the way out is the reader's own: a second Escape leaves the reader.
    EXPECT_EQ(screen->cancelControl(), cancel);
    ASSERT_TRUE(spinUntil([&] { return screen->helpController() == nullptr; }));
    EXPECT_EQ(root->presentedViewController(), screen);
    EXPECT_EQ(screen->cancelControl(), cancel);
    root->dismissModalViewControllerAnimated(false);
  }
}

TEST_F(ScanReaderScreenTest, TurningTheDeviceRotatesAShownScreenToTheOrientationsItSupports) {
  auto screen = ScanReaderViewController::make(services());
  screen->setSupportedOrientationsMask(1u << 1 | 1u << 3);  // portrait, landscape right
  root->presentViewController(screen, true);
  auto turn = [&](int orientation) {
    platform().deviceProfile->setOrientation(orientation);
    platform().notificationCenter->post(platform::kDeviceOrientationDidChangeNotification);
  };
  auto rotations = [&] {
    return std::count_if(logLines.begin(), logLines.end(), [](const std::string& line) {
      return line.starts_with("ScanReaderViewController: willRotate:");
    });
  };
  EXPECT_TRUE(logged("ScanReaderViewController: willAppear: anim=1 orient=1"));
  turn(3);
  EXPECT_TRUE(logged("ScanReaderViewController: willRotate: orient=3 #0.3"));
  EXPECT_TRUE(logged("ScanReaderViewController: willAnimateRotation: orient=3 #0.3"));
  EXPECT_TRUE(logged("ScanReaderViewController: didRotate(1): orient=1"));
  EXPECT_EQ(screen->interfaceOrientation(), 3);
  EXPECT_EQ(screen->readerView()->interfaceOrientation(), 3);
  EXPECT_EQ(application->statusBarOrientation(), platform::InterfaceOrientation::LandscapeRight);
  // An orientation the screen does not support, the same one again, face up: no rotation.
  for (int orientation : {4, 3, 5, 2}) turn(orientation);
  EXPECT_EQ(rotations(), 1);
  EXPECT_EQ(screen->interfaceOrientation(), 3);

  // With the help page over it, a rotation reloads the page; the page follows its host.
  screen->info();
  auto help = screen->helpController();
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->isInterfaceOrientationSupported(1));
  EXPECT_FALSE(help->isInterfaceOrientationSupported(4));
  help->setInterfaceOrientation(4, true);  // its own orientations then answer
  EXPECT_TRUE(help->isInterfaceOrientationSupported(4));
  EXPECT_FALSE(help->isInterfaceOrientationSupported(1));
  auto page = std::dynamic_pointer_cast<platform::FakeWebView>(help->webView());
  ASSERT_TRUE(page);
  turn(1);
  EXPECT_EQ(page->reloadCount(), 1);
  EXPECT_TRUE(logged("ScanReaderViewController: didRotate(1): orient=3"));
  EXPECT_EQ(rotations(), 2);

  // A screen that is no longer shown does not turn.
  screen->dismissReader(false);
  turn(3);
  EXPECT_EQ(rotations(), 2);

  // A screen that appears while the device is held in an orientation it supports turns to it.
  auto next = ScanReaderViewController::make(services());
  next->setSupportedOrientationsMask(1u << 1 | 1u << 3);
  root->presentViewController(next, false);
  EXPECT_EQ(next->interfaceOrientation(), 1);
  EXPECT_TRUE(spinUntil([&] { return next->interfaceOrientation() == 3; }));
  EXPECT_EQ(rotations(), 3);
}

TEST_F(ScanReaderScreenTest, TheHelpPageHidesAPageStillLoadingWhenItAppears) {
  auto screen = present();
  screen->info();
  auto help = screen->helpController();
  ASSERT_TRUE(help);
  auto page = std::dynamic_pointer_cast<platform::FakeWebView>(help->webView());
  ASSERT_TRUE(page);
  EXPECT_TRUE(help->isLoading());
  page->finishLoad();
  EXPECT_FALSE(help->isLoading());
  EXPECT_FALSE(page->isHidden());
  // A followed local link loads; an appearance meanwhile hides the page until the load ends.
  std::string local = "file://" + (bundleDir() / "zbar-help-tips.html").string();
  EXPECT_TRUE(page->navigate(local, platform::NavigationType::LinkClicked));
  EXPECT_TRUE(help->isLoading());
  help->viewWillAppear(false);
  EXPECT_TRUE(page->isHidden());
  page->finishLoad();
  EXPECT_FALSE(page->isHidden());
  // A page that has loaded stays shown at an appearance.
  help->viewWillAppear(false);
  EXPECT_FALSE(page->isHidden());
}

TEST_F(ScanReaderScreenTest, WithoutACameraTheStillReaderReadsAPickedPicture) {
  camera.reset();
  auto reader = ScanReaderViewController::create(services());
  EXPECT_TRUE(logged("ScanReaderViewController: Falling back to ScanReaderController"));
  auto still = std::dynamic_pointer_cast<ScanReaderController>(reader);
  ASSERT_TRUE(still);
  auto delegate = std::make_shared<ScanReaderDelegate>();
  std::vector<std::string> read;
  std::vector<bool> failed;
  delegate->didFinishPickingMediaWithInfo = [&](ScanReader&, const ScanReaderInfo& info) {
    read.push_back(info.results.front()->data().value_or(""));
  };
  delegate->didFailToRead = [&](ScanReader&, bool retry) { failed.push_back(retry); };
  reader->setReaderDelegate(delegate);
  root->presentViewController(still, true);
  platform::ImagePickerInfo info;
  info.originalImage = test::qrPicture("still", {640, 480, 200, 120, 4});
  still->didPick(info);
  EXPECT_EQ(read, std::vector<std::string>{"still"});
  base::Bytes white(640 * 480 * 4, 255);
  info.originalImage = *platform::Image::fromRGBA(640, 480, white);
  still->didPick(info);
  EXPECT_EQ(failed, std::vector<bool>{true});
  ASSERT_TRUE(still->help());
  EXPECT_EQ(still->help()->reason(), "FAIL");
  EXPECT_THROW(still->setCameraMode(1), base::Exception);
}

}  // namespace
}  // namespace portico::barcode
