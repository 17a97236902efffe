#pragma once

#include <functional>
#include <memory>

#include "platform/ui/View.h"

namespace portico::platform {

class ScrollView;

// What a scroll view tells its delegate. Every member is optional (empty: not implemented).
struct ScrollViewDelegate {
  // The subview that zooms; without one (or null) the scroll view does not zoom.
  std::function<std::shared_ptr<View>(ScrollView&)> viewForZoomingInScrollView;
  std::function<void(ScrollView&)> scrollViewWillBeginDragging;
  std::function<void(ScrollView&)> scrollViewDidScroll;
  std::function<void(ScrollView&)> scrollViewDidEndDragging;
  std::function<void(ScrollView&)> scrollViewDidZoom;
};

// A view showing a part of a larger content: the content's size, the offset of the part shown
// (the content point at the view's top-left corner), insets that let the content scroll past the
// edges, and zooming of one subview between a minimum and a maximum scale. The zooming view keeps
// its bounds and is drawn scaled by the zoom scale from the content's origin; the content size
// follows it. The UI driver drags and zooms it as a finger would. Main thread only.
class ScrollView : public View {
 public:
  using View::View;

  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);
  Point contentOffset() const { return contentOffset_; }
  // Moves the content (no limits: a program may place it anywhere); tells scrollViewDidScroll.
  void setContentOffset(Point offset);
  const EdgeInsets& contentInset() const { return contentInset_; }
  void setContentInset(EdgeInsets inset);
  double minimumZoomScale() const { return minimumZoomScale_; }
  void setMinimumZoomScale(double scale) { minimumZoomScale_ = scale; }
  double maximumZoomScale() const { return maximumZoomScale_; }
  void setMaximumZoomScale(double scale) { maximumZoomScale_ = scale; }
  double zoomScale() const { return zoomScale_; }
  // Zooms the zooming view to `scale`, clamped to the limits, about the content's origin;
  // nothing without a zooming view. Tells scrollViewDidZoom.
  void setZoomScale(double scale);
  bool showsHorizontalScrollIndicator() const { return showsHorizontal_; }
  void setShowsHorizontalScrollIndicator(bool shows) { showsHorizontal_ = shows; }
  bool showsVerticalScrollIndicator() const { return showsVertical_; }
  void setShowsVerticalScrollIndicator(bool shows) { showsVertical_ = shows; }

  const ScrollViewDelegate& delegate() const { return delegate_; }
  void setDelegate(ScrollViewDelegate delegate) { delegate_ = std::move(delegate); }

  // The view the delegate names for zooming, or null.
  std::shared_ptr<View> zoomingView();

  // A user's drag by (dx, dy) points (the content follows the finger: the offset moves by
  // (−dx, −dy)), ended with the offset kept within the scrollable range, as the content springs
  // back on release. Tells scrollViewWillBeginDragging, scrollViewDidScroll and
  // scrollViewDidEndDragging.
  void drag(double dx, double dy);
  // A user's pinch by `factor` (2: twice as large) about the centre of the view: the zoom scale is
  // clamped to the limits and the content point under the centre stays there. False without a
  // zooming view.
  bool zoom(double factor);

  // The scrollable range of the offset: from (−left, −top) to the content's far edges (plus the
  // insets) less the view's size, never below the start.
  Rect offsetRange() const;

 private:
  Size contentSize_;
  Point contentOffset_;
  EdgeInsets contentInset_;
  double minimumZoomScale_ = 1;
  double maximumZoomScale_ = 1;
  double zoomScale_ = 1;
  bool showsHorizontal_ = true;
  bool showsVertical_ = true;
  ScrollViewDelegate delegate_;
};

}  // namespace portico::platform
