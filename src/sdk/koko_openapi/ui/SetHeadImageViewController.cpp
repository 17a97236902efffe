/*
 * Lets the user move and zoom a picture behind a square hole and hands the cropped square to the
 * delegate for upload. viewDidLoad() builds the views, layoutViews() places them and resetImage()
 * fits the picture. The select button starts a short timer that leads to onTimer(), which checks
 * the network, crops and stores the delegate's number for the upload in seq_. The answer comes
 * back through setUserHeadPicResponse(), which shows a toast; when the toast ends, isCancelled_
 * decides whether the delegate is told to close. timer_ serves both the select pause and the
 * toast, holding whichever was set last.
 */
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/Image.h"
#include "platform/net/URL.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextMeasurer.h"
#include "platform/ui/Toolbar.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"
#include "sdk/koko_openapi/ui/UINotifyView.h"

namespace portico::sdk::koko_openapi {

namespace {

// Limits the area, not the sides: 4096 by 1024 is exactly at the limit and is shown unscaled.
constexpr uint64_t kMaxShownPixels = 2048ull * 2048ull;
constexpr double kMaxShownSide = 2048;
constexpr double kMaxUploadSide = 640;
constexpr double kToolbarHeight = 55;
constexpr double kSpinnerY = 240;
constexpr const char* kRetry = "重试";
constexpr const char* kNetworkTrouble = "网络有问题，检查一下网络再重试:)";

// Decodes the code point at byte `i` of `s` (a malformed byte counts as itself).
uint32_t codePointAt(std::string_view s, size_t i, size_t& length) {
  length = base::text::utf8SequenceLength(s, i);
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // Lead-byte and continuation bits are joined, six bits per continuation byte: E4 BD A0 gives
  // 0x4000 | 0xF40 | 0x20 = 0x4F60. Any other length falls to the default, which sets 1 so that
  // the caller's loop moves forward.
  switch (length) {
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
    default:
      length = 1;
      return byte(0);
  }
}

}  // namespace

SetHeadImageViewController::SetHeadImageViewController(ZZUiServices services, ZZDataReport& report)
    : ui_(std::move(services)), report_(report) {}

SetHeadImageViewController::~SetHeadImageViewController() {
  // The pending timer and the toast are dropped with the screen; the toast is a subview and is
  // taken out of its parent here.
  seq_ = kNoUpload;
  timer_.reset();
  if (notify_) notify_->removeFromSuperview();
}

void SetHeadImageViewController::report(const char* action) {
  report_.reportData(0, action, appId_, std::nullopt);
}

void SetHeadImageViewController::reportTimeShown(const char* action) {
  // Counted from the end of viewDidLoad() on the monotonic clock, so a change of the wall clock
  // does not alter it.
  const double seconds = std::chrono::duration<double>(ui_.clock->elapsedSince(enterTime_)).count();
  report_.reportDataWithTime(0, action, appId_, seconds, std::nullopt);
}

// Returns null when the bundle, its folder or a decodable picture is not there; the toast or nick
// row then gets no new icon.
std::shared_ptr<const platform::Image> SetHeadImageViewController::bundleImage(
    const std::string& name) const {
  const auto& bundle = ui_.webViewKit.bundle;
  if (!bundle) return nullptr;
  auto folder = bundle->pathForResource("ZuzurivOpenApi_IOS_Bundle", "bundle");
  if (!folder) return nullptr;
  auto decoded = platform::Image::decodeFile(*folder / (name + ".png"));
  if (!decoded.ok()) return nullptr;
  return std::make_shared<const platform::Image>(std::move(decoded).value());
}

platform::Size SetHeadImageViewController::screenSizeOrientationIndependent() const {
  platform::Size size =
      ui_.webViewKit.deviceProfile
          ? platform::Screen::mainScreen(*ui_.webViewKit.deviceProfile).bounds.size
          : platform::Screen{}.bounds.size;
  // Makes the width the shorter side: 1024 by 768 becomes 768 by 1024. Layout, zoom and crop all
  // take the hole's side from this width, so they must keep using the same function.
  if (size.width > size.height) std::swap(size.width, size.height);
  return size;
}

platform::Size SetHeadImageViewController::ajustDisplaySize(platform::Size size) const {
  const double side = screenSizeOrientationIndependent().width;
  // Fits the picture's shorter side to the hole so that the hole is fully covered: 1000 by 500
  // with a side of 320 gives 640 by 320. Both sides must be above zero, which resetImage() checks
  // first.
  if (size.width > size.height) return {size.width * side / size.height, side};
  return {side, size.height * side / size.width};
}

std::string SetHeadImageViewController::stringByZZOSDKTruncateWithDotAtLimit(
    size_t limit, const std::string& text) {
  // `total` is the display width and `unit` the number of UTF-16 units before the current one.
  // Code points up to U+00FF count 1, others 2 per unit, so one above U+FFFF counts 4.
  size_t total = 0;
  size_t unit = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    const uint32_t cp = codePointAt(text, i, length);
    const size_t units = cp >= 0x10000 ? 2 : 1;
    for (size_t k = 0; k < units; ++k, ++unit) {
      total += (cp <= 0xFF) ? 1 : 2;
      if (total > limit) {
        // Cuts one unit before the one that passed the limit, to make room for the dots. With a
        // limit of 24, twelve Chinese characters fit exactly; a thirteenth brings the total to 26
        // and leaves eleven and "…". The test for 0 keeps the unsigned subtraction from wrapping.
        return std::string(base::text::substringUtf16(text, 0, unit == 0 ? 0 : unit - 1)) + "…";
      }
    }
    i += length;
  }
  return text;
}

void SetHeadImageViewController::startSpinner() {
  // An earlier spinner is taken out first, so at most one is on the screen.
  if (activityView_) activityView_->removeFromSuperview();
  activityView_ = std::make_shared<platform::ActivityIndicatorView>(
      platform::ActivityIndicatorViewStyle::WhiteLarge);
  activityView_->setCenter({view()->center().x, kSpinnerY});
  view()->addSubview(activityView_);
  activityView_->startAnimating();
}

void SetHeadImageViewController::viewDidLoad() {
  const platform::Size screen = screenSizeOrientationIndependent();
  seq_ = kNoUpload;
  if (const auto& app = ui_.webViewKit.application) {
    // Remembered so that viewWillDisappear() can put the status bar back as it was.
    lastControllerStatusBarHidden_ = app->isStatusBarHidden();
    app->setStatusBarHidden(true, platform::StatusBarAnimation::None);
  }
  // The empty frames here and below are filled in by layoutViews().
  scrollView_ = std::make_shared<platform::ScrollView>(platform::Rect{});
  scrollView_->setBackgroundColor(platform::Color::black());
  scrollView_->setShowsHorizontalScrollIndicator(false);
  scrollView_->setShowsVerticalScrollIndicator(false);
  // The closures are kept by views, buttons and timers that this controller holds, so a strong
  // pointer in them would form a cycle and keep the screen alive.
  std::weak_ptr<SetHeadImageViewController> weak =
      std::static_pointer_cast<SetHeadImageViewController>(shared_from_this());
  platform::ScrollViewDelegate scrollDelegate;
  scrollDelegate.viewForZoomingInScrollView =
      [weak](platform::ScrollView&) -> std::shared_ptr<platform::View> {
    auto self = weak.lock();
    return self ? self->headImage_ : nullptr;
  };
  scrollDelegate.scrollViewWillBeginDragging = [weak](platform::ScrollView&) {
    if (auto self = weak.lock()) self->report("10654");
  };
  scrollView_->setDelegate(std::move(scrollDelegate));
  // The order of adding is the stacking order: picture at the bottom, then the two dimming bands,
  // then the outline of the hole.
  view()->addSubview(scrollView_);
  headImage_ = std::make_shared<platform::ImageView>();
  headImage_->setFrame({{0, 0}, screen});  // the picture's own size once it comes
  headImage_->setBackgroundColor(platform::Color::clear());
  scrollView_->addSubview(headImage_);

  const platform::Color mask = platform::Color::black(0.6);
  topView_ = std::make_shared<platform::View>(platform::Rect{});
  topView_->setBackgroundColor(mask);
  view()->addSubview(topView_);
  bottomView_ = std::make_shared<platform::View>(platform::Rect{});
  bottomView_->setBackgroundColor(mask);
  view()->addSubview(bottomView_);
  destRectView_ = std::make_shared<DestRectView>(platform::Rect{});
  destRectView_->setBackgroundColor(platform::Color::clear());
  // Touches pass through the outline to the scroll view, which would otherwise get no drags inside
  // the hole.
  destRectView_->setUserInteractionEnabled(false);
  // The outline: a 1-point white line along the square's bounds.
  destRectView_->layer()->setBorderWidth(1);
  destRectView_->layer()->setBorderColor(platform::Color::white(1));
  view()->addSubview(destRectView_);

  toolbar_ = std::make_shared<platform::Toolbar>(platform::Rect{});
  toolbar_->setBarStyle(platform::BarStyle::BlackTranslucent);
  cancelBtn_ =
      std::make_shared<platform::BarButtonItem>("取消", platform::BarButtonItemStyle::Done, [weak] {
        if (auto self = weak.lock()) self->cancelBtnClick();
      });
  cancelBtn_->setWidth(60);
  selectBtn_ =
      std::make_shared<platform::BarButtonItem>("选取", platform::BarButtonItemStyle::Done, [weak] {
        if (auto self = weak.lock()) self->selectBtnClick();
      });
  selectBtn_->setWidth(60);
  // The flexible space pushes the two buttons to opposite ends of the bar.
  toolbar_->setItems({cancelBtn_,
                      std::make_shared<platform::BarButtonItem>(
                          platform::BarButtonSystemItem::FlexibleSpace, std::function<void()>()),
                      selectBtn_});
  lable_ = std::make_shared<platform::Label>("移动和缩放");
  lable_->setFont(platform::Font::systemFont(14));
  lable_->setNumberOfLines(1);
  lable_->setTextColor(platform::Color::white(1));
  lable_->setBackgroundColor(platform::Color::clear());
  lable_->setTextAlignment(platform::TextAlignment::Center);
  toolbar_->addSubview(lable_);
  bottomView_->addSubview(toolbar_);

  nickLabel_ = std::make_shared<platform::Label>(nick_.value_or(""));
  nickLabel_->setNumberOfLines(1);
  nickLabel_->setFont(platform::Font::systemFont(18));
  nickLabel_->setTextColor(platform::Color::white(1));
  nickLabel_->setTextAlignment(platform::TextAlignment::Center);
  nickLabel_->setBackgroundColor(platform::Color::clear());
  topView_->addSubview(nickLabel_);
  kokoImage_ = std::make_shared<platform::ImageView>();
  kokoImage_->setFrame({{30, 20}, {18, 20}});
  if (auto icon = bundleImage("kokoicon")) kokoImage_->setImage(icon);
  topView_->addSubview(kokoImage_);
  // Comes after all views are made, because layoutViews() uses them without null checks.
  layoutViews();

  isSetUserPic_ = false;
  // The token keeps the observer registered; viewDidUnload() replaces it with an empty one.
  becomeActive_ =
      ui_.notificationCenter->addObserver(platform::kApplicationDidBecomeActiveNotification,
                                          nullptr, [weak](const platform::Notification&) {
                                            if (auto self = weak.lock()) self->onClickApp();
                                          });
  enterTime_ = ui_.clock->monotonicNow();
  // Turns until setImage() delivers the picture and removes it.
  startSpinner();
}

// The screen's views for its size: the picture under a square hole across the width, dimmed
// above (the nick) and below (the toolbar at the bottom). Laid out when the view loads and
// again when the screen changes size (the window it shows in was resized), the picture put back
// in the hole.
void SetHeadImageViewController::layoutViews() {
  const platform::Size screen = screenSizeOrientationIndependent();
  const double W = screen.width;
  const double H = screen.height;
  // Height of each band above and below the hole. On a 320 by 480 screen it is 80, so the hole
  // runs from 80 to 400 and the lower band from there to 480.
  const double b = static_cast<float>((H - W) / 2);
  view()->setFrame({{0, 0}, {W, H}});
  scrollView_->setFrame({{0, 0}, {W, H}});
  topView_->setFrame({{0, 0}, {W, b}});
  bottomView_->setFrame({{0, b + W}, {W, b}});
  destRectView_->setFrame({{0, b}, {W, W}});
  // Has to follow the band frames, whose heights it reads for the scroll insets. It also brings in
  // a picture that was set before the view was loaded.
  resetImage();
  // Relative to bottomView_, so the bar sits at that band's lower edge: 80 - 55 = 25.
  toolbar_->setFrame({{0, b - kToolbarHeight}, {W, kToolbarHeight}});
  lable_->setFrame({{(W - 90) / 2, (kToolbarHeight - 30) / 2}, {90, 30}});
  nickLabel_->setFrame({{0, 25}, {W, b / 2}});
  nickLabel_->setCenter({W / 2, b / 2});
  kokoImage_->setCenter({W / 2, b / 2});
  if (nick_) setNick(nick_);
}

void SetHeadImageViewController::viewWillTransitionToSize(platform::Size size) {
  (void)size;  // the screen's new size, which screenSizeOrientationIndependent() reads
  if (isViewLoaded() && scrollView_) layoutViews();
}

void SetHeadImageViewController::viewDidUnload() {
  becomeActive_ = platform::ObserverToken();
  isSetUserPic_ = false;
}

void SetHeadImageViewController::viewWillDisappear(bool animated) {
  platform::ViewController::viewWillDisappear(animated);
  if (const auto& app = ui_.webViewKit.application) {
    app->setStatusBarHidden(lastControllerStatusBarHidden_, platform::StatusBarAnimation::None);
  }
}

// Low memory ends the screen exactly as the cancel button does, including the report and the
// delegate call.
void SetHeadImageViewController::didReceiveMemoryWarning() { cancelBtnClick(); }

// Picture and zoom

void SetHeadImageViewController::setImage(const std::shared_ptr<platform::Image>& image) {
  image_ = image;
  // Widened to 64 bits before multiplying, since the product of two 32-bit sides can overflow.
  if (image_ && uint64_t{image_->width()} * image_->height() > kMaxShownPixels) {
    const double w = image_->width();
    const double h = image_->height();
    // The longer side becomes 2048 and the other follows in proportion: 4000 by 3000 turns into
    // 2048 by 1536. If scaling fails, the full-size picture is kept.
    const platform::Size target = w > h ? platform::Size{kMaxShownSide, h * kMaxShownSide / w}
                                        : platform::Size{w * kMaxShownSide / h, kMaxShownSide};
    auto scaled = image_->upright().scaled(static_cast<uint32_t>(target.width),
                                           static_cast<uint32_t>(target.height));
    if (scaled.ok()) image_ = std::make_shared<platform::Image>(std::move(scaled).value());
  }
  resetImage();
  if (activityView_) {
    activityView_->stopAnimating();
    activityView_->removeFromSuperview();
    activityView_.reset();
  }
}

void SetHeadImageViewController::resetImage() {
  // Does nothing until both picture and views exist, so setImage() and layoutViews() may come in
  // either order.
  if (!image_ || !scrollView_ || !headImage_ || image_->empty()) return;
  const double w = image_->width();
  const double h = image_->height();
  const double side = screenSizeOrientationIndependent().width;
  const platform::Size shown = ajustDisplaySize({w, h});
  // The picture view keeps the picture's own pixel size, and the zoom scale alone shrinks it. For
  // 1000 by 500 and a side of 320 the scale is 640 / 1000 = 0.64. cropRect() relies on this when
  // it divides by the scale.
  const double s = static_cast<float>(shown.width / w);
  headImage_->setImage(image_);
  headImage_->setFrame({{0, 0}, {w, h}});
  scrollView_->setContentSize(shown);
  const double top = topView_ ? topView_->frame().size.height : 0;
  const double bottom = bottomView_ ? bottomView_->frame().size.height : 0;
  // Insets as high as the bands let the picture's top and bottom edges be dragged to the edges of
  // the hole.
  scrollView_->setContentInset({top, 0, bottom + 1, 1});
  // The smallest zoom is the one that just covers the hole. The largest is one point per pixel for
  // big pictures (scale up to 0.5), otherwise twice the fitted scale, so 0.64 allows 1.28.
  scrollView_->setMinimumZoomScale(s);
  scrollView_->setMaximumZoomScale(s <= 0.5 ? 1.0 : 2 * s);
  scrollView_->setZoomScale(s);
  // Centres the picture in the hole. With 640 by 320 shown, a side of 320 and a band of 80, the
  // offset is (160, -80): the negative y puts the picture's top edge at the top of the hole.
  scrollView_->setContentOffset({(shown.width - side) / 2, (shown.height - side) / 2 - top});
}

platform::Rect SetHeadImageViewController::cropRect() const {
  if (!scrollView_) return {};
  // Screen points divided by the zoom scale give picture pixels. From the opening position at 0.64
  // and offset (160, -80), the origin is (161 / 0.64, 1 / 0.64) = (251.56, 1.56) and the side 318
  // / 0.64 = 496.88.
  const double z = static_cast<float>(scrollView_->zoomScale());
  const platform::Point offset = scrollView_->contentOffset();
  const double top = topView_ ? topView_->frame().size.height : 0;
  // The square of the hole, less one point on each side.
  const double side = (screenSizeOrientationIndependent().width - 2) / z;
  return {{(offset.x + 1) / z, (offset.y + top + 1) / z}, {side, side}};
}

std::shared_ptr<platform::Image> SetHeadImageViewController::cropOf(platform::Rect rect) const {
  if (!image_) return nullptr;
  const platform::Image upright = image_->upright();
  // The rectangle on the pixel grid: its edges moved outwards to whole pixels.
  const double x0 = std::max(0.0, std::floor(rect.origin.x));
  const double y0 = std::max(0.0, std::floor(rect.origin.y));
  const double x1 = std::ceil(rect.origin.x + rect.size.width);
  const double y1 = std::ceil(rect.origin.y + rect.size.height);
  // An x range of 251.56 to 748.44 becomes 251 to 749, so 498 pixels. The origin was raised to at
  // least 0 and the sizes are too, because a negative double has no valid conversion to an
  // unsigned integer.
  platform::Image cropped = upright.cropped(static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                                            static_cast<uint32_t>(std::max(0.0, x1 - x0)),
                                            static_cast<uint32_t>(std::max(0.0, y1 - y0)));
  // Just larger crops are reduced, to 640 by 640; a smaller one keeps its size and is not
  // enlarged. When scaling fails, the unscaled crop is used.
  if (rect.size.width > kMaxUploadSide) {
    auto scaled = cropped.scaled(kMaxUploadSide, kMaxUploadSide);
    if (scaled.ok()) cropped = std::move(scaled).value();
  }
  return std::make_shared<platform::Image>(std::move(cropped));
}

// Nickname

void SetHeadImageViewController::setNick(const std::optional<std::string>& nick) {
  nick_.reset();
  if (!nick) return;
  // At most 24 columns, counted as in the truncation above: 24 Latin letters or 12 Chinese
  // characters.
  nick_ = stringByZZOSDKTruncateWithDotAtLimit(24, *nick);
  // Before the view is loaded the nick is just stored; viewDidLoad() gives it to the label.
  if (!nickLabel_ || !kokoImage_) return;
  nickLabel_->setText(*nick_);
  const auto& app = ui_.webViewKit.application;
  const platform::Size text =
      app && app->textMeasurer()
          ? nickLabel_->textSize(*app->textMeasurer(), {0, nickLabel_->frame().size.height})
          : platform::Size{};
  const double W = screenSizeOrientationIndependent().width;
  const platform::Rect icon = kokoImage_->frame();
  // Centres icon and text as one row. With a width of 320, a text of 100 and an icon of 18, the
  // icon starts at 101 and the text at 101 + 18 + 3.5 = 122.5.
  const double x = static_cast<float>((W - text.width - icon.size.width) / 2);
  kokoImage_->setFrame({{x, 25}, icon.size});
  nickLabel_->setFrame({{x + icon.size.width + 3.5, 25}, text});
}

bool SetHeadImageViewController::setViewControllerData(const base::DictionaryRef& data) {
  const base::Value nick = data ? data->get("nick") : base::Value();
  // A missing, non-string or empty nick is refused and the current one stays.
  if (!nick.asString() || nick.asString()->empty()) return false;
  setNick(std::string(*nick.asString()));
  return true;
}

bool SetHeadImageViewController::setViewControllerResponse(
    const std::shared_ptr<APIResponse>& response) {
  if (!response) return false;
  setUserHeadPicResponse(response);
  return true;
}

// Buttons and the upload

void SetHeadImageViewController::cancelBtnClick() {
  reportTimeShown("10656");
  if (auto delegate = delegate_.lock(); delegate && delegate->didCancelled) {
    // seq_ tells the delegate which upload was running, or kNoUpload when there was none. Closing
    // the screen is left to the delegate.
    delegate->didCancelled(seq_);
  }
}

void SetHeadImageViewController::selectBtnClick() {
  // Disabled at once so that a second tap cannot start another upload during the pause or the
  // upload itself.
  if (selectBtn_) selectBtn_->setEnabled(false);
  // The title doubles as state: it reads kRetry after a failed attempt, and that choice is
  // reported under its own action, without a time.
  if (selectBtn_ && selectBtn_->title() == kRetry) {
    report("10657");
  } else {
    reportTimeShown("10655");
  }
  // A short pause lets the disabled button show before the work.
  std::weak_ptr<SetHeadImageViewController> weak =
      std::static_pointer_cast<SetHeadImageViewController>(shared_from_this());
  timer_ = performBlock(
      *ui_.webViewKit.mainRunLoop,
      [weak] {
        if (auto self = weak.lock()) self->onTimer();
      },
      std::chrono::milliseconds(10));
}

int32_t SetHeadImageViewController::handOver(const platform::Image& cropped) {
  auto delegate = delegate_.lock();
  // Without a delegate or its callback the result is kNoUpload, the same value by which onTimer()
  // recognises a crop that was not taken.
  if (!delegate || !delegate->didFinishedSetUserLocalPic) return kNoUpload;
  return delegate->didFinishedSetUserLocalPic(*this, cropped,
                                              fileName_.empty() ? "kokoPic" : fileName_);
}

void SetHeadImageViewController::onTimer() {
  timer_.reset();
  // Marks an attempt as running; onClickApp() reads it when the application becomes active again.
  isSetUserPic_ = true;
  auto web = platform::net::URL::parse(ui_.webURL);
  // The object lives for this one check and its notifier is not started. A null object counts as
  // no network.
  auto reach =
      ZZOSDKReachability::reachabilityWithHostName(ui_.reachability, web ? web->host() : "");
  if (!reach || reach->currentReachabilityStatus() == kZZOSDKNotReachable) {
    if (selectBtn_) {
      selectBtn_->setEnabled(true);
      selectBtn_->setTitle(kRetry);
    }
    // Keeps the screen open when the toast ends, so the user can retry.
    isCancelled_ = false;
    isSetUserPic_ = false;
    // Removing the old toast first makes showNotify() build a new one; a toast still animating
    // would just change its content and keep its running time.
    stopNotify();
    showNotify(bundleImage("error"), kNetworkTrouble);
    return;
  }
  auto delegate = delegate_.lock();
  if (!delegate || !delegate->didFinishedSetUserLocalPic || !image_) return;
  std::shared_ptr<platform::Image> cropped = cropOf(cropRect());
  seq_ = cropped ? handOver(*cropped) : kNoUpload;
  if (seq_ == kNoUpload) {
    // A second attempt with the middle of the picture.
    const double w = image_->width();
    const double h = image_->height();
    // A fixed square that ignores pan and zoom. It starts a quarter of the way in and has half the
    // shorter side, so it stays inside the picture: 1000 by 500 gives origin (250, 125) and side
    // 250.
    const double m = std::trunc(std::min(w, h) / 2);
    std::shared_ptr<platform::Image> middle = cropOf({{w / 4, h / 4}, {m, m}});
    seq_ = middle ? handOver(*middle) : kNoUpload;
    if (seq_ == kNoUpload) {
      if (selectBtn_) selectBtn_->setEnabled(true);
      return;
    }
  }
  // Turns until setUserHeadPicResponse() stops it.
  startSpinner();
}

void SetHeadImageViewController::setUserHeadPicResponse(
    const std::shared_ptr<APIResponse>& response) {
  if (selectBtn_) selectBtn_->setEnabled(true);
  // The upload is over, so a later didCancelled carries kNoUpload.
  seq_ = kNoUpload;
  isSetUserPic_ = false;
  // Starts from "close when the toast ends"; the two failure branches below set it back to false
  // to keep the screen open for a retry.
  isCancelled_ = true;
  if (activityView_) activityView_->stopAnimating();
  if (!response) return;
  std::shared_ptr<const platform::Image> icon;
  std::string text;
  // No usable answer is shown as network trouble, while a non-zero "ret" asks the user to log in
  // again. Both are reported as 10660 and both turn the button into a retry.
  if (response->retCode != 0 || !response->jsonResponse) {
    isCancelled_ = false;
    icon = bundleImage("error");
    if (selectBtn_) selectBtn_->setTitle(kRetry);
    report("10660");
    text = kNetworkTrouble;
  } else {
    const base::Value ret = response->jsonResponse->get("ret");
    if (!ret.isNumber()) {
      // No outcome to show; the (empty) toast's end still closes the screen.
    } else if (ret.doubleValue() == 0) {
      icon = bundleImage("success");
      report("10658");
      text = "设置成功";
    } else {
      icon = bundleImage("error");
      isCancelled_ = false;
      if (selectBtn_) selectBtn_->setTitle(kRetry);
      report("10660");
      text = "设置出错了，请重新登录再尝试下呢:)";
    }
  }
  stopNotify();
  showNotify(icon, text);
}

// Toast

void SetHeadImageViewController::showNotify(std::shared_ptr<const platform::Image> image,
                                            const std::string& text) {
  if (notify_) {
    notify_->setImage(std::move(image));
    notify_->setText(text);
  } else {
    const auto& app = ui_.webViewKit.application;
    notify_ = UINotifyView::notifyViewWithImage(
        ui_.webViewKit.mainRunLoop, app ? app->textMeasurer() : nullptr, std::move(image), text);
    const platform::Size size = view()->bounds().size;
    notify_->setCenter({size.width / 2, size.height / 2});
  }
  // A toast already running takes the new picture and text but keeps its animation and its timer.
  if (notify_->isAnimating()) return;
  view()->addSubview(notify_);
  notify_->presentWithDuration(1.0, 0.5, {});
  std::weak_ptr<SetHeadImageViewController> weak =
      std::static_pointer_cast<SetHeadImageViewController>(shared_from_this());
  // The toast is ended by this timer, not by the empty completion passed to presentWithDuration().
  timer_ = performBlock(
      *ui_.webViewKit.mainRunLoop,
      [weak] {
        if (auto self = weak.lock()) self->onTimerNotifyView();
      },
      std::chrono::milliseconds(1100));
}

void SetHeadImageViewController::stopNotify() {
  if (!notify_) return;
  // The children's animations are cancelled before the toast is dropped, so none runs on for a
  // view that has left the screen. The reset makes the next showNotify() build a new toast.
  for (const auto& child : notify_->subviews()) {
    platform::ViewAnimation::cancelAnimations(*child, *ui_.webViewKit.mainRunLoop);
  }
  notify_->removeFromSuperview();
  notify_.reset();
}

void SetHeadImageViewController::onTimerNotifyView() {
  timer_.reset();
  removeNotifyView();
}

void SetHeadImageViewController::removeNotifyView() {
  stopNotify();
  // True after a successful upload, so didCancelled also serves as the request to close after
  // success.
  if (!isCancelled_) return;
  if (auto delegate = delegate_.lock(); delegate && delegate->didCancelled) {
    delegate->didCancelled(seq_);
  }
}

void SetHeadImageViewController::onClickApp() {
  // Runs when the application becomes active. An attempt that was under way is started over
  // through the select button's path; otherwise a toast caught in its animation is presented
  // afresh and removed when that ends.
  if (isSetUserPic_) {
    if (activityView_) activityView_->stopAnimating();
    selectBtnClick();
  } else if (notify_ && notify_->isAnimating()) {
    std::weak_ptr<SetHeadImageViewController> weak =
        std::static_pointer_cast<SetHeadImageViewController>(shared_from_this());
    notify_->presentWithDuration(1.0, 0.5, [weak] {
      if (auto self = weak.lock()) self->removeNotifyView();
    });
  }
}

}  // namespace portico::sdk::koko_openapi
