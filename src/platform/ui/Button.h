#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/View.h"

namespace portico::platform {

// A push button in a screen's view tree, showing an image file (when it has one) or its title.
// Renderers show it as a native button at its frame; the UI driver lists the buttons of a
// screen's views and presses them. Main thread only.
class Button : public View, public Control {
 public:
  explicit Button(std::string title = {}, std::function<void()> action = {})
      : Control(std::move(title), std::move(action)) {}

  // The image file the button shows instead of its title; none: the title.
  const std::optional<std::string>& imagePath() const { return imagePath_; }
  void setImagePath(std::optional<std::string> path) {
    imagePath_ = std::move(path);
    didChange();
  }

 private:
  std::optional<std::string> imagePath_;
};

}  // namespace portico::platform
