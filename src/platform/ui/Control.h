#pragma once

#include <functional>
#include <string>

namespace portico::platform {

// What every pressable control has: a title, an enabled flag, an accessibility label and the
// action run when it is pressed (holding its target weakly). Main thread only.
class Control {
 public:
  explicit Control(std::string title = {}, std::function<void()> action = {})
      : title_(std::move(title)), action_(std::move(action)) {}
  virtual ~Control() = default;
  Control(const Control&) = default;
  Control& operator=(const Control&) = default;

  const std::string& title() const { return title_; }
  void setTitle(std::string title) {
    title_ = std::move(title);
    controlDidChange();
  }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    controlDidChange();
  }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) {
    accessibilityLabel_ = std::move(label);
    controlDidChange();
  }
  void setAction(std::function<void()> action) { action_ = std::move(action); }

  // What a user reads on the control: the title, else the accessibility label.
  const std::string& displayName() const { return title_.empty() ? accessibilityLabel_ : title_; }

  // Runs the action, as a tap does; false (and nothing runs) when the control is disabled.
  bool press() {
    if (!enabled_) return false;
    if (action_) {
      auto action = action_;  // the action may replace itself
      action();
    }
    return true;
  }

 protected:
  // Told after a change a renderer shows (a control in a view tree redraws).
  virtual void controlDidChange() {}

 private:
  std::string title_;
  bool enabled_ = true;
  std::string accessibilityLabel_;
  std::function<void()> action_;
};

}  // namespace portico::platform
