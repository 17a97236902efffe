#pragma once

#include <memory>
#include <optional>
#include <string>

#include "barcode/ScanHelpController.h"
#include "barcode/ScanReaderDelegate.h"
#include "barcode/ScanReaderView.h"
#include "platform/media/ImagePicker.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {
class Application;
class Toolbar;
}  // namespace portico::platform

namespace portico::barcode {

// The full-screen camera barcode reader a client presents modally: one live reader view, a black
// shutter until the camera runs, an optional bar (Cancel, space, info), the help page laid over it
// on demand, and every decoded frame reported through the reader delegate. The image-picker
// properties that do not apply to live scanning are fixed; setting another value raises
// base::Exception. Main thread only.
class ScanReaderViewController : public platform::ViewController, public ScanReader {
 public:
  // The camera screen, or, without a capture session (no camera), the still-picture reader.
  static std::shared_ptr<ScanReader> create(ScanReaderScreenServices services);
  // The camera screen itself (services.reader.camera must exist).
  static std::shared_ptr<ScanReaderViewController> make(ScanReaderScreenServices services);
  ~ScanReaderViewController() override;
  std::string className() const override { return "ScanReaderViewController"; }

  // ScanReader.
  void setReaderDelegate(std::weak_ptr<ScanReaderDelegate> delegate) override {
    readerDelegate_ = std::move(delegate);
  }
  std::shared_ptr<ScanReaderDelegate> readerDelegate() const override {
    return readerDelegate_.lock();
  }
  ScanImageScanner& readerScanner() override { return *scanner_; }
  std::shared_ptr<platform::ViewController> readerViewController() override {
    return shared_from_this();
  }
  // Shows the status bar again when this screen hid it, then the platform's dismissal.
  void dismissReader(bool animated) override;

  const std::shared_ptr<ScanImageScanner>& scanner() const { return scanner_; }
  // Loads the view first.
  const std::shared_ptr<ScanReaderView>& readerView();

  bool showsScanControls() const { return showsScanControls_; }
  void setShowsScanControls(bool shows) { showsScanControls_ = shows; }
  bool tracksSymbols() const { return tracksSymbols_; }
  void setTracksSymbols(bool tracks);
  bool enableCache() const { return enableCache_; }
  void setEnableCache(bool enable);
  unsigned supportedOrientationsMask() const { return supportedOrientationsMask_; }
  void setSupportedOrientationsMask(unsigned mask) { supportedOrientationsMask_ = mask; }
  platform::Rect scanCrop() const { return scanCrop_; }
  void setScanCrop(platform::Rect crop);
  const std::shared_ptr<platform::View>& cameraOverlayView() const { return cameraOverlayView_; }
  void setCameraOverlayView(std::shared_ptr<platform::View> view);
  const platform::AffineTransform& cameraViewTransform() const { return cameraViewTransform_; }
  void setCameraViewTransform(const platform::AffineTransform& transform);
  int cameraDevice() const { return cameraDevice_; }
  void setCameraDevice(int device);
  int cameraFlashMode() const { return cameraFlashMode_; }
  void setCameraFlashMode(int mode);
  int videoQuality() const { return videoQuality_; }
  void setVideoQuality(int quality);

  // Fixed image-picker properties.
  int sourceType() const { return 1; }
  void setSourceType(int value);
  bool allowsEditing() const { return false; }
  void setAllowsEditing(bool value);
  bool allowsImageEditing() const { return false; }
  void setAllowsImageEditing(bool value);
  bool showsCameraControls() const { return false; }
  void setShowsCameraControls(bool value);
  int cameraMode() const { return 1; }
  void setCameraMode(int value);
  bool takesPicture() const { return false; }
  void setTakesPicture(bool value);
  int cameraCaptureMode() const { return 1; }
  void setCameraCaptureMode(int value);
  bool showsHelpOnFail() const { return false; }
  void setShowsHelpOnFail(bool) {}
  int64_t maxScanDimension() const { return 640; }
  void setMaxScanDimension(int64_t) {}

  void takePicture();
  // The Cancel button.
  void cancel();
  // The info button: help with "INFO".
  void info();
  // Shows the help page for `reason` over the whole screen, laid out for the screen's size.
  void showHelpWithReason(const std::string& reason);
  void helpControllerDidFinish(ScanHelpController& help);
  // While the help shows, its Done (Escape takes the help away, the reader stays); else the
  // reader's Cancel.
  std::shared_ptr<platform::Control> cancelControl() const override;
  const std::shared_ptr<ScanHelpController>& helpController() const { return helpController_; }
  const std::shared_ptr<platform::View>& controls() const { return controls_; }
  const std::shared_ptr<platform::Toolbar>& toolbar() const { return toolbar_; }
  const std::shared_ptr<platform::View>& shutter() const { return shutter_; }

  void viewDidLoad() override;
  // Lays the screen out again for a screen of `size` (the window resized): the live view, its
  // shutter, the controls along the bottom and a help page shown over it follow.
  void viewWillTransitionToSize(platform::Size size) override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void viewDidUnload() override;
  bool shouldAutorotateToInterfaceOrientation(int orientation) const;
  unsigned supportedInterfaceOrientations() const override { return supportedOrientationsMask_; }

  // Rotation. While the screen shows (from viewWillAppear to viewWillDisappear) a turn of the
  // device (kDeviceOrientationDidChangeNotification) to a portrait or landscape orientation the
  // screen supports, other than its own, rotates it: will-rotate, will-animate, then did-rotate
  // with the orientation before; the application's status bar follows.
  static constexpr double kRotationDuration = 0.3;
  // The screen's interface orientation (1 portrait, 2 upside down, 3 landscape right, 4 landscape
  // left).
  int interfaceOrientation() const { return interfaceOrientation_; }
  void willRotateToInterfaceOrientation(int orientation, double duration);
  void willAnimateRotationToInterfaceOrientation(int orientation, double duration);
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;

  // The live view's calls.
  void readerViewDidStart();
  void didReadSymbols(const std::shared_ptr<ScanSymbolSet>& symbols,
                      const std::optional<platform::Image>& picture);

 protected:
  explicit ScanReaderViewController(ScanReaderScreenServices services);

 private:
  void initControls();
  platform::Rect readerFrame();
  void initVideoQuality();
  void restoreStatusBar();
  void cleanup();
  std::shared_ptr<platform::CaptureDevice> deviceFor(int cameraDevice) const;

  ScanReaderScreenServices services_;
  std::shared_ptr<ScanImageScanner> scanner_;
  std::weak_ptr<ScanReaderDelegate> readerDelegate_;
  std::shared_ptr<ScanReaderView> readerView_;
  std::shared_ptr<ScanReaderViewDelegate> viewDelegate_;
  std::shared_ptr<ScanHelpDelegate> helpDelegate_;
  std::shared_ptr<platform::View> cameraOverlayView_;
  platform::AffineTransform cameraViewTransform_;
  platform::Rect scanCrop_{{0, 0}, {1, 1}};
  unsigned supportedOrientationsMask_ = 2;
  int cameraDevice_ = 0;
  int cameraFlashMode_ = 0;
  int videoQuality_ = 3;
  bool showsScanControls_ = true;
  bool tracksSymbols_ = true;
  bool enableCache_ = true;
  std::shared_ptr<ScanHelpController> helpController_;
  std::shared_ptr<platform::View> controls_;
  std::shared_ptr<platform::Toolbar> toolbar_;
  std::shared_ptr<platform::View> shutter_;
  std::unique_ptr<platform::Timer> startTimer_;
  bool didHideStatusBar_ = false;
  void deviceOrientationDidChange();
  int interfaceOrientation_ = 1;
  bool rotating_ = false;
  platform::ObserverToken orientationObservation_;  // while the screen shows
};

// The torch mode of an image-picker flash mode (-1 off → 0, 0 auto → 2, 1 on → 1, else 0), the
// capture position of a camera device (0 back → 1, 1 front → 2, else none: -1) and the session
// preset of a video quality (none for an unknown one).
int torchModeForFlashMode(int flashMode);
int positionForCameraDevice(int cameraDevice);
std::optional<std::string> presetForVideoQuality(int quality);

}  // namespace portico::barcode
