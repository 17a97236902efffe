#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Geometry.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Color.h"

namespace portico::platform {

class Image;

class View;

// A value a layer animation moves between: an opacity or width (a number), a position or a
// bounds rectangle.
using LayerValue = std::variant<double, Point, Rect>;

enum class TimingFunction { Default, Linear, EaseIn, EaseOut, EaseInEaseOut };

// One animated property of a layer ("bounds", "position", "opacity"), as recorded: from, to,
// duration and begin time (seconds after the start of the group holding it), timing, and whether
// it holds its end value (fill forwards) and is removed when it completes.
struct BasicAnimation {
  std::string keyPath;
  LayerValue from = 0.0;
  LayerValue to = 0.0;
  double duration = 0.25;
  double beginTime = 0;
  TimingFunction timing = TimingFunction::Default;
  bool fillForwards = false;
  bool removedOnCompletion = true;
};

// Animations run together under one key of a layer.
struct AnimationGroup {
  std::vector<BasicAnimation> animations;
  double duration = 0.25;
  bool fillForwards = false;
  bool removedOnCompletion = true;
};

// What a layer shows at one moment: its model values with the running animations applied.
struct LayerState {
  Rect bounds;
  Point position;
  double opacity = 1;
};

// A drawn rectangle of the view model: bounds, position of its centre in the superlayer, a
// transform about that centre, a border, a background colour, a corner radius, an opacity, image
// contents (a video preview's frames, which keep their aspect ratio, as large as the bounds hold),
// sublayers, and keyed animation groups recorded with the time they started on the loop's clock.
// Implicit animations are not made: a property set outside an animation group shows its new value
// at once. A layer reports its changes to the view it belongs to (directly or through its
// superlayers). Main thread only.
class Layer : public std::enable_shared_from_this<Layer> {
 public:
  Layer() = default;
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  Rect bounds() const { return bounds_; }
  void setBounds(Rect bounds);
  Point position() const { return position_; }
  void setPosition(Point position);
  // The rectangle the untransformed layer covers in its superlayer; setting it sets bounds (at
  // the origin) and position.
  Rect frame() const;
  void setFrame(Rect frame);
  const AffineTransform& transform() const { return transform_; }
  void setTransform(const AffineTransform& transform);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width);
  const Color& borderColor() const { return borderColor_; }
  void setBorderColor(Color color);
  const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  double opacity() const { return opacity_; }
  void setOpacity(double opacity);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // The picture drawn scaled into the bounds (a video preview's latest frame), or null.
  const std::shared_ptr<const Image>& contents() const { return contents_; }
  void setContents(std::shared_ptr<const Image> contents);

  void addSublayer(const std::shared_ptr<Layer>& layer);
  void removeFromSuperlayer();
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }

  // Adds `group` under `key`, started at `now` (the loop's clock); it replaces a group under the
  // same key.
  void addAnimation(AnimationGroup group, const std::string& key, TimePoint now);
  // The group under `key`, or null.
  const AnimationGroup* animationForKey(const std::string& key) const;
  std::vector<std::string> animationKeys() const;
  void removeAnimationForKey(const std::string& key);
  void removeAllAnimations();
  // What the layer shows at `now`: each running animation's value interpolated (linear), a
  // finished one's end value while it fills forwards and is not removed. Groups that ended and
  // are removed on completion are dropped on the way.
  LayerState presentationLayer(TimePoint now);

  // Marks the view this layer belongs to as changed (View::didChange).
  void didChange();
  // The view whose layer this is (for a root layer), or null.
  void setOwnerView(const std::shared_ptr<View>& view) { owner_ = view; }

 private:
  struct Running {
    AnimationGroup group;
    TimePoint startedAt;
  };

  Rect bounds_;
  Point position_;
  AffineTransform transform_;
  double borderWidth_ = 0;
  Color borderColor_ = Color::black();
  std::optional<Color> backgroundColor_;
  double cornerRadius_ = 0;
  double opacity_ = 1;
  bool hidden_ = false;
  std::shared_ptr<const Image> contents_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
  std::weak_ptr<View> owner_;
  std::map<std::string, Running> animations_;
};

}  // namespace portico::platform
