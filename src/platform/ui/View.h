#pragma once

#include <memory>
#include <vector>

#include "platform/Geometry.h"

namespace portico::platform {

class WebView;

// Autoresizing mask bits: how a view follows its parent's size.
enum AutoresizingMask : unsigned {
  kAutoresizingNone = 0,
  kAutoresizingFlexibleLeftMargin = 1u << 0,
  kAutoresizingFlexibleWidth = 1u << 1,
  kAutoresizingFlexibleRightMargin = 1u << 2,
  kAutoresizingFlexibleTopMargin = 1u << 3,
  kAutoresizingFlexibleHeight = 1u << 4,
  kAutoresizingFlexibleBottomMargin = 1u << 5,
};

// A node of the headless view tree: a frame, a hidden flag, a tag and child views, plus the web
// views shown in it. A renderer (the GTK shell) draws the tree; tests inspect it. Children are
// shared with whoever created them; the parent link is weak. Main thread only.
class View : public std::enable_shared_from_this<View> {
 public:
  View() = default;
  explicit View(Rect frame) : frame_(frame) {}
  virtual ~View() = default;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  // The frame's size at the origin.
  Rect bounds() const { return Rect{{0, 0}, frame_.size}; }
  // Gives the frame the size of `bounds`, keeping its centre.
  void setBounds(Rect bounds) {
    Point c = center();
    frame_.size = bounds.size;
    setCenter(c);
  }
  // The frame's centre in the parent's coordinates; setting it moves the frame.
  Point center() const {
    return {frame_.origin.x + frame_.size.width / 2, frame_.origin.y + frame_.size.height / 2};
  }
  void setCenter(Point c) {
    frame_.origin = {c.x - frame_.size.width / 2, c.y - frame_.size.height / 2};
  }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

  // Adds `view` on top of the children, taking it from its previous parent.
  void addSubview(const std::shared_ptr<View>& view);
  // Moves `view`, a child, to the top of the children; nothing when it is not a child.
  void bringSubviewToFront(const View* view);
  // Takes this view out of its parent; nothing when it has none.
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // The parent view, or null.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  // The first view with `tag` in this subtree (this view included), or null.
  std::shared_ptr<View> viewWithTag(int tag);

  // Shows `webView` in this view, on top of the web views already shown.
  void addWebView(const std::shared_ptr<WebView>& webView);
  const std::vector<std::shared_ptr<WebView>>& webViews() const { return webViews_; }

 private:
  Rect frame_;
  bool hidden_ = false;
  int tag_ = 0;
  unsigned autoresizingMask_ = kAutoresizingNone;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<WebView>> webViews_;
};

}  // namespace portico::platform
