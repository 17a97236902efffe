#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/View.h"

namespace portico::platform {
class Image;
class ImageView;
class Label;
class RunLoop;
class TextMeasurer;
class Timer;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

// The SDK's small transient notice: a dark rounded 280 × 45 panel with an optional icon and one
// line of white bold text, which fades in, stays and fades out. It does not place or remove
// itself: its owner adds it to a view, positions it and checks isAnimating() before showing
// another. Fades are view animations on `loop`'s clock. Main thread only; made with make().
class UINotifyView : public platform::View {
 public:
  static constexpr double kDefaultWidth = 280;
  static constexpr double kDefaultHeight = 45;

  // `measurer` measures the text (null: it measures as empty).
  UINotifyView(std::shared_ptr<platform::RunLoop> loop,
               std::shared_ptr<platform::TextMeasurer> measurer);
  ~UINotifyView() override;
  static std::shared_ptr<UINotifyView> notifyViewWithImage(
      std::shared_ptr<platform::RunLoop> loop, std::shared_ptr<platform::TextMeasurer> measurer,
      std::shared_ptr<const platform::Image> image, std::string text);
  static platform::Rect defaultFrame() { return {{0, 0}, {kDefaultWidth, kDefaultHeight}}; }

  // Fades in over `speed` seconds, stays `duration` seconds, fades out over `speed`; then
  // `completion` (may be empty). A fade-in that is interrupted ends there: isAnimating() stays
  // true and `completion` never runs.
  void presentWithDuration(double duration, double speed, std::function<void()> completion);
  // After `delay` seconds, fades out over `speed`; then isAnimating() is false and `completion`
  // runs.
  void fadeAfter(double delay, double speed, std::function<void()> completion);

  double destinationOpacity() const { return destinationOpacity_; }
  void setDestinationOpacity(double o) { destinationOpacity_ = o; }
  double currentOpacity() const { return currentOpacity_; }
  // Shows icon and text (alpha 1) for any opacity above 0, hides them at 0; the panel's black
  // takes the opacity.
  void setCurrentOpacity(double opacity);
  const std::shared_ptr<const platform::Image>& image() const { return image_; }
  void setImage(std::shared_ptr<const platform::Image> image);
  double roundness() const { return roundness_; }
  void setRoundness(double roundness);
  bool bordered() const { return bordered_; }
  void setBordered(bool bordered) { bordered_ = bordered; }
  bool isAnimating() const { return isAnimating_; }
  const platform::Color& borderColor() const { return borderColor_; }
  void setBorderColor(platform::Color color);
  const std::string& text() const { return text_; }
  void setText(std::string text);

  // The panel, icon and text views, made on first use.
  const std::shared_ptr<platform::View>& backgroundView();
  const std::shared_ptr<platform::ImageView>& imageView();
  const std::shared_ptr<platform::Label>& textLabel();

 private:
  void ajustTextAndImagePosition();
  double measuredTextWidth() const;

  std::shared_ptr<platform::RunLoop> loop_;
  std::shared_ptr<platform::TextMeasurer> measurer_;
  double destinationOpacity_ = 0.75;
  double currentOpacity_ = 0;
  std::shared_ptr<const platform::Image> image_;
  double roundness_ = 10;
  bool bordered_ = false;
  bool isAnimating_ = false;
  platform::Color borderColor_ = platform::Color::clear();
  std::string text_;
  std::shared_ptr<platform::View> backgroundView_;
  std::shared_ptr<platform::ImageView> imageView_;
  std::shared_ptr<platform::Label> textLabel_;
  std::unique_ptr<platform::Timer> fadeTimer_;
};

}  // namespace portico::sdk::koko_openapi
