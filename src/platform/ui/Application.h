#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace portico::platform {

class AlertView;
class Window;

// Notifications the application posts through the default notification centre (object: none).
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification =
    "UIApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";

// Where the application is in its life, as the platform reports it.
enum class ApplicationState : int { Active = 0, Inactive = 1, Background = 2 };

// What the application tells its delegate. Every member is optional (empty: not implemented).
// Called on the main thread.
struct ApplicationDelegate {
  std::function<void()> applicationDidBecomeActive;
  std::function<void()> applicationWillResignActive;
  std::function<void()> applicationDidEnterBackground;
  std::function<void()> applicationWillEnterForeground;
  std::function<void()> applicationWillTerminate;
  std::function<void()> applicationDidReceiveMemoryWarning;
};

// The running application: its state, its key window, the status bar and its delegate. One per
// process, installed as Platform::application; the GTK shell reports lifecycle changes to it.
// Main thread only.
class Application {
 public:
  Application() = default;

  ApplicationState applicationState() const { return state_; }
  // Records a new state. Telling the delegate about transitions is the shell's job.
  void setApplicationState(ApplicationState state) { state_ = state; }

  // The window shown to the user, or null before one is made key.
  std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
  // Called by Window::makeKeyAndVisible(); the window is not owned.
  void setKeyWindow(const std::shared_ptr<Window>& window) { keyWindow_ = window; }

  const ApplicationDelegate& delegate() const { return delegate_; }
  void setDelegate(ApplicationDelegate delegate) { delegate_ = std::move(delegate); }

  InterfaceOrientation statusBarOrientation() const { return statusBarOrientation_; }
  void setStatusBarOrientation(InterfaceOrientation o) { statusBarOrientation_ = o; }
  bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
  void setNetworkActivityIndicatorVisible(bool visible) { networkActivity_ = visible; }

  // ---- Screens: what the user sees above the key window's root controller.

  // The alerts shown and not yet answered, in the order shown. The application keeps them.
  const std::vector<std::shared_ptr<AlertView>>& alerts() const { return alerts_; }
  // Keeps `alert` as shown, on top of the others (AlertView::show() calls this). Nothing when it
  // is already shown.
  void showAlert(std::shared_ptr<AlertView> alert);
  // Presses button `index` of the shown `alert`, as a user does: the alert is removed, then its
  // delegate is told. False (and nothing happens) when the alert is not shown or has no such
  // button.
  bool pressAlertButton(const AlertView& alert, size_t index);

  // Called after every change of the screens (presentation, dismissal, alerts, titles); the
  // renderer (the GTK shell) redraws from the model. Replaces the previous handler.
  void setScreensChangedHandler(std::function<void()> handler) {
    screensChanged_ = std::move(handler);
  }
  // Tells the renderer that the screens changed.
  void screensDidChange();

 private:
  std::vector<std::shared_ptr<AlertView>> alerts_;
  std::function<void()> screensChanged_;
  ApplicationState state_ = ApplicationState::Inactive;
  std::weak_ptr<Window> keyWindow_;
  ApplicationDelegate delegate_;
  InterfaceOrientation statusBarOrientation_ = InterfaceOrientation::Portrait;
  bool networkActivity_ = false;
};

}  // namespace portico::platform
