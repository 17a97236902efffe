/*
 * Keeps the links between screens, stacked in a navigation controller or presented over one
 * another, and reports changes to the application that shows them. Stacks and presenters hold
 * strong references downwards, while the links back up are weak, so the controllers must be owned
 * by shared pointers. Presenting, dismissing, pushing and popping first update these links and
 * then call screensDidChange(), which climbs them to the root controller and from its view reaches
 * the window and the application. Views are created only when something asks for them through
 * view().
 */
#include "platform/ui/ViewController.h"

#include <algorithm>
#include <functional>

#include "platform/ui/Application.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/Window.h"

namespace portico::platform {

// The member is assigned before the hook runs, so viewDidLoad() can call view() itself and get the
// new view instead of recursing.
const std::shared_ptr<View>& ViewController::view() {
  if (!view_) {
    view_ = std::make_shared<View>();
    viewDidLoad();
  }
  return view_;
}

namespace {

// The first item of the toolbars in the tree under `view` of which `wanted` holds.
std::shared_ptr<BarButtonItem> toolbarItem(
    const View& view, const std::function<bool(const BarButtonItem& item)>& wanted) {
  if (const auto* toolbar = dynamic_cast<const Toolbar*>(&view)) {
    for (const auto& item : toolbar->items()) {
      if (item && wanted(*item)) return item;
    }
  }
  // Depth first: a toolbar's own items come before its children's, and a child's whole subtree is
  // searched before the next sibling.
  for (const auto& child : view.subviews()) {
    if (auto found = toolbarItem(*child, wanted)) return found;
  }
  return nullptr;
}

// The first item of the navigation item's bar (left, then right), else of a toolbar in `view`
// (when loaded), of which `wanted` holds.
std::shared_ptr<Control> barItem(const NavigationItem& navigationItem, const View* view,
                                 const std::function<bool(const BarButtonItem& item)>& wanted) {
  for (const auto& item : {navigationItem.leftBarButtonItem, navigationItem.rightBarButtonItem}) {
    if (item && wanted(*item)) return item;
  }
  return view != nullptr ? toolbarItem(*view, wanted) : nullptr;
}

}  // namespace

// Searches with view_ directly rather than view(), so asking for the control never loads a view.
std::shared_ptr<Control> ViewController::cancelControl() const {
  auto systemItem = [&](BarButtonSystemItem wanted) {
    return barItem(navigationItem_, view_.get(),
                   [&](const BarButtonItem& item) { return item.systemItem() == wanted; });
  };
  if (auto cancel = systemItem(BarButtonSystemItem::Cancel)) return cancel;
  // A pushed screen's way out is back, before a Done that would keep what it holds.
  if (auto navigation = navigationController(); navigation && navigation->topViewController() &&
                                                navigation->topViewController().get() == this) {
    if (auto back = navigation->backBarButtonItem()) return back;
  }
  return systemItem(BarButtonSystemItem::Done);
}

// Goes by the item's style, not its system kind, so a custom-titled item qualifies; space items
// are passed over whatever their style.
std::shared_ptr<Control> ViewController::defaultControl() const {
  return barItem(navigationItem_, view_.get(), [](const BarButtonItem& item) {
    return item.style() == BarButtonItemStyle::Done && !item.isSpace();
  });
}

// Does nothing when no view is loaded, so viewDidUnload() follows only a real unload. The view
// leaves its parent first because the parent shares ownership of it. By the time the hook runs
// isViewLoaded() is false, and a call to view() there would build a new one.
void ViewController::unloadView() {
  if (!view_) return;
  view_->removeFromSuperview();
  view_.reset();
  viewDidUnload();
}

void ViewController::setTitle(std::string title) {
  title_ = std::move(title);
  screensDidChange();
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller,
                                           bool animated) {
  if (!controller || presented_ || controller.get() == this ||
      controller->presentingViewController())
    return;
  lastAnimated_ = animated;
  controller->presenting_ = weak_from_this();
  presented_ = std::move(controller);
  // A second owner: if a hook below dismisses the controller, presented_ is emptied, but this copy
  // keeps it alive for the remaining calls.
  std::shared_ptr<ViewController> shown = presented_;
  shown->view();  // loads it, as showing it would
  shown->viewWillAppear(animated);
  screensDidChange();
  shown->viewDidAppear(animated);
}

void ViewController::dismissModalViewControllerAnimated(bool animated) {
  // With nothing presented, the request climbs. A controller inside a presented navigation stack
  // has no presenter of its own, so it asks the stack, which asks its presenter, which then takes
  // the whole stack away.
  if (!presented_) {
    if (auto presenter = presentingViewController()) {
      presenter->dismissModalViewControllerAnimated(animated);
    } else if (auto navigation = navigationController()) {
      navigation->dismissModalViewControllerAnimated(animated);
    }
    return;
  }
  lastAnimated_ = animated;
  // Everything above the presented controller goes with it, topmost first.
  std::vector<std::shared_ptr<ViewController>> gone;
  // Collected from the bottom up and walked in reverse: if A presents B and B presents C, the list
  // is B, C, and C hears each hook before B. The list also owns the controllers, so they outlive
  // the clearing of the links.
  for (auto c = presented_; c; c = c->presented_) gone.push_back(c);
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) (*it)->viewWillDisappear(animated);
  if (!presented_) return;  // a hook dismissed it already
  // The application is found through this controller, which stays.
  std::shared_ptr<ViewController> keep = shared_from_this();
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    (*it)->presenting_.reset();
  }
  for (const auto& c : gone) c->presented_.reset();
  presented_.reset();
  screensDidChange();
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) (*it)->viewDidDisappear(animated);
}

// If A presents B and B presents C, calling this on B leaves A presenting C, and only B hears the
// disappearance hooks.
void ViewController::dismissOnly(bool animated) {
  std::shared_ptr<ViewController> presenter = presentingViewController();
  if (!presenter || !presented_) {
    dismissModalViewControllerAnimated(animated);
    return;
  }
  // The presenter's reference may be the last one, and it is replaced below; this one keeps the
  // object alive until the final hook has returned.
  std::shared_ptr<ViewController> keep = shared_from_this();
  viewWillDisappear(animated);
  // A hook may have taken this controller away already, or what it presented.
  if (presenter->presented_ != keep) return;
  if (!presented_) {
    presenter->dismissModalViewControllerAnimated(animated);
    return;
  }
  presenter->lastAnimated_ = animated;
  lastAnimated_ = animated;
  std::shared_ptr<ViewController> above = std::move(presented_);  // leaves presented_ empty
  // Both directions must be relinked: the weak link serves later dismissals and change reports
  // from the controller above, the strong one keeps it alive.
  above->presenting_ = presenter;
  presenter->presented_ = std::move(above);
  presenting_.reset();
  // Reported through the presenter, since this controller has just lost its own link to the root.
  presenter->screensDidChange();
  viewDidDisappear(animated);
}

void ViewController::screensDidChange() {
  // Up to the controller at the root of the presentation chain; the key window shows it.
  ViewController* root = this;
  for (;;) {
    // The stack is tried before the presenter: from a controller pushed in a presented stack, the
    // climb goes to the stack and then to the stack's presenter.
    if (auto navigation = root->navigationController()) {
      root = navigation.get();
    } else if (auto presenter = root->presentingViewController()) {
      root = presenter.get();
    } else {
      break;
    }
  }
  // Tests the member so that a report never loads a view. The report is dropped unless the root's
  // view sits directly in a window that has an application.
  if (!root->view_) return;
  auto window = std::dynamic_pointer_cast<Window>(root->view_->superview());
  if (!window) return;
  if (auto application = window->application()) application->screensDidChange();
}

std::shared_ptr<NavigationController> NavigationController::make(
    std::shared_ptr<ViewController> root) {
  // The shared pointer must exist before the push, because pushing calls shared_from_this().
  auto navigation = std::make_shared<NavigationController>();
  if (root) navigation->pushViewController(std::move(root), false);
  return navigation;
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller,
                                              bool animated) {
  if (!controller || controller->navigationController() || controller.get() == this) return;
  controller->navigationController_ =
      std::static_pointer_cast<NavigationController>(shared_from_this());
  stack_.push_back(std::move(controller));
  // The first controller is the root and needs no way back; the second push creates the item and
  // later ones reuse it.
  if (stack_.size() > 1 && !backItem_) {
    // The navigation controller owns the item, so a strong capture in its action would form a
    // cycle and neither would ever be freed.
    std::weak_ptr<NavigationController> weak =
        std::static_pointer_cast<NavigationController>(shared_from_this());
    backItem_ = std::make_shared<BarButtonItem>("Back", BarButtonItemStyle::Plain, [weak] {
      if (auto self = weak.lock()) self->popViewControllerAnimated(true);
    });
  }
  lastAnimated_ = animated;
  showTop();
}

std::shared_ptr<BarButtonItem> NavigationController::backBarButtonItem() const {
  // The size test comes first, so back() is never called on an empty stack.
  if (stack_.size() < 2 || stack_.back()->navigationItem().leftBarButtonItem) return nullptr;
  return backItem_;
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  if (stack_.size() < 2) return nullptr;
  // Holds the controller once the stack lets go of it, for the hook below and for the caller.
  std::shared_ptr<ViewController> top = stack_.back();
  stack_.pop_back();
  top->navigationController_.reset();
  lastAnimated_ = animated;
  showTop();
  top->viewDidDisappear(animated);
  return top;
}

// This and the next three hooks go to the top controller only; those buried in the stack hear
// nothing, and an empty stack ignores the call.
void NavigationController::viewDidDisappear(bool animated) {
  if (auto top = topViewController()) top->viewDidDisappear(animated);
}

void NavigationController::viewWillAppear(bool animated) {
  if (auto top = topViewController()) top->viewWillAppear(animated);
}

void NavigationController::viewDidAppear(bool animated) {
  if (auto top = topViewController()) top->viewDidAppear(animated);
}

void NavigationController::viewWillDisappear(bool animated) {
  if (auto top = topViewController()) top->viewWillDisappear(animated);
}

void NavigationController::viewWillTransitionToSize(Size size) {
  if (auto top = topViewController()) top->viewWillTransitionToSize(size);
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
  bar_.hidden = hidden;
  lastAnimated_ = animated;
  screensDidChange();
}

void NavigationController::setNavigationBarBackgroundImage(std::optional<std::string> path) {
  bar_.backgroundImagePath = std::move(path);
  screensDidChange();
}

void NavigationController::setNavigationBarTitleTextColor(std::optional<Color> color) {
  bar_.titleTextColor = color;
  screensDidChange();
}

// Brings the view in line with the stack after a push or pop. It loads the navigation controller's
// own view if needed, and the top controller's view too, so a first push can run viewDidLoad().
void NavigationController::showTop() {
  const std::shared_ptr<View>& own = view();
  // Iterates over a copy because each removal changes the child list.
  for (const auto& child : std::vector<std::shared_ptr<View>>(own->subviews())) {
    child->removeFromSuperview();
  }
  if (auto top = topViewController()) {
    const std::shared_ptr<View>& shown = top->view();
    // Uses bounds, not frame, as a child is placed in its parent's coordinates: a parent 320 by
    // 480 at (0, 20) gives the child 320 by 480 at (0, 0).
    shown->setFrame(own->bounds());
    own->addSubview(shown);
  }
  screensDidChange();
}

}  // namespace portico::platform
