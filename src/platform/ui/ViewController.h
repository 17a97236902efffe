#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/View.h"

namespace portico::platform {

class NavigationController;

// Interface orientations and their mask bits.
enum class InterfaceOrientation : int {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};
inline constexpr unsigned kInterfaceOrientationMaskPortrait = 1u << 1;
inline constexpr unsigned kInterfaceOrientationMaskAll = 30;

// Owns one view (made on first use, when viewDidLoad() is called), a title and a navigation item,
// presents other controllers modally and answers the window's questions about rotation.
// Subclasses override the life-cycle hooks and the questions.
//
// Modal presentation: presentViewController() shows a controller over this one (the presented
// controller keeps its presenter weakly; the presenter owns it);
// dismissModalViewControllerAnimated() on the presenter, or on the presented controller without one
// of its own, takes it (and whatever it presented) away and tells each viewDidDisappear(). Every
// change is reported to the application of the key window that shows the root controller
// (Application::screensDidChange), which tells its renderer. The animated flag is recorded
// (lastTransitionAnimated()), not waited for: presentation and dismissal complete inside the call.
//
// Controllers are shared (std::make_shared): presentation keeps weak back references. Main
// thread only.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The class name the UI driver reports for the screen.
  virtual std::string className() const { return "UIViewController"; }

  // The controller's root view, made on first use; viewDidLoad() runs right after it is made.
  const std::shared_ptr<View>& view();
  // Sets the view (viewDidLoad() is not called for a view set from outside).
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
  bool isViewLoaded() const { return view_ != nullptr; }
  // Drops the view (as the platform did under memory pressure) and calls viewDidUnload().
  void unloadView();

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // The buttons a navigation bar shows while this controller is on top.
  NavigationItem& navigationItem() { return navigationItem_; }
  const NavigationItem& navigationItem() const { return navigationItem_; }
  // The navigation controller whose stack holds this controller, or null.
  std::shared_ptr<NavigationController> navigationController() const {
    return navigationController_.lock();
  }

  // Shows `controller` modally over this one. Nothing happens when this controller already
  // presents one or `controller` is null or already presented.
  void presentViewController(std::shared_ptr<ViewController> controller, bool animated);
  // Takes away the controller this one presents; without one, asks this controller's presenter
  // to take this one away. Nothing happens when neither exists.
  void dismissModalViewControllerAnimated(bool animated);
  // Takes this controller, and only it, away from its presenter: a controller it presents stays
  // on screen, presented now by this one's presenter. Two screens shown over each other by
  // independent owners each leave this way, so neither takes the other one with it. Without a
  // presenter, as dismissModalViewControllerAnimated().
  void dismissOnly(bool animated);
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  // The animated flag of the last presentation or dismissal this controller made.
  bool lastTransitionAnimated() const { return lastAnimated_; }
  // The rectangle a popover showing this controller points at; none unless a PopoverController
  // shows it.
  const std::optional<Rect>& popoverAnchor() const { return popoverAnchor_; }
  void setPopoverAnchor(std::optional<Rect> anchor) { popoverAnchor_ = anchor; }

  // Laid out over the whole screen, status bar included (recorded for the screen's own layout).
  bool wantsFullScreenLayout() const { return wantsFullScreenLayout_; }
  void setWantsFullScreenLayout(bool wants) { wantsFullScreenLayout_ = wants; }

  // Life-cycle hooks; the base versions do nothing. A presented controller hears
  // viewWillAppear() before it is shown and viewDidAppear() after; a dismissed one
  // viewWillDisappear() before it goes and viewDidDisappear() after.
  virtual void viewDidLoad() {}
  virtual void viewDidUnload() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }
  virtual void didReceiveMemoryWarning() {}

  // Lays the controller's views out for a screen of `size` points: the area a renderer shows them
  // in (the window, less the navigation bar above them). A renderer calls it on each screen it
  // shows when the screen first shows and whenever that area changes size (the window resized,
  // maximised, made full-screen, in either direction), then draws the views. A screen that places
  // its views itself from the screen's size when it loads places them again here, every control
  // inside `size`; the base version leaves the views as they are (views without a place of their
  // own, and web views, follow the window by themselves).
  virtual void viewWillTransitionToSize(Size size) { (void)size; }

  // What the user's Escape presses while this controller's screen is on top: its way out (or
  // back). By default the Cancel item of its navigation bar, else of a toolbar in its loaded
  // view, else, for a controller pushed on a navigation stack, the bar's back item
  // (NavigationController::backBarButtonItem), else a Done item as found for Cancel; null when it
  // has none. A screen whose way out is an item with a title of its own returns that item.
  virtual std::shared_ptr<Control> cancelControl() const;
  // What Return in the last field of this controller's screen presses: its default action. By
  // default the item of its navigation bar drawn as the default (of the Done style: the Done item,
  // or an item with a title of its own such as Login or Send), else such an item of a toolbar in
  // its loaded view; null when it has none.
  virtual std::shared_ptr<Control> defaultControl() const;

  // The orientations the controller supports, as a mask (all but upside down by default).
  virtual unsigned supportedInterfaceOrientations() const { return 26; }
  virtual bool shouldAutorotate() const { return true; }
  // Told after the interface has rotated from `from`.
  virtual void didRotateFromInterfaceOrientation(InterfaceOrientation from) { (void)from; }

 protected:
  // Tells the application showing this controller's screens that they changed.
  void screensDidChange();

 private:
  friend class NavigationController;

  std::shared_ptr<View> view_;
  std::string title_;
  NavigationItem navigationItem_;
  std::weak_ptr<NavigationController> navigationController_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  bool lastAnimated_ = false;
  std::optional<Rect> popoverAnchor_;
  bool wantsFullScreenLayout_ = false;
};

// The bar of a navigation controller: hidden or shown, and an image drawn as its background
// (none: the platform's look). Main thread only.
struct NavigationBar {
  bool hidden = false;
  std::optional<std::string> backgroundImagePath;
  // The colour of the title (none: the platform's).
  std::optional<Color> titleTextColor;
  // The bar's height in points.
  static constexpr double kHeight = 44;
};

// A stack of controllers with a navigation bar: the bar shows the top controller's title and
// navigation item, the view shows the top controller's view. Main thread only.
class NavigationController : public ViewController {
 public:
  NavigationController() = default;
  // A stack holding `root`. Use make(): the stack keeps weak back references.
  static std::shared_ptr<NavigationController> make(std::shared_ptr<ViewController> root = {});

  std::string className() const override { return "UINavigationController"; }

  // Pushes `controller` on top (nothing for null or a controller already in a stack).
  void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
  // Pops the top controller unless it is the root; returns it (null when nothing was popped).
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  // The top controller, or null for an empty stack.
  std::shared_ptr<ViewController> topViewController() const {
    return stack_.empty() ? nullptr : stack_.back();
  }
  // The bar's back item, titled "Back", which pops the top controller: shown while a pushed
  // controller is on top (the stack holds more than its root) and that controller has no left
  // item of its own. Null otherwise. The same item stays while the stack lives, so that a
  // renderer can tell it has not changed.
  std::shared_ptr<BarButtonItem> backBarButtonItem() const;

  void viewDidDisappear(bool animated) override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  // Passes the size on to the top controller, which the stack shows.
  void viewWillTransitionToSize(Size size) override;

  const NavigationBar& navigationBar() const { return bar_; }
  bool isNavigationBarHidden() const { return bar_.hidden; }
  // Hides or shows the bar; `animated` is recorded (lastTransitionAnimated()).
  void setNavigationBarHidden(bool hidden, bool animated);
  // Draws the image file at `path` (none: nothing) as the bar's background.
  void setNavigationBarBackgroundImage(std::optional<std::string> path);
  // Draws the bar's title in `color` (none: the platform's colour).
  void setNavigationBarTitleTextColor(std::optional<Color> color);

 private:
  void showTop();

  NavigationBar bar_;
  std::vector<std::shared_ptr<ViewController>> stack_;
  std::shared_ptr<BarButtonItem> backItem_;  // made with the first push over the root
};

}  // namespace portico::platform
