#pragma once

#include <memory>
#include <vector>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/View.h"

namespace portico::platform {

// The look of a bar: the default, black, or black and translucent.
enum class BarStyle : int { Default = 0, Black = 1, BlackTranslucent = 2 };

// A bar of items along a screen's edge (the reader's Cancel and info bar, the help page's Done
// and Back bar): items left to right, flexible spaces sharing the free width. The UI driver
// lists and presses its items as buttons of the screen; the GTK shell draws them as GTK buttons.
// Main thread only.
class Toolbar : public View {
 public:
  using View::View;

  const std::vector<std::shared_ptr<BarButtonItem>>& items() const { return items_; }
  // Replaces the items; `animated` is recorded (lastChangeAnimated()), not waited for.
  void setItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false) {
    items_ = std::move(items);
    animated_ = animated;
    didChange();
  }
  bool lastChangeAnimated() const { return animated_; }
  BarStyle barStyle() const { return barStyle_; }
  void setBarStyle(BarStyle style) {
    barStyle_ = style;
    didChange();
  }

 private:
  std::vector<std::shared_ptr<BarButtonItem>> items_;
  bool animated_ = false;
  BarStyle barStyle_ = BarStyle::Default;
};

}  // namespace portico::platform
