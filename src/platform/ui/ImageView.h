#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace portico::platform {

class Image;

// How a picture fills the bounds of the view showing it, as the phone platform has it.
enum class ContentMode : int {
  ScaleToFill = 0,  // stretched to the bounds on both sides (the default)
  AspectFit = 1,    // at its own aspect ratio, as large as the bounds hold, centred in them
  AspectFill = 2,   // at its own aspect ratio, covering the bounds, centred, cut at their edges
};

// A view showing one image file or one decoded picture (or none), placed by its centre
// and bounds and turned by a rotation (radians, clockwise on screen, about the centre). Made
// without autoresizing. The renderer fills the bounds with the image as its content mode says
// (scaled to fill unless the view says otherwise), and mirrors a direction-bound image (an arrow
// pointing back) where text runs right to left. Main thread only.
class ImageView : public View {
 public:
  // An image view of the file at `imagePath` (none: an empty view).
  explicit ImageView(std::optional<std::string> imagePath = std::nullopt)
      : imagePath_(std::move(imagePath)) {}

  const std::optional<std::string>& imagePath() const { return imagePath_; }
  // Shows the file at `path` (none: nothing); drops a picture set with setImage().
  void setImagePath(std::optional<std::string> path) {
    imagePath_ = std::move(path);
    image_.reset();
    didChange();
  }
  // The decoded picture shown, when one was given instead of a file.
  const std::shared_ptr<const Image>& image() const { return image_; }
  // Shows `image` (null: nothing); drops a file set with setImagePath().
  void setImage(std::shared_ptr<const Image> image) {
    image_ = std::move(image);
    imagePath_.reset();
    didChange();
  }
  double rotation() const { return rotation_; }
  void setRotation(double radians) {
    rotation_ = radians;
    didChange();
  }
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode) {
    contentMode_ = mode;
    didChange();
  }
  // Whether the image points along the reading direction (a back arrow), so that it is drawn
  // mirrored in a right-to-left locale. False by default.
  bool flipsForRightToLeftLayoutDirection() const { return flipsForRightToLeft_; }
  void setFlipsForRightToLeftLayoutDirection(bool flips) {
    flipsForRightToLeft_ = flips;
    didChange();
  }

 private:
  std::optional<std::string> imagePath_;
  std::shared_ptr<const Image> image_;
  double rotation_ = 0;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  bool flipsForRightToLeft_ = false;
};

// The style of a spinner.
enum class ActivityIndicatorViewStyle : int { WhiteLarge = 0, White = 1, Gray = 2 };

// A spinner: a style and whether it turns; hidden while stopped when hidesWhenStopped() (the
// default) is set. Main thread only.
class ActivityIndicatorView : public View {
 public:
  explicit ActivityIndicatorView(ActivityIndicatorViewStyle style) : style_(style) {
    Size size = style == ActivityIndicatorViewStyle::WhiteLarge ? Size{37, 37} : Size{20, 20};
    setFrame(Rect{{0, 0}, size});
  }

  ActivityIndicatorViewStyle style() const { return style_; }
  bool isAnimating() const { return animating_; }
  void startAnimating() {
    animating_ = true;
    didChange();
  }
  void stopAnimating() {
    animating_ = false;
    didChange();
  }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides) {
    hidesWhenStopped_ = hides;
    didChange();
  }
  // What a user sees: not hidden, and turning unless it hides when stopped.
  bool isShown() const { return !isHidden() && (animating_ || !hidesWhenStopped_); }

 private:
  ActivityIndicatorViewStyle style_;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

}  // namespace portico::platform
