/*
 * Shows a short toast: a bordered panel with an optional icon and a text that fades in, stays for
 * a while and fades out. The factory stores the picture and text, builds the subviews and lays
 * them out; later changes to either lay them out again. Presenting runs as a chain on the run
 * loop: the end of the fade-in starts a timer, the timer starts the fade-out, and its end calls
 * the completion. Each link holds the view weakly, so the chain stops quietly once the owner lets
 * go of the toast.
 */
#include "sdk/koko_openapi/ui/UINotifyView.h"

#include <chrono>

#include "platform/media/Image.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Animation.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/TextMeasurer.h"
#include "sdk/koko_openapi/ZzApiTool.h"

namespace portico::sdk::koko_openapi {

namespace {

// Used both to measure the text and to draw it; the label's frame fits only while the two agree.
const platform::Font kTextFont = platform::Font::boldSystemFont(14);
constexpr double kBorderWidth = 1.0;

}  // namespace

UINotifyView::UINotifyView(std::shared_ptr<platform::RunLoop> loop,
                           std::shared_ptr<platform::TextMeasurer> measurer)
    : platform::View(defaultFrame()), loop_(std::move(loop)), measurer_(std::move(measurer)) {}

UINotifyView::~UINotifyView() = default;

std::shared_ptr<UINotifyView> UINotifyView::notifyViewWithImage(
    std::shared_ptr<platform::RunLoop> loop, std::shared_ptr<platform::TextMeasurer> measurer,
    std::shared_ptr<const platform::Image> image, std::string text) {
  // The picture and text must be stored before the accessors below run, since these build the
  // subviews from them. The background goes in first, to lie beneath the icon and text, and the
  // layout comes last because it skips views that don't exist yet.
  auto view = std::make_shared<UINotifyView>(std::move(loop), std::move(measurer));
  view->image_ = std::move(image);
  view->text_ = std::move(text);
  view->addSubview(view->backgroundView());
  view->addSubview(view->imageView());
  view->addSubview(view->textLabel());
  view->ajustTextAndImagePosition();
  return view;
}

// Built on first use from the current roundness and border colour. The setters store their value
// as well as applying it, so a call made before this one isn't lost.
const std::shared_ptr<platform::View>& UINotifyView::backgroundView() {
  if (!backgroundView_) {
    backgroundView_ = std::make_shared<platform::View>(bounds());
    backgroundView_->layer()->setCornerRadius(roundness_);
    backgroundView_->layer()->setBorderWidth(kBorderWidth);
    backgroundView_->layer()->setBorderColor(borderColor_);
    backgroundView_->setBackgroundColor(platform::Color::black(0));
  }
  return backgroundView_;
}

const std::shared_ptr<platform::ImageView>& UINotifyView::imageView() {
  if (!imageView_) {
    imageView_ = std::make_shared<platform::ImageView>();
    imageView_->setBackgroundColor(platform::Color::clear());
    if (image_) {
      imageView_->setImage(image_);
      // Hidden until setCurrentOpacity gets a value above 0.
      imageView_->setAlpha(0);
    }
  }
  return imageView_;
}

const std::shared_ptr<platform::Label>& UINotifyView::textLabel() {
  if (!textLabel_) {
    textLabel_ = std::make_shared<platform::Label>(text_);
    textLabel_->setFont(kTextFont);
    textLabel_->setTextColor(platform::Color::white(1));
    textLabel_->setAlpha(0);
    textLabel_->setBackgroundColor(platform::Color::clear());
    textLabel_->setTextAlignment(platform::TextAlignment::Center);
    textLabel_->setNumberOfLines(0);
  }
  return textLabel_;
}

double UINotifyView::measuredTextWidth() const {
  // Without a measurer the label gets zero width.
  if (!measurer_) return 0;
  // Unlimited width, the panel's height.
  return measurer_->sizeOfText(text_, kTextFont, {0, bounds().size.height}).width;
}

void UINotifyView::ajustTextAndImagePosition() {
  const platform::Size panel = bounds().size;
  // Images are drawn at half their pixel size (two pixels a point).
  const double w = image_ ? image_->width() * 0.5 : 0;
  const double h = image_ ? image_->height() * 0.5 : 0;
  const double t = measuredTextWidth();
  if (imageView_) {
    // Icon and text are centred as one block. With a panel 200 wide, a 40-pixel icon (w = 20) and
    // t = 100, the icon starts at 40 and the text runs from 60 to 160, leaving 40 on both sides. A
    // block wider than the panel gets a negative x and overhangs both sides equally.
    imageView_->setFrame(
        image_ ? platform::Rect{{(panel.width - w - t) * 0.5, (panel.height - h) * 0.5}, {w, h}}
               : platform::Rect{});
  }
  const platform::Rect icon = imageView_ ? imageView_->frame() : platform::Rect{};
  const double x = image_ ? icon.origin.x + icon.size.width : (panel.width - t) * 0.5;
  if (textLabel_) textLabel_->setFrame({{x, 0}, {t, panel.height}});
}

// Only the background takes the fraction; the icon and text are either fully shown or hidden. At
// 0.6 the fill is 60% black under a solid text. The border keeps its colour throughout.
void UINotifyView::setCurrentOpacity(double opacity) {
  if (imageView_) imageView_->setAlpha(opacity > 0 ? 1.0 : 0.0);
  if (textLabel_) textLabel_->setAlpha(opacity > 0 ? 1.0 : 0.0);
  if (backgroundView_) backgroundView_->setBackgroundColor(platform::Color::black(opacity));
  currentOpacity_ = opacity;
}

void UINotifyView::setImage(std::shared_ptr<const platform::Image> image) {
  image_ = std::move(image);
  if (imageView_) imageView_->setImage(image_);
  ajustTextAndImagePosition();
}

void UINotifyView::setRoundness(double roundness) {
  roundness_ = roundness;
  if (backgroundView_) backgroundView_->layer()->setCornerRadius(roundness);
}

void UINotifyView::setBorderColor(platform::Color color) {
  borderColor_ = color;
  if (backgroundView_) backgroundView_->layer()->setBorderColor(color);
}

void UINotifyView::setText(std::string text) {
  text_ = std::move(text);
  if (textLabel_) textLabel_->setText(text_);
  // The text's width moves the icon too, so both are placed again.
  ajustTextAndImagePosition();
}

// The view must already be owned by a shared_ptr, and the run loop must not be null. `duration`
// counts from the end of the fade-in, not from this call. The completion runs only if both fades
// finish and the view still exists.
void UINotifyView::presentWithDuration(double duration, double speed,
                                       std::function<void()> completion) {
  isAnimating_ = true;
  std::weak_ptr<UINotifyView> weak = std::static_pointer_cast<UINotifyView>(shared_from_this());
  platform::ViewAnimation::animate(
      *loop_, speed,
      [weak] {
        if (auto self = weak.lock()) self->setCurrentOpacity(self->destinationOpacity_);
      },
      [weak, duration, speed, completion = std::move(completion)](bool finished) {
        auto self = weak.lock();
        // An interrupted fade-in leaves the toast as it is.
        if (self && finished) self->fadeAfter(duration, speed, completion);
      });
}

void UINotifyView::fadeAfter(double delay, double speed, std::function<void()> completion) {
  std::weak_ptr<UINotifyView> weak = std::static_pointer_cast<UINotifyView>(shared_from_this());
  // The delay is in seconds, cut to whole milliseconds: 1.5 becomes 1500.
  fadeTimer_ = performBlock(
      *loop_,
      [weak, speed, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        platform::ViewAnimation::animate(
            *self->loop_, speed,
            [weak] {
              if (auto s = weak.lock()) s->setCurrentOpacity(0);
            },
            [weak, completion](bool finished) {
              auto s = weak.lock();
              if (!s || !finished) return;
              // Cleared before the completion, which therefore sees the toast as idle. The locked
              // pointer keeps the view alive even if the completion drops the owner's last
              // reference.
              s->isAnimating_ = false;
              if (completion) completion();
            });
      },
      std::chrono::milliseconds(static_cast<int64_t>(delay * 1000)));
}

}  // namespace portico::sdk::koko_openapi
