#pragma once

#include <functional>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/View.h"

namespace portico::platform {

// A push button in a screen's view tree. The UI driver lists the buttons of a screen's views and
// presses them. Main thread only.
class Button : public View, public Control {
 public:
  explicit Button(std::string title = {}, std::function<void()> action = {})
      : Control(std::move(title), std::move(action)) {}
};

}  // namespace portico::platform
