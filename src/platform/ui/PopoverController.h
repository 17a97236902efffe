#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/Geometry.h"

namespace portico::platform {

class ViewController;

// Arrow directions a popover may point in, as a mask.
inline constexpr unsigned kPopoverArrowDirectionUp = 1u << 0;
inline constexpr unsigned kPopoverArrowDirectionDown = 1u << 1;
inline constexpr unsigned kPopoverArrowDirectionLeft = 1u << 2;
inline constexpr unsigned kPopoverArrowDirectionRight = 1u << 3;
inline constexpr unsigned kPopoverArrowDirectionAny = 15;

// A tablet's popover: shows a content controller beside a rectangle it points at, over the
// screens already shown. In the view model the content is presented over the presenter given
// (as a modal screen is, so renderers and the UI driver see it), and marked with the anchor
// rectangle (ViewController::popoverAnchor()). Main thread only.
class PopoverController {
 public:
  struct Delegate {
    // The user closed the popover by touching outside it (not called for dismissPopover()).
    std::function<void(PopoverController& popover)> didDismissPopover;
  };

  explicit PopoverController(std::shared_ptr<ViewController> content);
  ~PopoverController();
  PopoverController(const PopoverController&) = delete;
  PopoverController& operator=(const PopoverController&) = delete;

  const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  const Delegate& delegate() const { return delegate_; }

  // Shows the content pointing at `rect` (in points of the presenter's view), presented over
  // `presenter` (or the topmost controller it already presents). Nothing happens while shown or
  // without a presenter.
  void presentPopoverFromRect(Rect rect, const std::shared_ptr<ViewController>& presenter,
                              unsigned permittedArrowDirections, bool animated);
  // Takes the popover away; the delegate is not told.
  void dismissPopoverAnimated(bool animated);
  // The user touched outside the popover: it goes away and the delegate is told.
  void touchOutside();

  bool isPopoverVisible() const;
  // The rectangle and arrows of the last presentation.
  const std::optional<Rect>& anchorRect() const { return anchorRect_; }
  unsigned permittedArrowDirections() const { return arrows_; }

 private:
  std::shared_ptr<ViewController> content_;
  Delegate delegate_;
  std::optional<Rect> anchorRect_;
  unsigned arrows_ = 0;
};

}  // namespace portico::platform
