#pragma once

#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace portico::platform {

// A view showing one image file (or none), placed by its centre and bounds and turned by a
// rotation (radians, clockwise on screen, about the centre). Made without autoresizing. The
// renderer scales the image to the bounds. Main thread only.
class ImageView : public View {
 public:
  // An image view of the file at `imagePath` (none: an empty view).
  explicit ImageView(std::optional<std::string> imagePath = std::nullopt)
      : imagePath_(std::move(imagePath)) {}

  const std::optional<std::string>& imagePath() const { return imagePath_; }
  void setImagePath(std::optional<std::string> path) { imagePath_ = std::move(path); }
  double rotation() const { return rotation_; }
  void setRotation(double radians) { rotation_ = radians; }

 private:
  std::optional<std::string> imagePath_;
  double rotation_ = 0;
};

// The style of a spinner.
enum class ActivityIndicatorViewStyle : int { WhiteLarge = 0, White = 1, Gray = 2 };

// A spinner: a style and whether it turns. Main thread only.
class ActivityIndicatorView : public View {
 public:
  explicit ActivityIndicatorView(ActivityIndicatorViewStyle style) : style_(style) {
    Size size = style == ActivityIndicatorViewStyle::WhiteLarge ? Size{37, 37} : Size{20, 20};
    setFrame(Rect{{0, 0}, size});
  }

  ActivityIndicatorViewStyle style() const { return style_; }
  bool isAnimating() const { return animating_; }
  void startAnimating() { animating_ = true; }
  void stopAnimating() { animating_ = false; }

 private:
  ActivityIndicatorViewStyle style_;
  bool animating_ = false;
};

}  // namespace portico::platform
