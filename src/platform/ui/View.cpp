/*
 * Keeps the tree of views and reports changes to it. A parent owns its subviews through shared
 * pointers and they point back weakly, so a view must itself be held by a shared pointer before it
 * is given children, a layer or recognisers. The setters store their value and end in didChange(),
 * which climbs to the top of the tree to reach the application. Layout is separate: a change of
 * size only sets a flag, which layoutIfNeeded() acts on later.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace portico::platform {

View::~View() = default;

void View::setFrame(Rect frame) {
  // Only a new size asks for layout; a mere move does not.
  if (frame.size != frame_.size) needsLayout_ = true;
  frame_ = frame;
  didChange();
}

void View::setBounds(Rect bounds) {
  // Read before the size changes, so the view grows or shrinks about its centre. A frame at (10,
  // 10) sized 100 by 50 has its centre at (60, 35); resized to 60 by 30, it moves to (30, 20).
  Point c = center();
  if (bounds.size != frame_.size) needsLayout_ = true;
  frame_.size = bounds.size;
  setCenter(c);
}

void View::setCenter(Point c) {
  frame_.origin = {c.x - frame_.size.width / 2, c.y - frame_.size.height / 2};
  didChange();
}

void View::setHidden(bool hidden) {
  hidden_ = hidden;
  didChange();
}

void View::setAlpha(double alpha) {
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  didChange();
}

void View::setBackgroundColor(std::optional<Color> color) {
  backgroundColor_ = color;
  didChange();
}

void View::setClipsToBounds(bool clips) {
  clipsToBounds_ = clips;
  didChange();
}

void View::addSubview(const std::shared_ptr<View>& view) {
  insertSubview(view, subviews_.size() + 1);
}

void View::insertSubview(const std::shared_ptr<View>& view, size_t index) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  // Clamped after the removal above, which may have shortened this very list. With A, B, C,
  // inserting A at 3 leaves two views, so the index becomes 2 and A goes last.
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  didChange();
}

void View::bringSubviewToFront(const View* view) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [view](const std::shared_ptr<View>& v) { return v.get() == view; });
  if (it == subviews_.end()) return;
  std::shared_ptr<View> held = *it;
  subviews_.erase(it);
  subviews_.push_back(std::move(held));
  didChange();
}

void View::removeFromSuperview() {
  std::shared_ptr<View> parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  auto& siblings = parent->subviews_;
  // This can drop the last reference to the view, so afterwards only the local `parent` is used.
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<View>& v) { return v.get() == this; }),
                 siblings.end());
  parent->didChange();
}

std::shared_ptr<View> View::viewWithTag(int tag) {
  if (tag_ == tag) return shared_from_this();
  for (const auto& child : subviews_) {
    if (auto found = child->viewWithTag(tag)) return found;
  }
  return nullptr;
}

namespace {

void appendWebViewsOf(const View& view, std::vector<std::shared_ptr<WebView>>& out) {
  out.insert(out.end(), view.webViews().begin(), view.webViews().end());
  for (const auto& child : view.subviews()) appendWebViewsOf(*child, out);
}

}  // namespace

std::vector<std::shared_ptr<WebView>> View::webViewsInTree() const {
  std::vector<std::shared_ptr<WebView>> found;
  appendWebViewsOf(*this, found);
  return found;
}

void View::addWebView(const std::shared_ptr<WebView>& webView) {
  if (!webView) return;
  if (std::find(webViews_.begin(), webViews_.end(), webView) == webViews_.end()) {
    webViews_.push_back(webView);
    didChange();
  }
}

const std::shared_ptr<Layer>& View::layer() {
  if (!layer_) {
    layer_ = std::make_shared<Layer>();
    layer_->setOwnerView(shared_from_this());
  }
  return layer_;
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!recognizer) return;
  // A recogniser belongs to one view at a time. Taking it off the previous one also prevents a
  // duplicate when that is this same view.
  if (auto previous = recognizer->view_.lock()) {
    auto& list = previous->recognizers_;
    list.erase(std::remove(list.begin(), list.end(), recognizer), list.end());
  }
  recognizer->view_ = weak_from_this();
  recognizers_.push_back(recognizer);
}

void View::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared first, so that a resize during layoutSubviews() can set it again.
    needsLayout_ = false;
    layoutSubviews();
  }
  // Walks a copy, so a child's layout may add or remove siblings without upsetting the loop.
  for (const auto& child : std::vector<std::shared_ptr<View>>(subviews_)) child->layoutIfNeeded();
}

void View::didChange() {
  ViewAnimation::recordChange(*this);
  // Up to the window, whose application tells its renderer.
  View* view = this;
  while (auto parent = view->superview_.lock()) view = parent.get();
  // A tree topped by a window reports through it; any other uses the application noted on its
  // topmost view. With neither, nobody is told.
  if (auto* window = dynamic_cast<Window*>(view)) {
    if (auto application = window->application()) application->viewsDidChange();
  } else if (auto application = view->showingApplication_.lock()) {
    application->viewsDidChange();
  }
}

}  // namespace portico::platform
