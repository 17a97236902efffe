/*
 * Keeps a content size, offset and zoom scale, and tells a delegate as they change. User gestures,
 * drag() and zoom(), work out a new offset and pass it to setContentOffset(), which stores it
 * without limits; only drag() first clamps it to offsetRange().
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>

namespace portico::platform {

void ScrollView::setContentSize(Size size) {
  contentSize_ = size;
  didChange();
}

void ScrollView::setContentOffset(Point offset) {
  contentOffset_ = offset;
  didChange();
  if (delegate_.scrollViewDidScroll) {
    // A copy is called, so the delegate may be replaced during its own call.
    auto call = delegate_.scrollViewDidScroll;
    call(*this);
  }
}

void ScrollView::setContentInset(EdgeInsets inset) {
  contentInset_ = inset;
  didChange();
}

std::shared_ptr<View> ScrollView::zoomingView() {
  if (!delegate_.viewForZoomingInScrollView) return nullptr;
  auto ask = delegate_.viewForZoomingInScrollView;
  return ask(*this);
}

void ScrollView::setZoomScale(double scale) {
  std::shared_ptr<View> zoomed = zoomingView();
  if (!zoomed) return;
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp
  // requires: limits 2 and 1 give 2.
  zoomScale_ = std::clamp(scale, minimumZoomScale_, std::max(minimumZoomScale_, maximumZoomScale_));
  Size size = zoomed->bounds().size;
  contentSize_ = {size.width * zoomScale_, size.height * zoomScale_};
  didChange();
  if (delegate_.scrollViewDidZoom) {
    auto call = delegate_.scrollViewDidZoom;
    call(*this);
  }
}

// With content 300 high, a view 100 high and insets of 10 above and 20 below, y runs from -10 to
// 220. Content that fits gives a range of zero size.
Rect ScrollView::offsetRange() const {
  Size view = frame().size;
  double minX = -contentInset_.left;
  double minY = -contentInset_.top;
  double maxX = std::max(minX, contentSize_.width + contentInset_.right - view.width);
  double maxY = std::max(minY, contentSize_.height + contentInset_.bottom - view.height);
  return Rect{{minX, minY}, {maxX - minX, maxY - minY}};
}

void ScrollView::drag(double dx, double dy) {
  if (delegate_.scrollViewWillBeginDragging) {
    auto call = delegate_.scrollViewWillBeginDragging;
    call(*this);
  }
  // Computed after the delegate call, which may have changed the content size or insets.
  Rect range = offsetRange();
  Point moved{contentOffset_.x - dx, contentOffset_.y - dy};
  moved.x = std::clamp(moved.x, range.origin.x, range.origin.x + range.size.width);
  moved.y = std::clamp(moved.y, range.origin.y, range.origin.y + range.size.height);
  setContentOffset(moved);
  if (delegate_.scrollViewDidEndDragging) {
    auto call = delegate_.scrollViewDidEndDragging;
    call(*this);
  }
}

bool ScrollView::zoom(double factor) {
  if (!zoomingView()) return false;
  Size view = frame().size;
  double before = zoomScale_;
  // The content point under the centre, in the zooming view's own points.
  Point centre{(contentOffset_.x + view.width / 2) / before,
               (contentOffset_.y + view.height / 2) / before};
  setZoomScale(before * factor);
  // Uses the clamped zoomScale_, not before * factor. From offset 0, scale 1 and width 100,
  // doubling keeps content point 50 centred: 50 * 2 - 50 = 50.
  setContentOffset(
      {centre.x * zoomScale_ - view.width / 2, centre.y * zoomScale_ - view.height / 2});
  return true;
}

}  // namespace portico::platform
