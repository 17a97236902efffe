#include "platform/ui/View.h"

#include <algorithm>

namespace portico::platform {

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
}

void View::bringSubviewToFront(const View* view) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [view](const std::shared_ptr<View>& v) { return v.get() == view; });
  if (it == subviews_.end()) return;
  std::shared_ptr<View> held = *it;
  subviews_.erase(it);
  subviews_.push_back(std::move(held));
}

void View::removeFromSuperview() {
  std::shared_ptr<View> parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<View>& v) { return v.get() == this; }),
                 siblings.end());
}

std::shared_ptr<View> View::viewWithTag(int tag) {
  if (tag_ == tag) return shared_from_this();
  for (const auto& child : subviews_) {
    if (auto found = child->viewWithTag(tag)) return found;
  }
  return nullptr;
}

void View::addWebView(const std::shared_ptr<WebView>& webView) {
  if (!webView) return;
  if (std::find(webViews_.begin(), webViews_.end(), webView) == webViews_.end()) {
    webViews_.push_back(webView);
  }
}

}  // namespace portico::platform
