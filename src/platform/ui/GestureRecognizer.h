#pragma once

#include <functional>
#include <memory>

namespace portico::platform {

class View;

// Where a continuous gesture is: possible (not yet recognised), began, changed, ended, cancelled.
enum class GestureRecognizerState : int {
  Possible = 0,
  Began = 1,
  Changed = 2,
  Ended = 3,
  Cancelled = 4,
};

// A gesture recogniser attached to a view: its state, an enabled flag and the action run at each
// state change of a gesture (holding its target weakly). The UI driver makes the gestures.
// Main thread only.
class GestureRecognizer {
 public:
  explicit GestureRecognizer(std::function<void()> action = {}) : action_(std::move(action)) {}
  virtual ~GestureRecognizer() = default;

  GestureRecognizerState state() const { return state_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // The view it is attached to, or null.
  std::shared_ptr<View> view() const { return view_.lock(); }

 protected:
  // Moves to `state` and runs the action.
  void transition(GestureRecognizerState state) {
    state_ = state;
    if (action_) {
      auto action = action_;  // the action may replace itself
      action();
    }
  }

 private:
  friend class View;

  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  bool enabled_ = true;
  std::function<void()> action_;
  std::weak_ptr<View> view_;
};

// A two-finger pinch: its scale relative to the fingers' distance when it began.
class PinchGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;

  double scale() const { return scale_; }

  // A whole pinch as a user makes it: began, changed and ended, each at `scale`. False (and
  // nothing happens) when the recogniser is disabled.
  bool pinch(double scale) {
    if (!isEnabled()) return false;
    scale_ = scale;
    transition(GestureRecognizerState::Began);
    transition(GestureRecognizerState::Changed);
    transition(GestureRecognizerState::Ended);
    return true;
  }

 private:
  double scale_ = 1;
};

}  // namespace portico::platform
