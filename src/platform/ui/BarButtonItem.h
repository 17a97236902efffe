#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Control.h"

namespace portico::platform {

enum class BarButtonItemStyle { Plain, Bordered, Done };
enum class BarButtonSystemItem { Done, Cancel };

// A button of a navigation bar: a title (or a system item, drawn by the platform), a style, an
// enabled flag, an accessibility label and the action run when it is pressed. The action holds
// its target weakly. Main thread only.
class BarButtonItem : public Control {
 public:
  BarButtonItem(std::string title, BarButtonItemStyle style, std::function<void()> action)
      : Control(std::move(title), std::move(action)), style_(style) {}
  // The system item `item`: untitled, with the item's name ("Done", "Cancel") as accessibility
  // label.
  BarButtonItem(BarButtonSystemItem item, std::function<void()> action)
      : Control({}, std::move(action)),
        style_(item == BarButtonSystemItem::Done ? BarButtonItemStyle::Done
                                                 : BarButtonItemStyle::Bordered),
        systemItem_(item) {
    setAccessibilityLabel(item == BarButtonSystemItem::Done ? "Done" : "Cancel");
  }

  BarButtonItemStyle style() const { return style_; }
  const std::optional<BarButtonSystemItem>& systemItem() const { return systemItem_; }

 private:
  BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
  std::optional<BarButtonSystemItem> systemItem_;
};

// What a view controller shows in a navigation bar when it is on top: the left and right buttons
// (none when null) and a prompt line above the title (none when empty). The title is the
// controller's own. Main thread only.
struct NavigationItem {
  std::shared_ptr<BarButtonItem> leftBarButtonItem;
  std::shared_ptr<BarButtonItem> rightBarButtonItem;
  std::string prompt;
};

}  // namespace portico::platform
