/*
 * Ties a window to its application and keeps the root controller's view below its other children.
 * makeKeyAndVisible() stores the application as a weak reference, which the level and key window
 * methods lock later; until then a level is merely stored and isKeyWindow() is false.
 */
#include "platform/ui/Window.h"

#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"

namespace portico::platform {

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  // An old root view that has since moved to another parent is left there.
  if (rootViewController_ && rootViewController_->view()->superview().get() == this) {
    rootViewController_->view()->removeFromSuperview();
  }
  rootViewController_ = std::move(controller);
  if (!rootViewController_) return;
  const std::shared_ptr<View>& view = rootViewController_->view();
  view->setFrame(bounds());
  addSubview(view);
  // The root view sits below everything else the window shows.
  for (const auto& child : std::vector<std::shared_ptr<View>>(subviews())) {
    // Raising the others in turn, over a copy because each call reorders the children, keeps their
    // order: [a, b, root] becomes [b, root, a], then [root, a, b].
    if (child != view) bringSubviewToFront(child.get());
  }
}

void Window::makeKeyAndVisible(const std::shared_ptr<Application>& application) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  application_ = application;
  auto self = std::static_pointer_cast<Window>(shared_from_this());
  application->addWindow(self);
  application->setKeyWindow(self);
  setHidden(false);
  // Told last, so the application finds the window already key and unhidden.
  application->windowsDidChange();
}

void Window::makeKeyWindow() {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  std::shared_ptr<Application> application = application_.lock();
  if (!application) return;
  application->setKeyWindow(std::static_pointer_cast<Window>(shared_from_this()));
  application->windowsDidChange();
}

void Window::setWindowLevel(double level) {
  level_ = level;
  if (auto application = application_.lock()) application->windowsDidChange();
  didChange();
}

void Window::endEditing() {
  ++endEditingCount_;
  if (endEditingHandler_) endEditingHandler_();
}

bool Window::isKeyWindow() const {
  std::shared_ptr<Application> application = application_.lock();
  return application && application->keyWindow().get() == this;
}

}  // namespace portico::platform
