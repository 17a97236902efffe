/*
 * Turns a capture session's frames into a zoomed, rotated preview and hands decoded symbols to a
 * delegate. make() builds the view in two steps, because set-up needs a live shared_ptr for its
 * weak callbacks. The capture reader's callbacks then drive the image size, tracking rectangle and
 * results, while session notifications drive running_, locked_ and the delegate's start and stop
 * calls. Changes to zoom, crop or image size mark the view for layout; the layout pass derives
 * effectiveCrop_ and passes it back to the capture reader. started_ records what the client asked
 * for, running_ what the session reports.
 */
#include "barcode/ScanReaderView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "barcode/ScanCaptureReader.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Number.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/CaptureSession.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"

namespace portico::barcode {

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The overlap of two rectangles, or nothing when they do not meet.
std::optional<Rect> intersection(Rect a, Rect b) {
  double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
  double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  // The comparison is strict, so rectangles that merely touch give a zero-width or zero-height
  // overlap rather than nothing.
  if (x1 < x0 || y1 < y0) return std::nullopt;
  return Rect{{x0, y0}, {x1 - x0, y1 - y0}};
}

double midX(Rect r) { return r.origin.x + r.size.width / 2; }
double midY(Rect r) { return r.origin.y + r.size.height / 2; }

}  // namespace

// Traced with bounds 320 × 426, orientation 1, a 640 × 480 image, full crop and zoom 1.25: S is
// 426 × 320, sx about 1.502, sy 1.5, imageScale 1.5 / 1.25 = 1.2. The zoomed crop is (0.1, 0.1,
// 0.8, 0.8), and the visible part about (0.1006, 0.1, 0.7988, 0.8), which is also the effective
// crop. The preview becomes 400 × 533.3 points, centred in the view. `zoom` must not be zero,
// since it is a divisor.
ScanReaderLayout layoutReaderView(Size bounds, int orientation, Size imageSize, Rect scanCrop,
                                  double zoom) {
  ScanReaderLayout out;
  const double W = bounds.width, H = bounds.height;
  // The image's x axis runs along the view's height in portrait, so the sides are swapped there to
  // compare like with like.
  Size S = (orientation == 1 || orientation == 2) ? Size{H, W} : Size{W, H};
  out.sx = imageSize.width / S.width;
  out.sy = imageSize.height / S.height;
  // Taking the smaller ratio makes the image fill the view and overflow on the other axis, instead
  // of leaving bars.
  double scale = out.sx < out.sy ? out.sx : out.sy;
  // An unknown image size gives ratios of 0; a scale of 1 keeps the later 1 / scale finite.
  if (scale == 0) scale = 1;
  scale /= zoom;
  out.imageScale = scale;
  // Zoom shows the central 1/zoom of the image, and t is the margin on either side: at zoom 2, z
  // is 0.5 and t is 0.25, so a full crop becomes (0.25, 0.25, 0.5, 0.5).
  const double z = 1 / zoom, t = (1 - z) / 2;
  out.zoomedCrop = {{scanCrop.origin.x * z + t, scanCrop.origin.y * z + t},
                    {scanCrop.size.width * z, scanCrop.size.height * z}};
  double fx = 1, fy = 1;
  // The axis that set the scale shows exactly z of the image; the other axis overflows the view
  // and shows less. With an image size of 0 × 0 both branches are skipped and the whole image
  // counts as visible.
  if (out.sx < out.sy && imageSize.height != 0) {
    fx = z;
    fy = S.height * scale / imageSize.height;
  } else if (imageSize.width != 0) {
    fx = S.width * scale / imageSize.width;
    fy = z;
  }
  out.visible = {{(1 - fx) / 2, (1 - fy) / 2}, {fx, fy}};
  out.effectiveCrop = intersection(out.zoomedCrop, out.visible).value_or(out.zoomedCrop);
  const double s = 1 / scale;
  const bool known = imageSize.width != 0 && imageSize.height != 0;
  // From here S is the whole image in view points after zoom, so it can be larger than the view;
  // clipping hides the rest.
  if (known) S = {imageSize.width * s, imageSize.height * s};
  out.oriented = S;
  // Width and height are swapped because the preview is laid out upright and then turned by
  // `angle`, whichever orientation is in force.
  out.previewBounds = {{0, 0}, {S.height, S.width}};
  out.previewPosition = {W / 2, H / 2};
  switch (orientation) {
    case 1:
      out.angle = 2 * kPi;
      break;
    case 2:
      out.angle = kPi;
      break;
    case 3:
      out.angle = 3 * kPi / 2;
      break;
    case 4:
      out.angle = kPi / 2;
      break;
    default:
      out.angle = 0;
  }
  // Image pixels serve as overlay coordinates so that symbol bounds can be used unconverted. Until
  // the size is known the view's own size stands in.
  out.overlayBounds = known ? Rect{{0, 0}, imageSize} : Rect{{0, 0}, S};
  out.overlayPosition = {S.height / 2, S.width / 2};
  return out;
}

std::shared_ptr<ScanSymbol> trackedSymbol(const std::vector<std::shared_ptr<ScanSymbol>>& symbols) {
  std::shared_ptr<ScanSymbol> best;
  for (const auto& symbol : symbols) {
    // The running best is compared, not the first symbol: with qualities 5, then a QR code at 1,
    // then another type at 3, the QR code replaces the first and is itself replaced by the third,
    // since 3 > 1.
    if (!best || symbol->type() == ScanSymbol::kQRCodeType || symbol->quality() > best->quality()) {
      best = symbol;
    }
  }
  return best;
}

int resultImageOrientation(int deviceOrientation, int interfaceOrientation) {
  int o = deviceOrientation;
  // Device values outside 1-4 say nothing about rotation, so the interface orientation decides,
  // with 3 and 4 exchanged before the mapping: interface 3 becomes 4 and returns 1, interface 4
  // becomes 3 and returns 0.
  if (o < 1 || o > 4) {
    o = interfaceOrientation;
    if (o == 3) {
      o = 4;
    } else if (o == 4) {
      o = 3;
    }
  }
  switch (o) {
    case 4:
      return 1;
    case 3:
      return 0;
    case 2:
      return 2;
    // Covers 1 and also the case where neither orientation is in 1-4.
    default:
      return 3;
  }
}

// --- ScanReaderView ---

std::shared_ptr<ScanReaderView> ScanReaderView::create(std::shared_ptr<ScanImageScanner> scanner,
                                                       ScanReaderServices services) {
  return ScanReaderViewImpl::make(std::move(scanner), std::move(services));
}

ScanReaderView::ScanReaderView(ScanReaderServices services)
    : platform::View(Rect{{0, 0}, {320, 426}}), services_(std::move(services)) {
  if (!services_.clock) services_.clock = steadyHostSeconds;
}

ScanReaderView::~ScanReaderView() {
  // The parent layer may hold its own reference to the preview, so it is detached explicitly
  // rather than left to the release of preview_.
  if (preview_) preview_->removeFromSuperlayer();
}

// Must run after construction, once a shared_ptr owns the view: weak_from_this() is empty inside a
// constructor and the pinch would then never reach handlePinch().
void ScanReaderView::initDefaults() {
  setBackgroundColor(platform::Color::black());
  setClipsToBounds(true);
  setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  std::weak_ptr<View> weak = weak_from_this();
  // A weak reference keeps the view from owning itself through the recognizer it owns.
  pinch_ = std::make_shared<platform::PinchGestureRecognizer>([weak] {
    if (auto self = std::static_pointer_cast<ScanReaderView>(weak.lock())) self->handlePinch();
  });
  addGestureRecognizer(pinch_);
}

// Both the crop outline and the tracking rectangle are children of the overlay, so they share its
// image-pixel coordinates and turn with the preview.
void ScanReaderView::initSubviews() {
  overlay_ = std::make_shared<platform::Layer>();
  overlay_->setBackgroundColor(platform::Color::clear());
  overlay_->setBorderWidth(2);
  overlay_->setBorderColor({1, 0, 0, 0.5});
  preview_->addSublayer(overlay_);
  cropLayer_ = std::make_shared<platform::Layer>();
  cropLayer_->setBackgroundColor(platform::Color::clear());
  cropLayer_->setBorderWidth(2);
  cropLayer_->setBorderColor({0, 0, 1, 0.5});
  overlay_->addSublayer(cropLayer_);
  tracking_ = std::make_shared<platform::Layer>();
  tracking_->setBackgroundColor(platform::Color::clear());
  tracking_->setBorderWidth(1);
  tracking_->setBorderColor(trackingColor_);
  // Stays invisible until updateTracking() fades it in.
  tracking_->setOpacity(0);
  overlay_->addSublayer(tracking_);
  fpsView_ = std::make_shared<platform::View>();
  fpsView_->setBackgroundColor(platform::Color::white(0, 0.333));
  fpsView_->layer()->setCornerRadius(12);
  fpsView_->setHidden(true);
  addSubview(fpsView_);
  fpsLabel_ = std::make_shared<platform::Label>();
  fpsLabel_->setFrame({{0, 0}, {80, 32}});
  fpsLabel_->setBackgroundColor(platform::Color::clear());
  fpsLabel_->setTextColor({0.333, 0.666, 1, 1});
  fpsLabel_->setTextAlignment(platform::TextAlignment::Right);
  fpsView_->addSubview(fpsLabel_);
  // Zero differs from any clamped zoom, so the following setZoom() cannot return early as
  // unchanged and a first layout is requested.
  zoom_ = 0;
  setZoom(1.25);
}

void ScanReaderView::setTracksSymbols(bool tracks) {
  if (tracks == tracksSymbols_) return;
  tracksSymbols_ = tracks;
  // Clears a rectangle still fading from the last tracked symbol when tracking is switched off.
  resetTracking();
}

// An empty colour leaves the current one in place. Before the layer exists the colour is just
// stored, and initSubviews() applies it.
void ScanReaderView::setTrackingColor(std::optional<platform::Color> color) {
  if (!color) return;
  trackingColor_ = *color;
  if (tracking_) tracking_->setBorderColor(*color);
}

bool ScanReaderView::allowsPinchZoom() const { return pinch_ && pinch_->isEnabled(); }
void ScanReaderView::setAllowsPinchZoom(bool allows) {
  if (pinch_) pinch_->setEnabled(allows);
}

void ScanReaderView::setShowsFPS(bool shows) {
  if (shows == showsFPS_) return;
  showsFPS_ = shows;
  if (fpsView_) fpsView_->setHidden(!shows);
}

// Clamps to 1 through maxZoom_ before comparing, so repeated requests beyond a limit cause no
// further layout: at zoom 2 with maximum 2, asking for 3 changes nothing.
void ScanReaderView::setZoom(double zoom) {
  zoom = std::max(zoom, 1.0);
  zoom = std::min(zoom, maxZoom_);
  if (zoom == zoom_) return;
  zoom_ = zoom;
  setNeedsLayout();
}

void ScanReaderView::setZoom(double zoom, bool animated) {
  // An animated zoom lasts 0.1 s; the model takes its end state at once.
  (void)animated;
  setZoom(zoom);
  // Running the pending layout now brings imageScale_ and the capture reader's crop up to date
  // before the call returns, provided the view has a non-empty size.
  layoutIfNeeded();
}

void ScanReaderView::setScanCrop(Rect crop) {
  if (crop == scanCrop_) return;
  scanCrop_ = crop;
  setNeedsLayout();
}

void ScanReaderView::setPreviewTransform(const platform::AffineTransform& transform) {
  previewTransform_ = transform;
  setNeedsLayout();
}

void ScanReaderView::setImageSize(Size size) {
  base::logf("ScanReaderView: imageSize=%s", platform::stringFromSize(size).c_str());
  imageSize_ = size;
  // A provisional size in image pixels; the layout requested below replaces it with the scaled,
  // upright bounds.
  if (preview_) preview_->setBounds({{0, 0}, size});
  setNeedsLayout();
}

// Just records the orientation. The preview turns in the next layoutSubviews(), which this method
// does not request.
void ScanReaderView::willRotateToInterfaceOrientation(int orientation, double duration) {
  if (orientation == interfaceOrientation_) return;
  base::logf("ScanReaderView: orient=%d #%s", orientation, base::formatGeneral(duration).c_str());
  interfaceOrientation_ = orientation;
  animationDuration_ = duration;
}

void ScanReaderView::start() {
  if (started_) return;
  started_ = true;
  resetTracking();
  if (fpsLabel_) fpsLabel_->setText("--- fps ");
}

void ScanReaderView::stop() {
  if (!started_) return;
  started_ = false;
}

void ScanReaderView::layoutSubviews() {
  const Rect b = bounds();
  // Without an area or a preview there is nothing to lay out; the previous scale and crop stay in
  // force.
  if (b.size.width == 0 || b.size.height == 0 || !preview_) return;
  const double W = b.size.width, H = b.size.height;
  // The badge overhangs the right and bottom edges by 12 points, its corner radius, so clipping
  // leaves one rounded corner showing. In a 320 × 426 view it starts at (240, 394), and the 80 ×
  // 32 label fits the visible part exactly.
  fpsView_->setFrame({{W - 80, H - 32}, {92, 44}});
  ScanReaderLayout l =
      layoutReaderView(b.size, interfaceOrientation_, imageSize_, scanCrop_, zoom_);
  imageScale_ = l.imageScale;
  effectiveCrop_ = l.effectiveCrop;
  const double s = 1 / imageScale_;
  preview_->setBounds(l.previewBounds);
  preview_->setPosition(l.previewPosition);
  preview_->setTransform(previewTransform_.rotated(l.angle));
  overlay_->setBounds(l.overlayBounds);
  overlay_->setPosition(l.overlayPosition);
  // The quarter turn lays the image's x axis along the upright preview's height, and the factor s
  // brings image pixels to view points.
  overlay_->setTransform(platform::AffineTransform::rotation(kPi / 2).scaled(s, s));
  // Borders inside the overlay shrink by s along with it, so widths are multiplied by imageScale_
  // first: at 1.2, a 2-point line is set as 2.4 pixels and 2.4 / 1.2 shows as 2.
  tracking_->setBorderWidth(imageScale_);
  preview_->setBackgroundColor(platform::Color{1, 1, 0, 1});
  overlay_->setBorderWidth(2 * imageScale_);
  cropLayer_->setBorderWidth(2 * imageScale_);
  const Rect cropFrame{
      {effectiveCrop_.origin.x * imageSize_.width, effectiveCrop_.origin.y * imageSize_.height},
      {effectiveCrop_.size.width * imageSize_.width,
       effectiveCrop_.size.height * imageSize_.height}};
  cropLayer_->setFrame(cropFrame);
  base::logf(
      "ScanReaderView: layoutSubviews: bounds=%s orient=%d image=%s crop=%s zoom=%s\n"
      "=> preview=%s crop=(z%s p%s %s i%s) scale=%s %c %s = 1/%s",
      platform::stringFromSize(b.size).c_str(), interfaceOrientation_,
      platform::stringFromSize(imageSize_).c_str(), platform::stringFromRect(scanCrop_).c_str(),
      base::formatGeneral(zoom_).c_str(), platform::stringFromSize(l.oriented).c_str(),
      platform::stringFromRect(l.zoomedCrop).c_str(), platform::stringFromRect(l.visible).c_str(),
      platform::stringFromRect(effectiveCrop_).c_str(), platform::stringFromRect(cropFrame).c_str(),
      base::formatGeneral(l.sx).c_str(), l.sx > l.sy ? '>' : '<', base::formatGeneral(l.sy).c_str(),
      base::formatGeneral(s).c_str());
  // Both calls read effectiveCrop_, and the first also reads the overlay's bounds, so they must
  // follow the assignments above.
  resetTracking();
  updateCrop();
  animationDuration_ = 0;
}

// Puts the hidden rectangle back on the effective crop, so the next symbol's animation starts from
// the scanned area. It scales by the overlay's bounds, which are usable even while the image size
// is unknown.
void ScanReaderView::resetTracking() {
  if (!tracking_) return;
  tracking_->removeAllAnimations();
  const Rect ob = overlay_->bounds();
  tracking_->setFrame(
      {{effectiveCrop_.origin.x * ob.size.width, effectiveCrop_.origin.y * ob.size.height},
       {effectiveCrop_.size.width * ob.size.width, effectiveCrop_.size.height * ob.size.height}});
  tracking_->setOpacity(0);
}

void ScanReaderView::didTrackSymbols(const std::shared_ptr<ScanSymbolSet>& symbols) {
  if (!tracksSymbols_ || !symbols || !tracking_) return;
  std::shared_ptr<ScanSymbol> best = trackedSymbol(symbols->symbols());
  updateTracking(*tracking_, best.get());
}

void ScanReaderView::updateTracking(platform::Layer& layer, const ScanSymbol* symbol) {
  if (symbol == nullptr) return;
  std::optional<Rect> bounds = symbol->bounds();
  // Symbols without bounds, or at most 32 pixels on both sides, move nothing; 40 × 10 still passes
  // because one side is larger.
  if (!bounds || (bounds->size.width <= 32 && bounds->size.height <= 32)) return;
  // Adds a 24-pixel margin on all sides: a symbol at (100, 100) of 100 × 60 gives (76, 76) and 148
  // × 108, centred at (150, 130).
  Rect r{{bounds->origin.x - 24, bounds->origin.y - 24},
         {bounds->size.width + 48, bounds->size.height + 48}};
  const platform::TimePoint now = services_.mainLoop->now();
  // Starting from what is on screen at this instant, not from the layer's stored frame, avoids a
  // jump when a new symbol interrupts a running animation.
  platform::LayerState shown = layer.presentationLayer(now);
  // Moves three quarters of the way to the target, which damps jitter between frames: from x 350
  // towards 150 the new x is (3 × 150 + 350) / 4 = 200.
  Point p1{(3 * midX(r) + shown.position.x) / 4, (3 * midY(r) + shown.position.y) / 4};
  Rect b1{shown.bounds.origin,
          {(3 * r.size.width + shown.bounds.size.width) / 4,
           (3 * r.size.height + shown.bounds.size.height) / 4}};
  using platform::BasicAnimation;
  using platform::TimingFunction;
  platform::AnimationGroup group;
  // Movement and fade-in take 0.2 s; the fade-out starts at 0.5 s and ends with the group at 1.0
  // s. A symbol that stops being read therefore disappears without a separate timer.
  group.animations = {
      BasicAnimation{"bounds", shown.bounds, b1, 0.2, 0, TimingFunction::Linear, true, false},
      BasicAnimation{"position", shown.position, p1, 0.2, 0, TimingFunction::Linear, true, false},
      BasicAnimation{"opacity", shown.opacity, 1.0, 0.2, 0, TimingFunction::Linear, true, false},
      BasicAnimation{"opacity", 1.0, 0.0, 0.5, 0.5, TimingFunction::Linear, false, true},
  };
  group.duration = 1.0;
  group.fillForwards = true;
  group.removedOnCompletion = true;
  layer.addAnimation(std::move(group), "tracking", now);
}

void ScanReaderView::handlePinch() {
  if (!pinch_) return;
  // The recognizer's scale is relative to the start of the gesture, so it is multiplied with the
  // zoom held then; using the current zoom would compound it on successive calls.
  if (pinch_->state() == platform::GestureRecognizerState::Began) zoom0_ = zoom_;
  const double requested = zoom0_ * pinch_->scale();
  const double old = zoom_;
  setZoom(requested, true);
  // Scan density changes just when the pinch crosses 1.5: from 1.25 with scale 1.4 the request is
  // 1.75, so density goes from 3 to the finer 2. The comparison uses the request before clamping.
  if ((old < 1.5) != (requested < 1.5)) {
    const int density = requested < 1.5 ? 3 : 2;
    std::shared_ptr<ScanImageScanner> s = scanner();
    // Holding the scanner's mutex keeps a scan that takes the same lock from seeing one axis
    // changed and the other not. Symbology 0 addresses all symbologies in ZBar.
    std::lock_guard lock(s->mutex());
    s->setSymbology(0, kZbarConfigXDensity, density);
    s->setSymbology(0, kZbarConfigYDensity, density);
  }
}

void ScanReaderView::didReadNewSymbolsFromImage(const std::shared_ptr<ScanImage>& image) {
  std::shared_ptr<ScanSymbolSet> symbols = image->symbols();
  base::logf("ScanReaderView: scanned %d symbols: <ScanImage %p>", symbols ? symbols->count() : 0,
             static_cast<const void*>(image.get()));
  std::shared_ptr<ScanReaderViewDelegate> delegate = readerDelegate();
  // Checked before the picture is made, so no image is converted when nobody is listening.
  if (!delegate) return;
  const int device = services_.deviceProfile ? services_.deviceProfile->orientation() : 0;
  const int code = resultImageOrientation(device, interfaceOrientation_);
  std::optional<platform::Image> picture = image->picture(platform::ImageOrientation(code));
  if (delegate->didReadSymbols) delegate->didReadSymbols(*this, symbols, picture);
}

// --- ScanReaderViewImpl ---

std::shared_ptr<ScanReaderViewImpl> ScanReaderViewImpl::make(
    std::shared_ptr<ScanImageScanner> scanner, ScanReaderServices services) {
  // The constructor is private, which rules out make_shared. setUp() is kept separate because it
  // calls shared_from_this(), which needs this pointer to exist.
  std::shared_ptr<ScanReaderViewImpl> view(new ScanReaderViewImpl(std::move(services)));
  // A supplied scanner keeps its own densities; the defaults of 3 match the value handlePinch()
  // uses below zoom 1.5.
  if (!scanner) {
    scanner = std::make_shared<ScanImageScanner>();
    scanner->setSymbology(0, kZbarConfigXDensity, 3);
    scanner->setSymbology(0, kZbarConfigYDensity, 3);
  }
  view->setUp(std::move(scanner));
  return view;
}

// The order matters: the session must exist before observers are bound to it and before
// setDevice() configures it. The capture reader must exist before a layout pass, because
// updateCrop() dereferences it, and preview_ before initSubviews().
void ScanReaderViewImpl::setUp(std::shared_ptr<ScanImageScanner> scanner) {
  initDefaults();
  session_ = services_.camera->makeSession();
  std::weak_ptr<ScanReaderViewImpl> weak =
      std::static_pointer_cast<ScanReaderViewImpl>(shared_from_this());
  auto observe = [&](const char* name,
                     void (ScanReaderViewImpl::*handler)(const platform::Notification&)) {
    observers_.push_back(services_.notifications->addObserver(
        name, session_.get(), [weak, handler](const platform::Notification& n) {
          if (auto self = weak.lock()) (self.get()->*handler)(n);
        }));
  };
  observe(platform::kCaptureSessionRuntimeErrorNotification, &ScanReaderViewImpl::onVideoError);
  observe(platform::kCaptureSessionDidStartRunningNotification, &ScanReaderViewImpl::onVideoStart);
  observe(platform::kCaptureSessionDidStopRunningNotification, &ScanReaderViewImpl::onVideoStop);
  // An interruption is treated as a stop and its end as a start, but started_ is untouched, so the
  // view still counts as started in between.
  observe(platform::kCaptureSessionWasInterruptedNotification, &ScanReaderViewImpl::onVideoStop);
  observe(platform::kCaptureSessionInterruptionEndedNotification,
          &ScanReaderViewImpl::onVideoStart);
  setDevice(services_.camera->defaultDevice());
  captureReader_ =
      ScanCaptureReader::create(std::move(scanner), services_.mainLoop, services_.clock);
  captureDelegate_ = std::make_shared<ScanCaptureDelegate>();
  captureDelegate_->didTrackSymbols = [weak](ScanCaptureReader&,
                                             const std::shared_ptr<ScanSymbolSet>& symbols) {
    if (auto self = weak.lock()) self->didTrackSymbols(symbols);
  };
  captureDelegate_->didReadNewSymbolsFromImage = [weak](ScanCaptureReader&,
                                                        const std::shared_ptr<ScanImage>& image) {
    if (auto self = weak.lock()) self->didReadNewSymbolsFromImage(image);
  };
  captureReader_->setCaptureDelegate(captureDelegate_);
  session_->addOutput(captureReader_->captureOutput());
  if (session_->canSetSessionPreset(platform::kCaptureSessionPreset640x480)) {
    session_->setSessionPreset(platform::kCaptureSessionPreset640x480);
  }
  // A size arriving before preview_ exists is harmless: setImageSize() stores it and checks the
  // layer for null.
  captureReader_->setSizeObserver([weak] {
    if (auto self = weak.lock()) self->setImageSize(self->captureReader_->size());
  });
  // The preview: a layer filling the view whose contents are the session's latest frame.
  preview_ = std::make_shared<platform::Layer>();
  preview_->setBounds(bounds());
  preview_->setPosition(center());
  layer()->addSublayer(preview_);
  session_->setPreviewLayer(preview_);
  initSubviews();
}

ScanReaderViewImpl::~ScanReaderViewImpl() {
  // Observers and the retry timer go first, then the capture reader's callbacks, so stopping the
  // session at the end has no route back into a half-destroyed view.
  observers_.clear();
  lockRetry_.reset();
  if (captureReader_) {
    captureReader_->setFramesPerSecondObserver({});
    captureReader_->setSizeObserver({});
    captureReader_->setCaptureDelegate({});
    captureReader_->setEnableReader(false);
  }
  if (session_) session_->stopRunning();
}

std::shared_ptr<ScanImageScanner> ScanReaderViewImpl::scanner() const {
  return captureReader_ ? captureReader_->scanner() : nullptr;
}

// A null device, one without video, or one whose input cannot be created leaves the view with no
// camera at all; the old input is removed in those cases too.
void ScanReaderViewImpl::setDevice(std::shared_ptr<platform::CaptureDevice> device) {
  std::shared_ptr<platform::CaptureDeviceInput> oldInput = input_;
  device_ = std::move(device);
  input_.reset();
  if (device_ && device_->hasMediaType("vide")) {
    auto made = platform::CaptureDeviceInput::create(device_);
    if (made.ok()) input_ = *made;
  }
  if (!input_) device_.reset();  // both set or both empty
  // Removal and addition sit in one configuration block, so a running session takes the swap as a
  // single change. The old input leaves first to make room for the new one.
  session_->beginConfiguration();
  if (oldInput) session_->removeInput(oldInput);
  if (input_) session_->addInput(input_);
  session_->commitConfiguration();
}

bool ScanReaderViewImpl::enableCache() const { return captureReader_->enableCache(); }
void ScanReaderViewImpl::setEnableCache(bool enable) { captureReader_->setEnableCache(enable); }
void ScanReaderViewImpl::flushCache() { captureReader_->flushCache(); }

// Reached from layoutSubviews() after effectiveCrop_ is set, which keeps the scanned area equal to
// the outlined one.
void ScanReaderViewImpl::updateCrop() {
  ScanReaderView::updateCrop();
  captureReader_->setScanCrop(effectiveCrop());
}

void ScanReaderViewImpl::setTorchMode(int mode) {
  // The mode is stored even when it cannot be applied yet; configureDevice() uses the stored value
  // once the lock is obtained.
  ScanReaderView::setTorchMode(mode);
  if (running_ && device_ && device_->isTorchModeSupported(mode)) device_->setTorchMode(mode);
}

void ScanReaderViewImpl::setShowsFPS(bool shows) {
  // Read before the base call overwrites it, since it decides whether the observer needs changing.
  const bool was = showsFPS();
  ScanReaderView::setShowsFPS(shows);
  if (shows == was) return;
  if (shows) {
    std::weak_ptr<ScanReaderViewImpl> weak =
        std::static_pointer_cast<ScanReaderViewImpl>(shared_from_this());
    // The observer is installed just while the badge is shown. The text keeps two decimals, for
    // example "29.97fps ".
    captureReader_->setFramesPerSecondObserver([weak] {
      auto self = weak.lock();
      if (!self || !self->fpsLabel()) return;
      char text[48];
      std::snprintf(text, sizeof text, "%.2ffps ", self->captureReader_->framesPerSecond());
      self->fpsLabel()->setText(text);
    });
  } else {
    captureReader_->setFramesPerSecondObserver({});
  }
}

void ScanReaderViewImpl::start() {
  // The base method returns silently when already started, so the check is repeated here to avoid
  // running the session twice.
  if (started_) return;
  ScanReaderView::start();
  try {
    session_->startRunning();
  } catch (const base::Exception& refused) {
    // Camera access refused: the session cannot run; the client hears it as a runtime error.
    session_->raiseRuntimeError(base::Error::withDescription(
        platform::kCaptureErrorDomain, platform::kCaptureErrorAccessDenied, refused.reason()));
    return;
  }
  captureReader_->setEnableReader(true);
}

void ScanReaderViewImpl::stop() {
  if (!started_) return;
  ScanReaderView::stop();
  // Reading is switched off before the session stops, the reverse of start(). The configuration
  // lock is released later, by onVideoStop().
  captureReader_->setEnableReader(false);
  session_->stopRunning();
}

// Called by lockDevice() with the configuration lock held. Unsupported modes are skipped, leaving
// the device's present setting.
void ScanReaderViewImpl::configureDevice() {
  if (!device_) return;
  if (device_->isFocusModeSupported(platform::kCaptureFocusModeContinuousAutoFocus)) {
    device_->setFocusMode(platform::kCaptureFocusModeContinuousAutoFocus);
  }
  if (device_->isTorchModeSupported(torchMode_)) device_->setTorchMode(torchMode_);
}

// A missing camera is handled like a refused lock, so the attempt repeats every 0.5 s until it
// succeeds or releaseLock() drops the timer.
void ScanReaderViewImpl::lockDevice() {
  lockRetry_.reset();
  base::Result<void> locked =
      device_ ? device_->lockForConfiguration()
              : base::Result<void>(base::Error::withDescription(platform::kCaptureErrorDomain,
                                                                platform::kCaptureErrorAccessDenied,
                                                                "There is no camera."));
  if (locked.ok()) {
    locked_ = true;
    configureDevice();
    return;
  }
  base::logf("ScanReaderView: failed to lock device: %s",
             locked.error().localizedDescription().c_str());
  std::weak_ptr<ScanReaderViewImpl> weak =
      std::static_pointer_cast<ScanReaderViewImpl>(shared_from_this());
  lockRetry_ = services_.mainLoop->postDelayed(platform::seconds(0.5), [weak] {
    if (auto self = weak.lock()) self->lockDevice();
  });
}

// Either the lock is held or a retry may be waiting, not both, so one branch unlocks and the other
// cancels. Calling it with neither is harmless.
void ScanReaderViewImpl::releaseLock() {
  if (locked_) {
    if (device_) device_->unlockForConfiguration();
  } else {
    lockRetry_.reset();
  }
  locked_ = false;
}

void ScanReaderViewImpl::onVideoStart(const platform::Notification& notification) {
  base::logf("ScanReaderView: onVideoStart: running=%d %s", int(running_),
             notification.name.c_str());
  // Start and interruption-ended notifications both arrive here; the guard keeps a second one from
  // locking again or telling the delegate twice.
  if (running_) return;
  running_ = true;
  locked_ = false;
  // The delegate is told of the start even if this first attempt fails, so a client may see
  // running without locked.
  lockDevice();
  std::shared_ptr<ScanReaderViewDelegate> delegate = readerDelegate();
  if (delegate && delegate->readerViewDidStart) delegate->readerViewDidStart(*this);
}

void ScanReaderViewImpl::onVideoStop(const platform::Notification& notification) {
  base::logf("ScanReaderView: onVideoStop: %s", notification.name.c_str());
  // After an error running_ is already false, so a stop notification that follows is ignored and
  // the delegate hears just the error.
  if (!running_) return;
  running_ = false;
  releaseLock();
  std::shared_ptr<ScanReaderViewDelegate> delegate = readerDelegate();
  // An empty error marks an ordinary stop or an interruption.
  if (delegate && delegate->didStopWithError) delegate->didStopWithError(*this, std::nullopt);
}

// Unlike onVideoStop(), this clears started_, so the client must call start() again. State is
// reset before the delegate call, which lets the client do so from inside didStopWithError.
void ScanReaderViewImpl::onVideoError(const platform::Notification& notification) {
  base::logf("ScanReaderView: onVideoError: %s", notification.name.c_str());
  if (running_) {
    started_ = false;
    running_ = false;
    releaseLock();
  } else {
    // A session that never ran (access refused at start) leaves the view idle too.
    started_ = false;
  }
  std::optional<base::Error> error = platform::captureSessionError(notification);
  std::shared_ptr<ScanReaderViewDelegate> delegate = readerDelegate();
  if (delegate && delegate->didStopWithError) {
    delegate->didStopWithError(*this, error);
    return;
  }
  // Reached when no delegate handles the error; the log is then the one place where the failure
  // reason appears.
  std::string reason;
  if (error && error->userInfo()) {
    if (const base::Value* value = error->userInfo()->find("NSLocalizedFailureReason")) {
      if (auto text = value->asString()) reason = *text;
    }
  }
  base::logf("ScanReaderView: ERROR during capture: %s: %s",
             error ? error->localizedDescription().c_str() : "(null)",
             reason.empty() ? "(null)" : reason.c_str());
}

}  // namespace portico::barcode
