#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/Geometry.h"
#include "platform/ui/Color.h"

namespace portico::platform {

class Application;
class GestureRecognizer;
class Layer;
class ViewAnimation;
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

// A node of the headless view tree: a frame, a hidden flag, an alpha, a background colour, a tag
// and child views, plus the web views shown in it, its layer and its gesture recognisers. A
// renderer (the GTK shell) draws the tree; tests inspect it. Children are shared with whoever
// created them; the parent link is weak.
//
// Every change a renderer shows goes through didChange(): it is recorded by the view animation
// block open at the time (ViewAnimation) and reported to the application of the window the view is
// in (Application::viewsDidChange), whose renderer redraws on a later loop turn. Main thread only.
class View : public std::enable_shared_from_this<View> {
 public:
  View() = default;
  explicit View(Rect frame) : frame_(frame) {}
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  // Sets the frame; a new size asks for a layout pass (setNeedsLayout()).
  void setFrame(Rect frame);
  // The frame's size at the origin.
  Rect bounds() const { return Rect{{0, 0}, frame_.size}; }
  // Gives the frame the size of `bounds`, keeping its centre.
  void setBounds(Rect bounds);
  // The frame's centre in the parent's coordinates; setting it moves the frame.
  Point center() const {
    return {frame_.origin.x + frame_.size.width / 2, frame_.origin.y + frame_.size.height / 2};
  }
  void setCenter(Point c);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // Opacity, 0 (invisible) to 1 (the default).
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  // The colour filling the view's bounds under its content; none (the default) draws nothing.
  const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color);
  bool clipsToBounds() const { return clipsToBounds_; }
  void setClipsToBounds(bool clips);
  // False: touches and drags pass through the view to what lies beneath.
  bool isUserInteractionEnabled() const { return userInteraction_; }
  void setUserInteractionEnabled(bool enabled) { userInteraction_ = enabled; }
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

  // Adds `view` on top of the children, taking it from its previous parent.
  void addSubview(const std::shared_ptr<View>& view);
  // Puts `view` among the children at `index` (clamped to the end), taking it from its parent.
  void insertSubview(const std::shared_ptr<View>& view, size_t index);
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
  // The web views of this subtree, bottom first: this view's own, then each child's subtree in
  // turn. The first is the one a screen shows as its page.
  std::vector<std::shared_ptr<WebView>> webViewsInTree() const;

  // The view's layer, made on first use: its border, corner radius and sublayers are drawn with
  // the view (the layer's own bounds and position are not tied to the view's frame).
  const std::shared_ptr<Layer>& layer();
  // The layer when one was made, else null (for renderers).
  const std::shared_ptr<Layer>& existingLayer() const { return layer_; }

  // Attaches `recognizer` (taking it from the view it was on).
  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  // Layout. setNeedsLayout() marks the view; layoutIfNeeded() runs layoutSubviews() on a marked
  // view (then on its children). Renderers call layoutIfNeeded() on their windows before drawing;
  // code that needs the layout at once calls it itself.
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  // The view's own layout; the base version does nothing.
  virtual void layoutSubviews() {}

  // The view animations running on this view, oldest first (see ViewAnimation).
  const std::vector<std::shared_ptr<ViewAnimation>>& animations() const { return animations_; }

  // Reports a change that a renderer shows (see the class comment). Subclasses call it from
  // their setters; layers of the view call it too.
  void didChange();
  // The application whose renderer shows this view's tree outside any window (the view of a
  // screen presented over the window): changes in the tree are reported to it as changes inside
  // a window are. Set by the renderer on the root of such a tree; held weakly.
  void setShowingApplication(const std::shared_ptr<Application>& application) {
    showingApplication_ = application;
  }

 private:
  friend class ViewAnimation;

  Rect frame_;
  bool hidden_ = false;
  double alpha_ = 1;
  std::optional<Color> backgroundColor_;
  bool clipsToBounds_ = false;
  bool userInteraction_ = true;
  bool needsLayout_ = false;
  int tag_ = 0;
  unsigned autoresizingMask_ = kAutoresizingNone;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  std::weak_ptr<Application> showingApplication_;
  std::vector<std::shared_ptr<WebView>> webViews_;
  std::shared_ptr<Layer> layer_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::vector<std::shared_ptr<ViewAnimation>> animations_;
};

}  // namespace portico::platform
