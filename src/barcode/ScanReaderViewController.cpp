/*
 * Drives a live camera scanning screen through its load, appear, rotate, disappear and unload
 * steps. Settings are kept in members, so they can be set before the view exists; viewDidLoad
 * builds the live view and replays them onto it, and later setters forward directly.
 * viewWillAppear starts the camera behind a shutter, readerViewDidStart fades the shutter out, and
 * didReadSymbols passes each result to the client's delegate. The disappear callbacks undo what
 * viewWillAppear set up, and cleanup drops the views. Callbacks hold the screen weakly, so a late
 * timer, notification or animation does nothing once it is gone.
 */
#include "barcode/ScanReaderViewController.h"

#include <cstdio>

#include "barcode/ScanCaptureReader.h"
#include "barcode/ScanReaderController.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Number.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/CaptureSession.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Toolbar.h"

namespace portico::barcode {

namespace {

// Does not return, so callers need no code after it. The boolean setters pass 1 for true:
// setAllowsEditing(true) gives "attempt to set unsupported value (1) for allowsEditing property".
// snprintf cuts a longer text to fit the buffer.
[[noreturn]] void unsupported(int value, const char* property) {
  char reason[160];
  std::snprintf(reason, sizeof reason, "attempt to set unsupported value (%d) for %s property",
                value, property);
  throw base::Exception("NSInternalInconsistencyException", reason);
}

}  // namespace

int torchModeForFlashMode(int flashMode) {
  switch (flashMode) {
    case 0:
      return 2;
    case 1:
      return 1;
    default:
      return 0;
  }
}

// The -1 for an unknown camera is a sentinel that deviceFor tests before it searches the device
// list.
int positionForCameraDevice(int cameraDevice) {
  switch (cameraDevice) {
    case 0:
      return 1;
    case 1:
      return 2;
    default:
      return -1;
  }
}

// An empty result makes initVideoQuality leave the session's present preset alone instead of
// choosing a substitute.
std::optional<std::string> presetForVideoQuality(int quality) {
  switch (quality) {
    case 0:
      return platform::kCaptureSessionPresetHigh;
    case 1:
      return platform::kCaptureSessionPresetMedium;
    case 2:
      return platform::kCaptureSessionPresetLow;
    case 3:
      return platform::kCaptureSessionPreset640x480;
    case 4:
      return platform::kCaptureSessionPresetiFrame1280x720;
    case 5:
      return platform::kCaptureSessionPresetiFrame960x540;
    default:
      return std::nullopt;
  }
}

std::shared_ptr<ScanReader> ScanReaderViewController::create(ScanReaderScreenServices services) {
  // The camera is tested before services is moved from; each branch then moves it exactly once.
  if (!services.reader.camera) {
    base::log("ScanReaderViewController: Falling back to ScanReaderController");
    return ScanReaderController::make(std::move(services));
  }
  return make(std::move(services));
}

std::shared_ptr<ScanReaderViewController> ScanReaderViewController::make(
    ScanReaderScreenServices services) {
  // The constructor is protected, so std::make_shared cannot reach it and the object is created
  // with new. It has to be owned by a shared_ptr because later methods call shared_from_this.
  std::shared_ptr<ScanReaderViewController> screen(
      new ScanReaderViewController(std::move(services)));
  // viewWillAppear reads this flag when it decides whether to hide the status bar.
  screen->setWantsFullScreenLayout(true);
  return screen;
}

ScanReaderViewController::ScanReaderViewController(ScanReaderScreenServices services)
    : services_(std::move(services)), scanner_(std::make_shared<ScanImageScanner>()) {
  // Starts from the camera the system prefers, so cameraDevice_ agrees with the real default. A
  // front default gives 1, which deviceFor later turns back into position 2. Without a default
  // device the member keeps its initial 0.
  std::shared_ptr<platform::CaptureDevice> device =
      services_.reader.camera ? services_.reader.camera->defaultDevice() : nullptr;
  if (device) {
    switch (device->position()) {
      case platform::CaptureDevicePosition::Back:
        cameraDevice_ = 0;
        break;
      case platform::CaptureDevicePosition::Front:
        cameraDevice_ = 1;
        break;
      default:
        // With -1 deviceFor finds nothing, so viewDidLoad keeps the device the live view chose for
        // itself.
        cameraDevice_ = -1;
    }
  }
  // In ZBar, symbology 0 applies a setting to all symbologies, and density is the spacing of the
  // scan passes, here 3 on both axes.
  scanner_->setSymbology(0, kZbarConfigXDensity, 3);
  scanner_->setSymbology(0, kZbarConfigYDensity, 3);
}

// No shared_ptr owns the object any more at this point, so cleanup must not call shared_from_this.
ScanReaderViewController::~ScanReaderViewController() { cleanup(); }

// Accepts just the value the getter reports, so code that sets the property to its fixed value
// still works. The setters below follow the same rule.
void ScanReaderViewController::setSourceType(int value) {
  if (value != 1) unsupported(value, "sourceType");
}
void ScanReaderViewController::setAllowsEditing(bool value) {
  if (value) unsupported(1, "allowsEditing");
}
void ScanReaderViewController::setAllowsImageEditing(bool value) {
  if (value) unsupported(1, "allowsImageEditing");
}
void ScanReaderViewController::setShowsCameraControls(bool value) {
  if (value) unsupported(1, "showsCameraControls");
}
void ScanReaderViewController::setCameraMode(int value) {
  if (value != 1) unsupported(value, "cameraMode");
}
void ScanReaderViewController::setTakesPicture(bool value) {
  if (value) unsupported(1, "takesPicture");
}
void ScanReaderViewController::setCameraCaptureMode(int value) {
  if (value != 1) unsupported(value, "cameraCaptureMode");
}

const std::shared_ptr<ScanReaderView>& ScanReaderViewController::readerView() {
  // Called for its side effect: loading the view runs viewDidLoad, which creates readerView_. The
  // returned reference is to the member itself, which cleanup resets, so copy the pointer to keep
  // the view alive.
  view();
  return readerView_;
}

void ScanReaderViewController::setTracksSymbols(bool tracks) {
  // Stored first, then forwarded if a live view exists. The stored copy is what viewDidLoad
  // applies to a new view, so a setting survives an unload and reload.
  tracksSymbols_ = tracks;
  if (readerView_) readerView_->setTracksSymbols(tracks);
}

void ScanReaderViewController::setEnableCache(bool enable) {
  enableCache_ = enable;
  if (readerView_) readerView_->setEnableCache(enable);
}

void ScanReaderViewController::setScanCrop(platform::Rect crop) {
  scanCrop_ = crop;
  if (readerView_) readerView_->setScanCrop(crop);
}

void ScanReaderViewController::setCameraOverlayView(std::shared_ptr<platform::View> overlay) {
  // The old overlay is detached before its pointer is replaced, or it would stay on screen.
  // Passing null just removes it. Before the view is loaded the overlay is only stored, and
  // viewDidLoad adds it.
  if (cameraOverlayView_) cameraOverlayView_->removeFromSuperview();
  cameraOverlayView_ = std::move(overlay);
  if (isViewLoaded() && cameraOverlayView_) view()->addSubview(cameraOverlayView_);
}

void ScanReaderViewController::setCameraViewTransform(const platform::AffineTransform& transform) {
  cameraViewTransform_ = transform;
  if (readerView_) readerView_->setPreviewTransform(transform);
}

// Returns the first device at the wanted position: camera 1 maps to position 2, and the list is
// searched for that number. The result is null for an unknown camera, without a capture service,
// or when no device matches; callers take null as "keep the current device".
std::shared_ptr<platform::CaptureDevice> ScanReaderViewController::deviceFor(
    int cameraDevice) const {
  const int position = positionForCameraDevice(cameraDevice);
  if (position < 0 || !services_.reader.camera) return nullptr;
  for (const auto& device : services_.reader.camera->devices()) {
    if (int(device->position()) == position) return device;
  }
  return nullptr;
}

void ScanReaderViewController::setCameraDevice(int device) {
  // The request is remembered even if no such device is found now, so the next viewDidLoad looks
  // for it again.
  cameraDevice_ = device;
  if (!readerView_) return;
  if (auto found = deviceFor(device)) readerView_->setDevice(found);
}

void ScanReaderViewController::setCameraFlashMode(int mode) {
  cameraFlashMode_ = mode;
  if (readerView_) readerView_->setTorchMode(torchModeForFlashMode(mode));
}

void ScanReaderViewController::setVideoQuality(int quality) {
  videoQuality_ = quality;
  if (readerView_) initVideoQuality();
}

// Needs an existing readerView_; callers check or create it first. The preset is applied only if
// the quality is known and the session accepts it, otherwise the session stays as it was and the
// refusal is logged. The initial quality 3 asks for 640x480.
void ScanReaderViewController::initVideoQuality() {
  std::shared_ptr<platform::CaptureSession> session = readerView_->session();
  std::optional<std::string> preset = presetForVideoQuality(videoQuality_);
  if (session && preset && session->canSetSessionPreset(*preset)) {
    base::logf("ScanReaderViewController: set session preset=%s", preset->c_str());
    session->setSessionPreset(*preset);
  } else {
    base::logf("ScanReaderViewController: unable to set session preset=%s",
               preset ? preset->c_str() : "(null)");
  }
}

void ScanReaderViewController::viewDidLoad() {
  const std::shared_ptr<platform::View>& root = view();
  root->setFrame({{0, 0}, {320, 480}});
  root->setBackgroundColor(platform::Color::black());
  root->setAutoresizingMask(18);
  // The live view shares scanner_ with this screen, so changes a client makes through
  // readerScanner reach the same scanner.
  readerView_ = ScanReaderView::create(scanner_, services_.reader);
  const platform::Rect frame = readerFrame();
  readerView_->setFrame(frame);
  // The frame is shorter than the root only when readerFrame kept the band free, for example 426
  // of 480 points; that case gets its own mask, while a full-height view resizes like the root.
  readerView_->setAutoresizingMask(frame.size.height < root->bounds().size.height ? 50 : 18);
  // Switches only when a matching device exists and is not already in use.
  if (auto device = deviceFor(cameraDevice_); device && device != readerView_->device()) {
    readerView_->setDevice(device);
  }
  readerView_->setTorchMode(torchModeForFlashMode(cameraFlashMode_));
  initVideoQuality();
  // The screen owns the delegate that stores these callbacks, so a strong capture would form a
  // cycle and the screen would never be destroyed.
  std::weak_ptr<ScanReaderViewController> weak =
      std::static_pointer_cast<ScanReaderViewController>(shared_from_this());
  viewDelegate_ = std::make_shared<ScanReaderViewDelegate>();
  viewDelegate_->readerViewDidStart = [weak](ScanReaderView&) {
    if (auto self = weak.lock()) self->readerViewDidStart();
  };
  viewDelegate_->didReadSymbols = [weak](ScanReaderView&,
                                         const std::shared_ptr<ScanSymbolSet>& symbols,
                                         const std::optional<platform::Image>& picture) {
    if (auto self = weak.lock()) self->didReadSymbols(symbols, picture);
  };
  readerView_->setReaderDelegate(viewDelegate_);
  readerView_->setScanCrop(scanCrop_);
  readerView_->setPreviewTransform(cameraViewTransform_);
  readerView_->setTracksSymbols(tracksSymbols_);
  readerView_->setEnableCache(enableCache_);
  root->addSubview(readerView_);
  // Added after the live view so that it covers it; the overlay and then the controls go above
  // both.
  shutter_ = std::make_shared<platform::View>(frame);
  shutter_->setBackgroundColor(platform::Color::black());
  shutter_->setAutoresizingMask(18);
  root->addSubview(shutter_);
  if (cameraOverlayView_) {
    // The overlay may still sit in another view, so it is detached before joining this one.
    cameraOverlayView_->removeFromSuperview();
    root->addSubview(cameraOverlayView_);
  }
  initControls();
}

// The live view's place: the screen, less the controls' band along the bottom when it has the
// controls or is presented.
platform::Rect ScanReaderViewController::readerFrame() {
  platform::Rect frame = view()->bounds();
  auto presenter = presentingViewController();
  // Having a presenter is not enough; it must currently be presenting this very screen.
  const bool modal = presenter && presenter->presentedViewController().get() == this;
  if (showsScanControls_ || modal) frame.size.height -= 54;
  return frame;
}

void ScanReaderViewController::viewWillTransitionToSize(platform::Size size) {
  // Before loading there is nothing to lay out, because viewDidLoad computes the frames itself.
  if (!isViewLoaded() || !readerView_) return;
  const std::shared_ptr<platform::View>& root = view();
  root->setFrame({root->frame().origin, size});
  const platform::Rect frame = readerFrame();
  readerView_->setFrame(frame);
  shutter_->setFrame(frame);
  const platform::Rect b = root->bounds();
  // controls_ and toolbar_ are created and reset together, so one test covers both. For a 400 by
  // 700 screen the controls start at y 646; the toolbar's y is 0 because it is placed inside them.
  if (controls_) {
    controls_->setFrame({{b.origin.x, b.size.height - 54}, {b.size.width, 54}});
    toolbar_->setFrame({{b.origin.x, 0}, {b.size.width, 54}});
  }
  if (helpController_) {
    helpController_->view()->setFrame(b);
    helpController_->viewWillTransitionToSize(size);
  }
}

// Brings the bar in line with showsScanControls_: removes it, raises it or builds it.
// setShowsScanControls only stores the flag, so on a loaded screen a change takes effect at the
// next viewWillAppear.
void ScanReaderViewController::initControls() {
  const std::shared_ptr<platform::View>& root = view();
  if (!showsScanControls_ && controls_) {
    controls_->removeFromSuperview();
    controls_.reset();
    toolbar_.reset();
    return;
  }
  if (!showsScanControls_) return;
  if (controls_) {
    // An overlay set after loading is added on top of the bar and would otherwise cover Cancel and
    // Info.
    root->bringSubviewToFront(controls_.get());
    return;
  }
  const platform::Rect b = root->bounds();
  controls_ = std::make_shared<platform::View>(
      platform::Rect{{b.origin.x, b.size.height - 54}, {b.size.width, 54}});
  controls_->setBackgroundColor(platform::Color::black());
  controls_->setAutoresizingMask(26);
  toolbar_ =
      std::make_shared<platform::Toolbar>(platform::Rect{{b.origin.x, 0}, {b.size.width, 54}});
  toolbar_->setBarStyle(platform::BarStyle::Black);
  toolbar_->setAutoresizingMask(18);
  std::weak_ptr<ScanReaderViewController> weak =
      std::static_pointer_cast<ScanReaderViewController>(shared_from_this());
  // The screen owns the toolbar, which holds the items and their actions, so these lambdas also
  // capture weakly to avoid a cycle.
  auto cancelItem =
      std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Cancel, [weak] {
        if (auto self = weak.lock()) self->cancel();
      });
  auto space = std::make_shared<platform::BarButtonItem>(
      platform::BarButtonSystemItem::FlexibleSpace, std::function<void()>());
  auto infoButton = std::make_shared<platform::Button>("Info", [weak] {
    if (auto self = weak.lock()) self->info();
  });
  infoButton->setAccessibilityLabel("Info");
  toolbar_->setItems({cancelItem, space, platform::BarButtonItem::withCustomView(infoButton)});
  controls_->addSubview(toolbar_);
  root->addSubview(controls_);
}

void ScanReaderViewController::viewWillAppear(bool animated) {
  if (services_.application) {
    interfaceOrientation_ = static_cast<int>(services_.application->statusBarOrientation());
  }
  base::logf("ScanReaderViewController: willAppear: anim=%d orient=%d", int(animated),
             interfaceOrientation_);
  view();  // the screen is shown loaded
  initControls();
  // Duration 0 because the screen is not turning here; the live view is only told which
  // orientation it appears in.
  readerView_->willRotateToInterfaceOrientation(interfaceOrientation_, 0);
  if (services_.reader.notifications) {
    std::weak_ptr<ScanReaderViewController> self =
        std::static_pointer_cast<ScanReaderViewController>(shared_from_this());
    // The token keeps the subscription; viewWillDisappear clears it to end rotation handling.
    orientationObservation_ = services_.reader.notifications->addObserver(
        platform::kDeviceOrientationDidChangeNotification, nullptr,
        [self](const platform::Notification&) {
          if (auto screen = self.lock()) screen->deviceOrientationDidChange();
        });
    // A device already held in another orientation the screen supports turns it once it shows.
    services_.reader.mainLoop->post([self] {
      // The token is inactive if the screen began to disappear before this task ran, and the turn
      // is then skipped.
      if (auto screen = self.lock(); screen && screen->orientationObservation_.isActive()) {
        screen->deviceOrientationDidChange();
      }
    });
  }
  std::weak_ptr<ScanReaderViewController> weak =
      std::static_pointer_cast<ScanReaderViewController>(shared_from_this());
  // The start is left to the main loop, after this callback has returned. The timer is kept so
  // that viewDidDisappear can drop a start that has not happened yet.
  startTimer_ = services_.reader.mainLoop->postDelayed(platform::seconds(0.001), [weak] {
    auto self = weak.lock();
    if (self && self->readerView_) self->readerView_->start();
  });
  // An earlier appearance left the shutter transparent and hidden, so both properties are put
  // back.
  shutter_->setAlpha(1);
  shutter_->setHidden(false);
  auto application = services_.application;
  // The flag is set only if this screen hid the bar itself, so restoreStatusBar does not reveal a
  // bar that was already hidden before.
  if (application && !didHideStatusBar_ && wantsFullScreenLayout() &&
      !application->isStatusBarHidden()) {
    application->setStatusBarHidden(true, platform::StatusBarAnimation::Fade);
    didHideStatusBar_ = true;
  }
}

void ScanReaderViewController::readerViewDidStart() {
  // A hidden shutter means the fade has already finished, so a repeated start report does nothing.
  if (!shutter_ || shutter_->isHidden()) return;
  // cleanup may release the shutter during the fade, so the animation holds it weakly and checks
  // it at each step.
  std::weak_ptr<platform::View> shutter = shutter_;
  platform::ViewAnimation::animate(
      *services_.reader.mainLoop, 0.25,
      [shutter] {
        if (auto view = shutter.lock()) view->setAlpha(0);
      },
      [shutter](bool) {
        if (auto view = shutter.lock()) view->setHidden(true);
      });
}

void ScanReaderViewController::restoreStatusBar() {
  // Makes repeated calls harmless: dismissReader and viewWillDisappear both call this, and the
  // second one finds the flag cleared.
  if (!didHideStatusBar_) return;
  if (services_.application) {
    services_.application->setStatusBarHidden(false, platform::StatusBarAnimation::Fade);
  }
  didHideStatusBar_ = false;
}

void ScanReaderViewController::viewWillDisappear(bool animated) {
  (void)animated;
  orientationObservation_ = {};
  // Reading is switched off as the screen begins to leave, while the live view itself runs on
  // until viewDidDisappear.
  if (readerView_) readerView_->captureReader()->setEnableReader(false);
  restoreStatusBar();
}

void ScanReaderViewController::viewDidDisappear(bool animated) {
  (void)animated;
  // Dropped before the stop, since a start still pending could otherwise set the camera going
  // again on a screen that has gone.
  startTimer_.reset();
  if (readerView_) readerView_->stop();
}

void ScanReaderViewController::viewDidUnload() {
  if (cameraOverlayView_) cameraOverlayView_->removeFromSuperview();
  cleanup();
}

// Shared by unloading and destruction and able to run twice, as each pointer is tested or simply
// reset. The overlay is detached but cameraOverlayView_ keeps it, so the next viewDidLoad can add
// it again.
void ScanReaderViewController::cleanup() {
  if (cameraOverlayView_) cameraOverlayView_->removeFromSuperview();
  if (readerView_) {
    // The delegate is removed before stopping, so nothing the stop reports can come back into a
    // screen being torn down.
    readerView_->setReaderDelegate({});
    readerView_->stop();
  }
  readerView_.reset();
  controls_.reset();
  toolbar_.reset();
  shutter_.reset();
}

bool ScanReaderViewController::shouldAutorotateToInterfaceOrientation(int orientation) const {
  // Bit n of the mask allows orientation n: mask 10 (binary 1010) allows 1 and 3, and the initial
  // mask 2 allows only 1. The range test comes first because shifting a 32-bit value by a negative
  // amount or by 32 or more is undefined.
  return orientation >= 0 && orientation < 32 && ((supportedOrientationsMask_ >> orientation) & 1);
}

void ScanReaderViewController::deviceOrientationDidChange() {
  // The device's portrait and landscape orientations have the numbers of the interface
  // orientations they turn the interface to; face up, face down and unknown turn nothing.
  const int turnedTo =
      services_.reader.deviceProfile ? services_.reader.deviceProfile->orientation() : 0;
  if (turnedTo < 1 || turnedTo > 4 || turnedTo == interfaceOrientation_ ||
      !shouldAutorotateToInterfaceOrientation(turnedTo)) {
    return;
  }
  // The order matters: the "will" calls receive the new orientation, the member changes next, and
  // the "did" call receives the old one. Turning from 1 to 3 gives willRotate(3), then
  // interfaceOrientation_ = 3, then didRotate(1).
  const int from = interfaceOrientation_;
  willRotateToInterfaceOrientation(turnedTo, kRotationDuration);
  willAnimateRotationToInterfaceOrientation(turnedTo, kRotationDuration);
  interfaceOrientation_ = turnedTo;
  if (services_.application) {
    services_.application->setStatusBarOrientation(
        static_cast<platform::InterfaceOrientation>(turnedTo));
  }
  didRotateFromInterfaceOrientation(static_cast<platform::InterfaceOrientation>(from));
}

void ScanReaderViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
  base::logf("ScanReaderViewController: willRotate: orient=%d #%s", orientation,
             base::formatGeneral(duration).c_str());
  // Tells didRotateFromInterfaceOrientation that the live view has already been informed of this
  // turn.
  rotating_ = true;
  if (readerView_) readerView_->willRotateToInterfaceOrientation(orientation, duration);
}

void ScanReaderViewController::willAnimateRotationToInterfaceOrientation(int orientation,
                                                                         double duration) {
  base::logf("ScanReaderViewController: willAnimateRotation: orient=%d #%s", orientation,
             base::formatGeneral(duration).c_str());
  if (helpController_) helpController_->willAnimateRotation();
  if (readerView_) readerView_->setNeedsLayout();
}

void ScanReaderViewController::didRotateFromInterfaceOrientation(
    platform::InterfaceOrientation from) {
  base::logf("ScanReaderViewController: didRotate(%d): orient=%d", int(rotating_),
             static_cast<int>(from));
  // Without a preceding will-rotate the live view still has the old orientation, so it is brought
  // up to date here with no duration.
  if (!rotating_ && readerView_) {
    readerView_->willRotateToInterfaceOrientation(interfaceOrientation_, 0);
    readerView_->setNeedsLayout();
  }
  rotating_ = false;
}

void ScanReaderViewController::dismissReader(bool animated) {
  // Done before the dismissal begins; viewWillDisappear's own call then has nothing left to do.
  restoreStatusBar();
  // A screen another owner showed over the reader stays: it waits for its own answer.
  dismissOnly(animated);
}

void ScanReaderViewController::takePicture() {
  if (readerView_) readerView_->captureReader()->captureFrame();
}

void ScanReaderViewController::cancel() {
  // Locking gives a strong reference that keeps the delegate alive during its callback. Without a
  // delegate Cancel does nothing; a delegate with didCancel must dismiss the reader itself, and
  // one without it gets the default dismissal.
  std::shared_ptr<ScanReaderDelegate> delegate = readerDelegate();
  if (!delegate) return;
  if (delegate->didCancel) {
    delegate->didCancel(*this);
  } else {
    dismissReader(true);
  }
}

void ScanReaderViewController::info() { showHelpWithReason("INFO"); }

void ScanReaderViewController::showHelpWithReason(const std::string& reason) {
  // One help page at a time: helpController_ stays set until the closing fade ends, so requests
  // before then are ignored.
  if (helpController_) return;
  helpController_ = ScanHelpController::make(services_.help, reason);
  std::weak_ptr<ScanReaderViewController> weak =
      std::static_pointer_cast<ScanReaderViewController>(shared_from_this());
  helpDelegate_ = std::make_shared<ScanHelpDelegate>();
  helpDelegate_->helpControllerDidFinish = [weak](ScanHelpController& help) {
    if (auto self = weak.lock()) self->helpControllerDidFinish(help);
  };
  helpController_->setDelegate(helpDelegate_);
  helpController_->setParentViewController(weak_from_this());
  helpController_->setWantsFullScreenLayout(true);
  const std::shared_ptr<platform::View>& helpView = helpController_->view();
  // Set outside the animation block, so the page starts invisible and only the later change to 1
  // is animated.
  helpView->setAlpha(0);
  helpView->setFrame(view()->bounds());
  // The page laid its views out for a view of no size when it loaded (320 × 480): they follow the
  // screen's bounds, as autoresizing would move them.
  helpController_->viewWillTransitionToSize(view()->bounds().size);
  // Called by hand because the page is added as a subview and not presented;
  // helpControllerDidFinish makes the matching viewWillDisappear call.
  helpController_->viewWillAppear(true);
  view()->addSubview(helpView);
  platform::ViewAnimation::beginAnimations("ScanHelp");
  helpView->setAlpha(1);
  platform::ViewAnimation::commitAnimations(*services_.reader.mainLoop);
}

std::shared_ptr<platform::Control> ScanReaderViewController::cancelControl() const {
  // The help while it shows; once it is going (faded out, taken away when the fade ends), the
  // reader's own way out.
  if (helpController_ && helpController_->isViewLoaded() && helpController_->view()->alpha() > 0) {
    // A help page without a cancel control falls through to the reader's own.
    if (auto done = helpController_->cancelControl()) return done;
  }
  return ViewController::cancelControl();
}

void ScanReaderViewController::helpControllerDidFinish(ScanHelpController& help) {
  (void)help;
  if (!helpController_) return;
  helpController_->viewWillDisappear(true);
  std::weak_ptr<ScanReaderViewController> weak =
      std::static_pointer_cast<ScanReaderViewController>(shared_from_this());
  platform::ViewAnimation::beginAnimations("ScanHelp");
  // The page is removed only after the fade, since dropping it sooner would cut the animation
  // short. The handler checks the animation's name and that the page still exists before touching
  // it.
  platform::ViewAnimation::setAnimationDidStop([weak](const std::string& name, bool) {
    auto self = weak.lock();
    if (!self || name != "ScanHelp" || !self->helpController_) return;
    self->helpController_->view()->removeFromSuperview();
    self->helpController_.reset();
  });
  helpController_->view()->setAlpha(0);
  platform::ViewAnimation::commitAnimations(*services_.reader.mainLoop);
}

void ScanReaderViewController::didReadSymbols(const std::shared_ptr<ScanSymbolSet>& symbols,
                                              const std::optional<platform::Image>& picture) {
  std::shared_ptr<ScanReaderDelegate> delegate = readerDelegate();
  // Without a listener the result is dropped before any info is built.
  if (!delegate || !delegate->didFinishPickingMediaWithInfo) return;
  ScanReaderInfo info;
  info.originalImage = picture;
  info.resultSet = symbols;
  // A null set leaves results as default-constructed, and the delegate is still called. The screen
  // does not dismiss itself after a read; that is left to the delegate.
  if (symbols) info.results = symbols->symbols();
  delegate->didFinishPickingMediaWithInfo(*this, info);
}

}  // namespace portico::barcode
