#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/Control.h"

namespace portico::platform {

class View;

enum class BarButtonItemStyle { Plain, Bordered, Done };
// The platform's own items, numbered as the platform numbers them.
enum class BarButtonSystemItem : int { Done = 0, Cancel = 1, FlexibleSpace = 5, FixedSpace = 6 };

// A button of a navigation bar or toolbar: a title (or a system item, drawn by the platform, or
// an image with an optional second image shown while it is held down, or a custom view such as an
// info button), a style, a width and height (0: its own), a tint colour for its title (none: the
// platform's), an enabled flag, an accessibility label and the action run when it is pressed. The
// action holds its target weakly. A flexible space is an item without action that takes the free
// width of a toolbar. Main thread only.
class BarButtonItem : public Control {
 public:
  BarButtonItem(std::string title, BarButtonItemStyle style, std::function<void()> action)
      : Control(std::move(title), std::move(action)), style_(style) {}
  // The system item `item`: untitled, with the item's name ("Done", "Cancel") as accessibility
  // label; spaces have none.
  BarButtonItem(BarButtonSystemItem item, std::function<void()> action)
      : Control({}, std::move(action)),
        style_(item == BarButtonSystemItem::Done ? BarButtonItemStyle::Done
                                                 : BarButtonItemStyle::Bordered),
        systemItem_(item) {
    if (item == BarButtonSystemItem::Done) setAccessibilityLabel("Done");
    if (item == BarButtonSystemItem::Cancel) setAccessibilityLabel("Cancel");
  }
  // An item showing the image file at `imagePath`, named for users by `accessibilityLabel`.
  static std::shared_ptr<BarButtonItem> withImage(std::string imagePath, BarButtonItemStyle style,
                                                  std::string accessibilityLabel,
                                                  std::function<void()> action) {
    auto item = std::make_shared<BarButtonItem>(std::string(), style, std::move(action));
    item->imagePath_ = std::move(imagePath);
    item->setAccessibilityLabel(std::move(accessibilityLabel));
    return item;
  }
  // An item showing `view` (an info button): pressing it is pressing the view's control.
  static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View> view) {
    auto item = std::make_shared<BarButtonItem>(std::string(), BarButtonItemStyle::Plain,
                                                std::function<void()>());
    item->customView_ = std::move(view);
    return item;
  }

  BarButtonItemStyle style() const { return style_; }
  const std::optional<BarButtonSystemItem>& systemItem() const { return systemItem_; }
  // True for flexible and fixed spaces, which a user cannot press.
  bool isSpace() const {
    return systemItem_ == BarButtonSystemItem::FlexibleSpace ||
           systemItem_ == BarButtonSystemItem::FixedSpace;
  }
  double width() const { return width_; }
  void setWidth(double width) { width_ = width; }
  double height() const { return height_; }
  void setHeight(double height) { height_ = height; }
  // The image file shown instead of the title (none: the title).
  const std::optional<std::string>& imagePath() const { return imagePath_; }
  void setImagePath(std::optional<std::string> path) { imagePath_ = std::move(path); }
  // The image file shown while the button is held down (none: the image above).
  const std::optional<std::string>& highlightedImagePath() const { return highlightedImagePath_; }
  void setHighlightedImagePath(std::optional<std::string> path) {
    highlightedImagePath_ = std::move(path);
  }
  // Whether the images point along the reading direction (a back arrow), so that they are shown
  // mirrored in a right-to-left locale. False by default.
  bool flipsForRightToLeftLayoutDirection() const { return flipsForRightToLeft_; }
  void setFlipsForRightToLeftLayoutDirection(bool flips) { flipsForRightToLeft_ = flips; }
  const std::optional<Color>& tintColor() const { return tintColor_; }
  void setTintColor(std::optional<Color> color) { tintColor_ = color; }
  const std::shared_ptr<View>& customView() const { return customView_; }

 private:
  BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
  std::optional<BarButtonSystemItem> systemItem_;
  double width_ = 0;
  double height_ = 0;
  std::optional<std::string> imagePath_;
  std::optional<std::string> highlightedImagePath_;
  bool flipsForRightToLeft_ = false;
  std::optional<Color> tintColor_;
  std::shared_ptr<View> customView_;
};

// What a view controller shows in a navigation bar when it is on top: the left and right buttons
// (none when null), a prompt line above the title (none when empty) and a title of its own (none:
// the controller's title is shown). Main thread only.
struct NavigationItem {
  std::shared_ptr<BarButtonItem> leftBarButtonItem;
  std::shared_ptr<BarButtonItem> rightBarButtonItem;
  std::string prompt;
  std::optional<std::string> title;
};

}  // namespace portico::platform
