/*
 * Tests the live camera view in two layers: pure layout and orientation functions checked by
 * number, then a view wired to a fake camera, run loop and notification centre. Session
 * notifications drive the view's running and locked states and its delegate calls, while pushed
 * pictures travel through the capture reader to the delegate and the tracking layer. Time passes
 * when a test advances the loop, so lock retries need no real waiting.
 */
#include "barcode/ScanReaderView.h"

#include <gtest/gtest.h>

#include "barcode/ScanCaptureReader.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformFixture.h"

namespace portico::barcode {
namespace {

using platform::Rect;
using platform::Size;

// The expected fractions, such as 1600 / 3, have no exact binary form, so each side is compared
// within a tolerance.
void expectRect(Rect got, Rect want, double eps = 1e-9) {
  EXPECT_NEAR(got.origin.x, want.origin.x, eps);
  EXPECT_NEAR(got.origin.y, want.origin.y, eps);
  EXPECT_NEAR(got.size.width, want.size.width, eps);
  EXPECT_NEAR(got.size.height, want.size.height, eps);
}

TEST(ScanReaderLayoutTest, PortraitViewOverA640x480Image) {
  ScanReaderLayout l = layoutReaderView({320, 426}, 1, {640, 480}, {{0, 0}, {1, 1}}, 1.25);
  // In portrait the image's long side runs down the view, so 640 is divided by the height 426 and
  // 480 by the width 320.
  EXPECT_NEAR(l.sx, 640.0 / 426, 1e-12);
  EXPECT_DOUBLE_EQ(l.sy, 1.5);
  // The smaller ratio divided by the zoom: 1.5 / 1.25 = 1.2 image pixels per view point.
  EXPECT_NEAR(l.imageScale, 1.2, 1e-12);
  // Zooming by 1.25 leaves 1 / 1.25 = 0.8 of each side, centred, hence the margin of 0.1.
  expectRect(l.zoomedCrop, {{0.1, 0.1}, {0.8, 0.8}});
  // The view's 426 points cover 426 × 1.2 / 640 = 0.79875 of the image's long side, and centring
  // leaves (1 − 0.79875) / 2 = 0.100625 before it. This is slightly tighter than the zoomed crop,
  // so it also decides the effective crop.
  expectRect(l.visible, {{0.100625, 0.1}, {0.79875, 0.8}});
  expectRect(l.effectiveCrop, {{0.100625, 0.1}, {0.79875, 0.8}});
  // The whole image in view points, with its axes exchanged: 480 / 1.2 = 400 by 640 / 1.2 = 533.3.
  // It is larger than the view and centred on it, so its edges fall outside.
  expectRect(l.previewBounds, {{0, 0}, {400, 1600.0 / 3}});
  EXPECT_EQ(l.previewPosition, (platform::Point{160, 213}));
  expectRect(l.overlayBounds, {{0, 0}, {640, 480}});
  EXPECT_NEAR(l.overlayPosition.x, 200, 1e-9);
  EXPECT_NEAR(l.overlayPosition.y, 800.0 / 3, 1e-9);
}

TEST(ScanReaderLayoutTest, UnknownImageSizeAndACropOutsideTheVisiblePart) {
  ScanReaderLayout l = layoutReaderView({320, 426}, 1, {0, 0}, {{0, 0}, {1, 1}}, 1.25);
  // With no image size the ratio counts as 1, which gives 1 / 1.25 = 0.8, and the zoomed crop
  // passes through uncut.
  EXPECT_DOUBLE_EQ(l.imageScale, 0.8);
  expectRect(l.visible, {{0, 0}, {1, 1}});
  expectRect(l.effectiveCrop, {{0.1, 0.1}, {0.8, 0.8}});
  // Wholly outside the visible rectangle: the zoomed crop, never an empty one.
  ScanReaderLayout outside = layoutReaderView({320, 426}, 1, {640, 480}, {{5, 5}, {1, 1}}, 1.25);
  expectRect(outside.effectiveCrop, outside.zoomedCrop);
}

// Device orientations 1 to 4 decide the result directly. For the others the interface orientation
// stands in, with 3 and 4 exchanged because device and interface number the two landscapes the
// opposite way round.
TEST(ScanReaderLayoutTest, ResultPictureOrientations) {
  struct Case {
    int device, interface, want;
  } cases[] = {{1, 1, 3}, {2, 1, 2}, {3, 1, 0}, {4, 1, 1}, {5, 1, 3},  // face up in portrait: right
               {5, 3, 1},  // face up in landscape right: treated as 4, down
               {6, 4, 0},  // face down in landscape left: treated as 3, up
               {0, 2, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(resultImageOrientation(c.device, c.interface), c.want)
        << c.device << " " << c.interface;
  }
}

class ScanReaderViewTest : public testing::PlatformFixture {
 protected:
  ScanReaderViewTest() {
    camera = std::make_shared<platform::FakeCaptureSystem>(platform().mainRunLoop,
                                                           platform().notificationCenter);
    services.mainLoop = platform().mainRunLoop;
    services.notifications = platform().notificationCenter;
    services.deviceProfile = platform().deviceProfile;
    services.camera = camera;
    view = ScanReaderView::create(nullptr, services);
    // The same size as in the layout tests, so their worked numbers hold for the real view too.
    view->setFrame({{0, 0}, {320, 426}});
    delegate->readerViewDidStart = [this](ScanReaderView&) { ++starts; };
    delegate->didStopWithError = [this](ScanReaderView&, const std::optional<base::Error>& e) {
      stops.push_back(e);
    };
    delegate->didReadSymbols = [](ScanReaderView&, const auto&, const auto&) {};
    view->setReaderDelegate(delegate);
  }
  // The cast is unchecked: it relies on create() returning a ScanReaderViewImpl.
  ScanReaderViewImpl& impl() { return static_cast<ScanReaderViewImpl&>(*view); }

  std::shared_ptr<platform::FakeCaptureSystem> camera;
  ScanReaderServices services;
  std::shared_ptr<ScanReaderView> view;
  std::shared_ptr<ScanReaderViewDelegate> delegate = std::make_shared<ScanReaderViewDelegate>();
  int starts = 0;
  // One entry for each stop, empty when the stop carried no error.
  std::vector<std::optional<base::Error>> stops;
};

TEST_F(ScanReaderViewTest, ZoomClampsAndPinchesMoveTheDensityBands) {
  EXPECT_DOUBLE_EQ(view->zoom(), 1.25);
  view->setZoom(0.5);
  EXPECT_DOUBLE_EQ(view->zoom(), 1);
  view->setZoom(3);
  EXPECT_DOUBLE_EQ(view->zoom(), 2);
  view->setMaxZoom(1.5);
  EXPECT_DOUBLE_EQ(view->zoom(), 2);  // not re-clamped until the next setZoom
  view->setMaxZoom(2);
  view->setZoom(1.25);
  view->layoutIfNeeded();
  auto densities = [&] {
    auto scanner = view->scanner();
    return std::make_pair(scanner->config(1, kZbarConfigXDensity),
                          scanner->config(1, kZbarConfigYDensity));
  };
  EXPECT_EQ(densities(), std::make_pair(3, 3));
  // The argument is a factor on the current zoom, so each call divides the wanted zoom by the
  // present one.
  ASSERT_TRUE(view->pinch()->pinch(1.6 / 1.25));  // 1.25 → 1.6
  EXPECT_NEAR(view->zoom(), 1.6, 1e-9);
  EXPECT_EQ(densities(), std::make_pair(2, 2));
  ASSERT_TRUE(view->pinch()->pinch(1.9 / 1.6));  // within the band: untouched
  EXPECT_EQ(densities(), std::make_pair(2, 2));
  ASSERT_TRUE(view->pinch()->pinch(1.3 / 1.9));  // back below 1.5
  EXPECT_EQ(densities(), std::make_pair(3, 3));
  view->setAllowsPinchZoom(false);
  EXPECT_FALSE(view->pinch()->pinch(2));
}

TEST_F(ScanReaderViewTest, LayoutHandsTheEffectiveCropToTheCaptureReader) {
  view->setImageSize({640, 480});
  view->layoutIfNeeded();
  expectRect(view->effectiveCrop(), {{0.100625, 0.1}, {0.79875, 0.8}});
  expectRect(view->captureReader()->scanCrop(), {{0.100625, 0.1}, {0.79875, 0.8}});
  EXPECT_NEAR(view->imageScale(), 1.2, 1e-12);
  EXPECT_EQ(view->tracking()->opacity(), 0);
}

TEST_F(ScanReaderViewTest, SessionNotificationsDriveRunningLockedAndTheDelegate) {
  testing::LogCapture log;
  log.start();
  auto device = camera->defaultDevice();
  // The first request, made by start(), and the first retry are refused; the second retry
  // succeeds. That makes the three lock requests counted below.
  device->refuseLocks(2);
  view->setTorchMode(1);
  view->start();
  view->start();  // a second start does nothing
  ASSERT_EQ(camera->sessions().size(), 1u);
  auto session = view->session();
  EXPECT_TRUE(session->isRunning());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(view->isRunning());
  EXPECT_FALSE(view->isLocked());
  EXPECT_TRUE(impl().isLockRetryPending());
  EXPECT_TRUE(log.contains("ScanReaderView: failed to lock device: "));
  loop().advance(platform::seconds(0.5));
  EXPECT_FALSE(view->isLocked());
  loop().advance(platform::seconds(0.5));
  EXPECT_TRUE(view->isLocked());
  // The torch mode was set before the view started and reaches the device once the lock is held.
  EXPECT_EQ(device->torchMode(), 1);
  EXPECT_EQ(device->focusMode(), platform::kCaptureFocusModeContinuousAutoFocus);
  EXPECT_EQ(device->lockRequests(), 3);
  // Interrupted: a stop with no error; the end of it starts again.
  session->interrupt();
  EXPECT_FALSE(view->isRunning());
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_FALSE(stops[0]);
  EXPECT_FALSE(device->isLocked());
  session->endInterruption();
  EXPECT_EQ(starts, 2);
  // Stop while a lock retry is pending: the retry is cancelled.
  device->refuseLocks(1);
  session->interrupt();
  session->endInterruption();
  EXPECT_TRUE(impl().isLockRetryPending());
  view->stop();
  EXPECT_FALSE(impl().isLockRetryPending());
  EXPECT_FALSE(view->isStarted());
  EXPECT_FALSE(session->isRunning());
}

TEST_F(ScanReaderViewTest, ARuntimeErrorStopsTheViewAndReachesTheDelegateOrTheLog) {
  testing::LogCapture log;
  log.start();
  view->start();
  view->session()->raiseRuntimeError(
      base::Error::withDescription(platform::kCaptureErrorDomain, -11819, "reset"));
  // An interruption resumes by itself when it ends, but an error also clears the started state,
  // and the test has to call start() again.
  EXPECT_FALSE(view->isStarted());
  EXPECT_FALSE(view->isRunning());
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_TRUE(stops[0]);
  EXPECT_EQ(stops[0]->code(), -11819);
  // Without the delegate's stop call the error is logged.
  delegate->didStopWithError = nullptr;
  view->start();
  view->session()->raiseRuntimeError(
      base::Error::withDescription(platform::kCaptureErrorDomain, -11819, "reset"));
  EXPECT_TRUE(log.contains("ScanReaderView: ERROR during capture: reset: (null)"));
}

TEST_F(ScanReaderViewTest, AQRCodeIsTrackedOverBetterBarcodesAndHandedOver) {
  std::vector<std::shared_ptr<ScanSymbolSet>> sets;
  int reads = 0;
  delegate->didReadSymbols = [&](ScanReaderView&, const std::shared_ptr<ScanSymbolSet>& symbols,
                                 const std::optional<platform::Image>& picture) {
    ++reads;
    sets.push_back(symbols);
    EXPECT_TRUE(picture);
  };
  view->start();
  // A picture is pushed on every turn, so the test does not depend on the first one being read in
  // time.
  ASSERT_TRUE(spinUntil([&] {
    camera->pushPicture(test::qrPicture("tracked", {640, 480, 200, 120, 4}));
    return reads > 0;
  }));
  // Lets work still queued on the loop finish before the tracking animation is looked up.
  loop().runUntilIdle();
  ASSERT_NE(view->tracking()->animationForKey("tracking"), nullptr);
  auto symbols = sets[0]->symbols();
  EXPECT_EQ(trackedSymbol(symbols)->type(), 64);
}

}  // namespace
}  // namespace portico::barcode
