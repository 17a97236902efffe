/*
 * Builds and runs a full-screen camera scanner that hands its owner one code text or one error
 * text, or says that the user left. viewDidLoad computes the geometry, makes the views, wires the
 * camera session and starts it; a start that fails only leaves a flag, which viewDidAppear turns
 * into the error answer and the dismissal. While the session runs, captureOutput takes the first
 * batch with a code in it, and a timer steps the scan line. Every way out goes through finish,
 * which may run twice for one screen and so must stay harmless when repeated. The views, the marks
 * and the camera's reading area are all derived from layout_, so a resize recomputes it first.
 */
#include "plugins/utility/PelkMyBarCodeViewController.h"

#include <algorithm>
#include <cmath>

#include "base/Exception.h"
#include "base/Log.h"
#include "platform/media/Image.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Toolbar.h"

namespace portico::plugins {

using platform::Point;
using platform::Rect;

// The four veils tile the screen around the window. For 320 × 480 at (0, 0) the window is 160 wide
// with its top at 137.14 and left() is 80: the upper veil ends at 137.14, the side veils cover
// 0–80 and 240–320, and the lower one runs from 297.14 for 182.86 points down to 480.
platform::Rect PelkMyBarCodeLayout::upperVeil() const { return {{x, y}, {w, scannerY}}; }
platform::Rect PelkMyBarCodeLayout::leftVeil() const { return {{x, scannerY}, {left(), scannerW}}; }
platform::Rect PelkMyBarCodeLayout::rightVeil() const {
  return {{left() + scannerW, scannerY}, {left(), scannerW}};
}
platform::Rect PelkMyBarCodeLayout::lowerVeil() const {
  return {{x, scannerX + scannerW}, {w, h - scannerY - scannerW}};
}
platform::Rect PelkMyBarCodeLayout::scanLine() const {
  return {{left() + 20, left() + scannerW * 0.5f}, {scannerW - 40, 2}};
}
// Fractions of the screen with the axes swapped: the first of each pair is measured down the
// screen, the second across it. For 320 × 480 this gives origin (0.286, 0.25) and size (0.333,
// 0.5). Swapping them back would read codes from a different area than the window shown.
platform::Rect PelkMyBarCodeLayout::rectOfInterest() const {
  return {{upperVeil().size.height / h, leftVeil().size.width / w}, {scannerW / h, scannerW / w}};
}

std::vector<std::pair<Point, Point>> PelkMyBarCodeLayout::cornerStrokes() const {
  // For 320 × 480 these are L 80, R 240, T 137.14 and B 297.14, so the first stroke runs from (82,
  // 139.14) to (102, 139.14). Each corner has one horizontal and one vertical stroke; drawStrokes
  // relies on their being parallel to the axes.
  const double L = left(), R = w - left(), T = scannerY, B = scannerY + scannerW;
  return {{{L + 2, T + 2}, {L + 22, T + 2}}, {{L + 2, T + 2}, {L + 2, T + 22}},
          {{R - 2, T + 2}, {R - 22, T + 2}}, {{R - 2, T + 2}, {R - 2, T + 22}},
          {{L + 2, B - 2}, {L + 22, B - 2}}, {{L + 2, B - 2}, {L + 2, B - 22}},
          {{R - 2, B - 2}, {R - 22, B - 2}}, {{R - 2, B - 2}, {R - 2, B - 22}}};
}

PelkMyBarCodeLayout PelkMyBarCodeLayout::forScreen(platform::Rect bounds) {
  PelkMyBarCodeLayout l;
  l.x = float(bounds.origin.x);
  l.y = float(bounds.origin.y);
  l.w = float(bounds.size.width);
  l.h = float(bounds.size.height);
  l.scannerW = l.h / 3;
  // The two are set together and must stay equal: lowerVeil and nextScanLineTop measure from
  // scannerX, the other veils and the corner marks from scannerY.
  l.scannerX = l.scannerY = l.h / 3.5f;
  return l;
}

// For 320 × 480 the limit is 277.14: a top of 160 goes to 161, 277 still goes to 278, and 278
// returns to 157.14. That return is the only step that makes the top smaller, and moveScanLayer
// recognises it by this.
float nextScanLineTop(float top, const PelkMyBarCodeLayout& layout) {
  if (top <= layout.scannerX + layout.scannerW - 20) return top + 1;
  return layout.scannerX + 20;
}

namespace {

// The corner marks: 3-point green strokes with round caps on a transparent picture.
std::shared_ptr<const platform::Image> drawStrokes(
    uint32_t width, uint32_t height, const std::vector<std::pair<Point, Point>>& strokes) {
  // Zeroed bytes leave each pixel fully transparent until a stroke covers it. The 64-bit product
  // keeps the size from wrapping at 32 bits for large pictures.
  base::Bytes rgba(uint64_t(width) * height * 4, 0);
  for (const auto& [from, to] : strokes) {
    // Each stroke is filled as its bounding box grown by 1.5 on each side, then widened to whole
    // pixels. From x 2 to 22 that is 0.5 to 23.5, so columns 0 to 23 are painted.
    const double x0 = std::min(from.x, to.x) - 1.5, x1 = std::max(from.x, to.x) + 1.5;
    const double y0 = std::min(from.y, to.y) - 1.5, y1 = std::max(from.y, to.y) + 1.5;
    // Both loops are clamped to the picture, so a stroke that lies partly outside it never writes
    // beyond the buffer.
    for (int py = std::max(0, int(std::floor(y0))); py < std::min<int>(height, int(std::ceil(y1)));
         ++py) {
      for (int px = std::max(0, int(std::floor(x0))); px < std::min<int>(width, int(std::ceil(x1)));
           ++px) {
        uint8_t* p = rgba.data() + (uint64_t(py) * width + px) * 4;
        p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
      }
    }
  }
  auto made = platform::Image::fromRGBA(width, height, std::move(rgba));
  if (!made.ok()) return nullptr;
  return std::make_shared<const platform::Image>(*made);
}

// A missing key and a value that is not a string both give nothing, which keeps them apart from a
// text that is present but empty.
std::optional<std::string> textOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return std::string(*value->asString());
}

// The bar across the top of the screen.
Rect barFrame(const PelkMyBarCodeLayout& layout) { return {{layout.x, layout.y}, {layout.w, 60}}; }

// The bar's title, between its back and torch items.
Rect titleFrame(const PelkMyBarCodeLayout& layout) {
  // Room kept free at each end: a bar 320 wide leaves the title 208 points from x 56. Below 112
  // the width stops at 0 instead of turning negative.
  constexpr double kItemRoom = 56;
  return {{layout.x + kItemRoom, layout.y}, {std::max(0.0, double(layout.w) - 2 * kItemRoom), 60}};
}

// The text under the window: the band below it, less a margin at each side, so that its lines
// keep off the screen's edges.
Rect descFrame(const PelkMyBarCodeLayout& layout) {
  constexpr double kMargin = 16;
  const Rect band = layout.lowerVeil();
  return {{layout.x + kMargin, band.origin.y},
          {std::max(0.0, double(layout.w) - 2 * kMargin), band.size.height}};
}

std::shared_ptr<platform::View> veil() {
  auto view = std::make_shared<platform::View>();
  view->setBackgroundColor(platform::Color::black());
  view->setAlpha(0.7);
  return view;
}

}  // namespace

std::shared_ptr<PelkMyBarCodeViewController> PelkMyBarCodeViewController::make(
    const base::Dictionary& options, PelkMyBarCodeServices services) {
  // The constructor is protected, so std::make_shared cannot reach it. The object must be held by
  // a shared_ptr all the same, because viewDidLoad and followMotion call shared_from_this.
  std::shared_ptr<PelkMyBarCodeViewController> screen(new PelkMyBarCodeViewController());
  screen->services_ = std::move(services);
  screen->descText_ = textOption(options, "descText");
  screen->btnText_ = textOption(options, "btnText");
  screen->errorMsgText_ = textOption(options, "errorMsgText");
  return screen;
}

// Covers a screen that is destroyed without having gone through finish.
PelkMyBarCodeViewController::~PelkMyBarCodeViewController() {
  timer_.reset();
  if (session_) session_->stopRunning();
}

void PelkMyBarCodeViewController::viewDidLoad() {
  view()->setFrame(services_.screenBounds);
  layout_ = PelkMyBarCodeLayout::forScreen(services_.screenBounds);
  // The order matters: drawScannerBorder fills a view that doViewInit makes, and initScanner sizes
  // the preview from uiView_ and attaches it there.
  doViewInit();
  drawScannerBorder();
  initScanner();
  // initScanner can leave a session without a device, so both are checked before starting. A
  // failure here is only recorded; the answer waits for viewDidAppear.
  if (session_ && device_) {
    try {
      session_->startRunning();
    } catch (const base::Exception&) {
      checkCameraAuthor();
    }
  } else {
    checkCameraAuthor();
  }
  // The callbacks below are kept by objects this screen owns, so a strong pointer in them would
  // keep the screen alive for good.
  std::weak_ptr<PelkMyBarCodeViewController> weak =
      std::static_pointer_cast<PelkMyBarCodeViewController>(shared_from_this());
  // The line moves while the desktop lets things move, and follows its switch.
  scanning_ = true;
  if (services_.application) {
    motionWatch_ = services_.application->watchAnimationsEnabled([weak](bool enabled) {
      if (auto self = weak.lock()) self->followMotion(enabled);
    });
  }
  // scanning_ has to be set by now, or followMotion would refuse to start the timer. Without an
  // application the line counts as free to move.
  followMotion(!services_.application || services_.application->animationsEnabled());

  // The bar: back on the left, the title, the torch on the right.
  navigationBar_ = std::make_shared<platform::Toolbar>(barFrame(layout_));
  navigationBar_->setBackgroundColor(platform::Color{0.065, 0.06, 0.08, 1.0});
  // A missing bundle or picture gives an empty path; the item is still made with its action, so
  // the way back does not depend on the icon.
  auto image = [this](const char* name, const char* type) {
    std::optional<std::filesystem::path> path =
        services_.bundle ? services_.bundle->pathForResource(name, type) : std::nullopt;
    return path ? path->string() : std::string();
  };
  auto back = platform::BarButtonItem::withImage(
      image("nav_title_back_icon.9", "png"), platform::BarButtonItemStyle::Plain, "Back", [weak] {
        if (auto self = weak.lock()) self->cancelScanner();
      });
  back->setWidth(15);
  back->setFlipsForRightToLeftLayoutDirection(true);  // the arrow turns with the reading
  backItem_ = back;
  // The bar's title is the screen's: a screen reader names the screen by it, and reads it as the
  // text it is, in the bar's own title colour (never as a button that cannot be pressed).
  setTitle(kTitle);
  titleLabel_ = std::make_shared<platform::Label>(kTitle);
  titleLabel_->setFont(platform::Font::boldSystemFont(17));
  titleLabel_->setTextColor(platform::Color::white(1));
  titleLabel_->setTextAlignment(platform::TextAlignment::Center);
  titleLabel_->setFrame(titleFrame(layout_));
  auto flash = platform::BarButtonItem::withImage(
      image("scanner_flash.9", "PNG"), platform::BarButtonItemStyle::Plain, "Torch", [weak] {
        if (auto self = weak.lock()) self->openScannerFlash();
      });
  flash->setWidth(25);
  auto space = [] {
    return std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::FlexibleSpace,
                                                     std::function<void()>());
  };
  navigationBar_->setItems({back, space(), flash});
  view()->insertSubview(navigationBar_, 9);
  view()->addSubview(titleLabel_);
}

void PelkMyBarCodeViewController::doViewInit() {
  const std::shared_ptr<platform::View>& root = view();
  uiView_ = std::make_shared<platform::View>();
  root->addSubview(uiView_);
  alphUIView_ = veil();
  root->insertSubview(alphUIView_, 2);
  leftUIView_ = veil();
  root->insertSubview(leftUIView_, 2);
  rightUIView_ = veil();
  root->insertSubview(rightUIView_, 2);
  alphUIViewBottom_ = veil();
  root->insertSubview(alphUIViewBottom_, 2);
  scannerBorderImage_ = std::make_shared<platform::View>();
  root->insertSubview(scannerBorderImage_, 3);
  descLabel_ = std::make_shared<platform::Label>(descText_.value_or(""));
  descLabel_->setTextColor(platform::Color::white(1));
  descLabel_->setTextAlignment(platform::TextAlignment::Center);
  // Shown whole: as many lines as the text takes within the band.
  descLabel_->setNumberOfLines(0);
  root->insertSubview(descLabel_, 4);
  scanView_ = std::make_shared<platform::View>();
  scanView_->setBackgroundColor(platform::Color{0, 1, 0, 1});
  uiView_->insertSubview(scanView_, 5);
  root->setBackgroundColor(platform::Color::black());
  // Frames are set in placeViews alone, so the first layout and a resize cannot drift apart. The
  // bar and the title do not exist yet on this first call, hence the null checks there.
  placeViews();
}

// Every view at its place in layout_ (the scan line starts again at its top).
void PelkMyBarCodeViewController::placeViews() {
  const Rect whole{{layout_.x, layout_.y}, {layout_.w, layout_.h}};
  uiView_->setFrame(whole);
  alphUIView_->setFrame(layout_.upperVeil());
  leftUIView_->setFrame(layout_.leftVeil());
  rightUIView_->setFrame(layout_.rightVeil());
  alphUIViewBottom_->setFrame(layout_.lowerVeil());
  scannerBorderImage_->setFrame(whole);
  descLabel_->setFrame(descFrame(layout_));
  scanView_->setFrame(layout_.scanLine());
  if (navigationBar_) navigationBar_->setFrame(barFrame(layout_));
  if (titleLabel_) titleLabel_->setFrame(titleFrame(layout_));
}

// Before the views exist there is nothing to move. Afterwards layout_ is replaced before anything
// reads it, and uiView_ gets its frame before the preview copies its bounds.
void PelkMyBarCodeViewController::viewWillTransitionToSize(platform::Size size) {
  if (!isViewLoaded() || !uiView_) return;
  const Rect bounds{view()->frame().origin, size};
  view()->setFrame(bounds);
  layout_ = PelkMyBarCodeLayout::forScreen(bounds);
  placeViews();
  drawScannerBorder();
  if (preview_) preview_->setFrame(uiView_->bounds());
  if (output_) output_->setRectOfInterest(layout_.rectOfInterest());
}

void PelkMyBarCodeViewController::drawScannerBorder() {
  // The picture has one pixel per point of the screen and fills a view of the same size, so stroke
  // coordinates need no conversion. It has to be redrawn whenever layout_ changes; if no picture
  // can be made, the contents are set to null.
  scannerBorderImage_->layer()->setContents(
      drawStrokes(uint32_t(layout_.w), uint32_t(layout_.h), layout_.cornerStrokes()));
}

void PelkMyBarCodeViewController::initScanner() {
  // Returning here leaves the device, session, output and preview null; their users check for
  // that.
  if (!services_.camera) return;
  device_ = services_.camera->defaultDevice();
  session_ = services_.camera->makeSession();
  session_->setSessionPreset(platform::kCaptureSessionPresetHigh);
  // A device that gives no input, or one the session will not take, is passed over, and the output
  // and preview are still set up.
  if (auto input = platform::CaptureDeviceInput::create(device_); input.ok()) {
    input_ = *input;
    if (session_->canAddInput(*input_)) session_->addInput(input_);
  }
  output_ = std::make_shared<platform::CaptureMetadataOutput>(services_.mainLoop);
  std::weak_ptr<PelkMyBarCodeViewController> weak =
      std::static_pointer_cast<PelkMyBarCodeViewController>(shared_from_this());
  output_->setMetadataObjectsDelegate([weak](const std::vector<platform::MetadataObject>& objects) {
    if (auto self = weak.lock()) self->captureOutput(objects);
  });
  if (session_->canAddOutput(*output_)) session_->addOutput(output_);
  output_->setMetadataObjectTypes({platform::kMetadataObjectTypeQRCode});
  output_->setRectOfInterest(layout_.rectOfInterest());
  preview_ = std::make_shared<platform::Layer>();
  preview_->setFrame(uiView_->bounds());
  uiView_->layer()->addSublayer(preview_);
  session_->setPreviewLayer(preview_);
}

// Sets hasCameraAuthor_, which despite its name is true when the scan cannot go ahead. A denied or
// restricted camera sets it and keeps the default refusal text; any other status clears it, and
// viewDidAppear then does nothing.
void PelkMyBarCodeViewController::checkCameraAuthor() {
  // Without a camera nothing can ever be read: that takes the refused camera's way out, so the
  // page hears why instead of waiting on a black scanner.
  if (!services_.camera || !services_.camera->defaultDevice()) {
    hasCameraAuthor_ = true;
    cameraErrorText_ = &kNoCameraText;
    return;
  }
  platform::CaptureAuthorizationStatus status = services_.camera->authorizationStatus();
  hasCameraAuthor_ = status == platform::CaptureAuthorizationStatus::Restricted ||
                     status == platform::CaptureAuthorizationStatus::Denied;
}

void PelkMyBarCodeViewController::viewDidAppear(bool animated) {
  (void)animated;
  if (!hasCameraAuthor_) return;
  // The local copy keeps the delegate and its function alive during the call, even if the owner
  // sets another delegate meanwhile.
  auto delegate = delegate_;
  if (delegate && delegate->callPelkMyBarCodeErrResult) {
    delegate->callPelkMyBarCodeErrResult(*cameraErrorText_);
  }
  dismissOnly(true);
}

void PelkMyBarCodeViewController::viewWillDisappear(bool animated) {
  (void)animated;
  finish();
}

void PelkMyBarCodeViewController::finish() {
  // The screen is going: nothing of the scan keeps running after it.
  scanning_ = false;
  motionWatch_.reset();
  timer_.reset();
  if (session_) session_->stopRunning();
  // openScannerFlash is a toggle, so this check is what makes a second finish harmless: without
  // it, the call from viewWillDisappear after a cancel would light the torch again.
  if (torchIsOn_) openScannerFlash();
}

void PelkMyBarCodeViewController::openScannerFlash() {
  // Only a device with both a torch and a flash is switched, since the two modes are set together;
  // otherwise torchIsOn_ keeps its value.
  if (!device_ || !device_->hasTorch() || !device_->hasFlash()) return;
  // A refused lock leaves the modes as they are.
  (void)device_->lockForConfiguration();
  const int mode = torchIsOn_ ? 0 : 1;
  device_->setTorchMode(mode);
  device_->setFlashMode(mode);
  torchIsOn_ = !torchIsOn_;
  device_->unlockForConfiguration();
}

void PelkMyBarCodeViewController::followMotion(bool enabled) {
  if (!enabled || !scanning_) {
    // The line stands where it is; nothing wakes the loop for it meanwhile.
    timer_.reset();
    return;
  }
  // One timer at a time: being told again that motion is on neither adds a second timer nor takes
  // an extra step.
  if (timer_) return;
  std::weak_ptr<PelkMyBarCodeViewController> weak =
      std::static_pointer_cast<PelkMyBarCodeViewController>(shared_from_this());
  // One point every 0.01 seconds: on a 320 × 480 screen a pass from 157.14 to about 278 takes
  // roughly 1.2 seconds.
  timer_ = services_.mainLoop->repeating(platform::seconds(0.01), [weak] {
    if (auto self = weak.lock()) self->moveScanLayer();
  });
  moveScanLayer();
}

void PelkMyBarCodeViewController::moveScanLayer() {
  if (!scanView_) return;
  Rect frame = scanView_->frame();
  const float top = nextScanLineTop(float(frame.origin.y), layout_);
  // A step down is animated, while the return to the top is set directly, so the line jumps back
  // instead of sweeping upwards. The animation holds the view weakly, so it does not keep the view
  // alive.
  if (top > frame.origin.y) {
    std::weak_ptr<platform::View> line = scanView_;
    platform::ViewAnimation::animate(*services_.mainLoop, 0.01, [line, top] {
      if (auto view = line.lock()) {
        Rect f = view->frame();
        f.origin.y = top;
        view->setFrame(f);
      }
    });
  } else {
    frame.origin.y = top;
    scanView_->setFrame(frame);
  }
}

void PelkMyBarCodeViewController::cancelScanner() {
  if (torchIsOn_) openScannerFlash();
  // The session is stopped before the owner is told, so captureOutput's running check drops a code
  // that arrives after the cancel.
  finish();
  // Leaving is no answer: the page hears nothing (an error here would read as a refused camera),
  // and the owner lets go of the scan's callback id.
  auto delegate = delegate_;
  if (delegate && delegate->pelkMyBarCodeDidCancel) delegate->pelkMyBarCodeDidCancel();
  dismissOnly(true);
}

void PelkMyBarCodeViewController::captureOutput(
    const std::vector<platform::MetadataObject>& objects) {
  // The running check gives one result per scan: the first batch with an object stops the session,
  // and a later batch finds it stopped and is dropped. Empty batches leave the scan going, and
  // only the first object of a batch is reported.
  if (objects.empty() || !session_ || !session_->isRunning()) return;
  session_->stopRunning();
  auto delegate = delegate_;
  if (delegate && delegate->callPelkMyBarCodeResult) {
    delegate->callPelkMyBarCodeResult(objects.front().stringValue);
  }
  finish();
  dismissOnly(true);
}

}  // namespace portico::plugins
