/*
 * Keeps a tree of layers with their drawn properties and running animations. The setters store a
 * value and call didChange(), which climbs to the root layer and tells its owner view. Animations
 * never write to the stored properties: presentationLayer() works out the values for a given
 * moment on a copy, though it also drops the groups that have run out. The times given to
 * addAnimation() and presentationLayer() are subtracted from each other, so they must come from
 * the same timeline.
 */
#include "platform/ui/Layer.h"

#include <algorithm>
#include <chrono>

#include "platform/ui/View.h"

namespace portico::platform {
namespace {

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Values of different types can't be blended, so `from` holds until t reaches 1. The check also
// guarantees that the std::get calls on `to` match the type found in `from`.
LayerValue interpolate(const LayerValue& from, const LayerValue& to, double t) {
  if (from.index() != to.index()) return t < 1 ? from : to;
  if (auto* a = std::get_if<double>(&from)) return lerp(*a, std::get<double>(to), t);
  if (auto* a = std::get_if<Point>(&from)) {
    const Point& b = std::get<Point>(to);
    return Point{lerp(a->x, b.x, t), lerp(a->y, b.y, t)};
  }
  const Rect& a = std::get<Rect>(from);
  const Rect& b = std::get<Rect>(to);
  return Rect{{lerp(a.origin.x, b.origin.x, t), lerp(a.origin.y, b.origin.y, t)},
              {lerp(a.size.width, b.size.width, t), lerp(a.size.height, b.size.height, t)}};
}

// An unknown key path, or a value of the wrong type for it, leaves the state as it was.
void applyValue(LayerState& state, const std::string& keyPath, const LayerValue& value) {
  if (keyPath == "bounds" && std::holds_alternative<Rect>(value)) {
    state.bounds = std::get<Rect>(value);
  } else if (keyPath == "position" && std::holds_alternative<Point>(value)) {
    state.position = std::get<Point>(value);
  } else if (keyPath == "opacity" && std::holds_alternative<double>(value)) {
    state.opacity = std::get<double>(value);
  }
}

}  // namespace

void Layer::setBounds(Rect bounds) {
  bounds_ = bounds;
  didChange();
}

void Layer::setPosition(Point position) {
  position_ = position;
  didChange();
}

Rect Layer::frame() const {
  return Rect{{position_.x - bounds_.size.width / 2, position_.y - bounds_.size.height / 2},
              bounds_.size};
}

// Keeps the bounds origin and stores the place as a centre: a frame at (10, 20) of 100 by 50 gives
// position (60, 45), from which frame() gets (10, 20) back.
void Layer::setFrame(Rect frame) {
  bounds_ = Rect{bounds_.origin, frame.size};
  position_ = {frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2};
  didChange();
}

void Layer::setTransform(const AffineTransform& transform) {
  transform_ = transform;
  didChange();
}

void Layer::setBorderWidth(double width) {
  borderWidth_ = width;
  didChange();
}

void Layer::setBorderColor(Color color) {
  borderColor_ = color;
  didChange();
}

void Layer::setBackgroundColor(std::optional<Color> color) {
  backgroundColor_ = color;
  didChange();
}

void Layer::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  didChange();
}

void Layer::setOpacity(double opacity) {
  opacity_ = opacity;
  didChange();
}

void Layer::setHidden(bool hidden) {
  hidden_ = hidden;
  didChange();
}

void Layer::setContents(std::shared_ptr<const Image> contents) {
  contents_ = std::move(contents);
  didChange();
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer.get() == this) return;
  // Detaching first keeps a layer under one parent and in its list once; adding it again to the
  // same parent moves it to the top.
  layer->removeFromSuperlayer();
  layer->superlayer_ = weak_from_this();
  sublayers_.push_back(layer);
  didChange();
}

void Layer::removeFromSuperlayer() {
  std::shared_ptr<Layer> parent = superlayer_.lock();
  superlayer_.reset();
  if (!parent) return;
  auto& siblings = parent->sublayers_;
  siblings.erase(
      std::remove_if(siblings.begin(), siblings.end(),
                     [this](const std::shared_ptr<Layer>& l) { return l.get() == this; }),
      siblings.end());
  // The erase may have released the last reference to this layer, so only the local `parent` is
  // used from here on. The parent reports because this layer no longer has a way up to the root.
  parent->didChange();
}

// A group already running under `key` is replaced and the new one starts from `now`.
void Layer::addAnimation(AnimationGroup group, const std::string& key, TimePoint now) {
  animations_[key] = Running{std::move(group), now};
  didChange();
}

// The pointer leads into animations_, so it must not be kept past the entry's removal, which
// presentationLayer() can also cause.
const AnimationGroup* Layer::animationForKey(const std::string& key) const {
  auto it = animations_.find(key);
  return it == animations_.end() ? nullptr : &it->second.group;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, running] : animations_) keys.push_back(key);
  return keys;
}

void Layer::removeAnimationForKey(const std::string& key) {
  if (animations_.erase(key) > 0) didChange();
}

void Layer::removeAllAnimations() {
  if (animations_.empty()) return;
  animations_.clear();
  didChange();
}

LayerState Layer::presentationLayer(TimePoint now) {
  LayerState state{bounds_, position_, opacity_};
  for (auto it = animations_.begin(); it != animations_.end();) {
    const Running& running = it->second;
    double elapsed = std::chrono::duration<double>(now - running.startedAt).count();
    // A finished group stays only if it fills forwards and is not removed on completion; otherwise
    // the stored values show again.
    if (elapsed >= running.group.duration &&
        (running.group.removedOnCompletion || !running.group.fillForwards)) {
      it = animations_.erase(it);
      continue;
    }
    // Within the group's time; past it, the group holds the values it had at its end.
    double groupTime = std::min(elapsed, running.group.duration);
    // Later animations overwrite earlier ones on the same property. For an opacity from 0 to 1
    // with beginTime 0.5 and duration 1, a group time of 1 gives local = 0.5, t = 0.5 and opacity
    // 0.5.
    for (const BasicAnimation& animation : running.group.animations) {
      double local = groupTime - animation.beginTime;
      if (local < 0) continue;  // not begun yet
      if (local >= animation.duration) {
        if (animation.fillForwards && !animation.removedOnCompletion) {
          applyValue(state, animation.keyPath, animation.to);
        }
        continue;
      }
      double t = animation.duration > 0 ? local / animation.duration : 1;
      applyValue(state, animation.keyPath, interpolate(animation.from, animation.to, t));
    }
    ++it;
  }
  return state;
}

// A tree whose root has no living owner view reports nothing.
void Layer::didChange() {
  // Up to the root layer, whose owner view reports the change.
  Layer* layer = this;
  while (auto parent = layer->superlayer_.lock()) layer = parent.get();
  if (auto view = layer->owner_.lock()) view->didChange();
}

}  // namespace portico::platform
