/*
 * Shows a content controller as a popover by presenting it modally and marking it with an anchor
 * rectangle. The anchor is set for a presentation and cleared on dismissal, on destruction or when
 * presenting did not take effect.
 */
#include "platform/ui/PopoverController.h"

#include "platform/ui/ViewController.h"

namespace portico::platform {

PopoverController::PopoverController(std::shared_ptr<ViewController> content)
    : content_(std::move(content)) {}

PopoverController::~PopoverController() {
  if (content_) content_->setPopoverAnchor(std::nullopt);
}

void PopoverController::presentPopoverFromRect(Rect rect,
                                               const std::shared_ptr<ViewController>& presenter,
                                               unsigned permittedArrowDirections, bool animated) {
  if (!content_ || !presenter || isPopoverVisible()) return;
  // Climbs to the end of the presentation chain: if the presenter shows A and A shows B, the
  // popover goes over B.
  std::shared_ptr<ViewController> top = presenter;
  while (auto above = top->presentedViewController()) top = above;
  anchorRect_ = rect;
  arrows_ = permittedArrowDirections;
  // Set before presenting, so code that runs during the presentation can already read the anchor.
  content_->setPopoverAnchor(rect);
  top->presentViewController(content_, animated);
  if (!isPopoverVisible()) content_->setPopoverAnchor(std::nullopt);
}

void PopoverController::dismissPopoverAnimated(bool animated) {
  if (!isPopoverVisible()) return;
  content_->setPopoverAnchor(std::nullopt);
  content_->dismissModalViewControllerAnimated(animated);
}

void PopoverController::touchOutside() {
  if (!isPopoverVisible()) return;
  dismissPopoverAnimated(true);
  if (delegate_.didDismissPopover) {
    auto fn = delegate_.didDismissPopover;  // the delegate may drop this popover
    fn(*this);
  }
}

bool PopoverController::isPopoverVisible() const {
  // Read from the content itself, so a dismissal made elsewhere is noticed too.
  return content_ && content_->presentingViewController() != nullptr;
}

}  // namespace portico::platform
