#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"
#include "base/Value.h"
#include "platform/runloop/WeakFactory.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {

class AlertView;
class DrawnViews;
class Keychain;
class RunLoop;
class TextMeasurer;
class Window;

// How the status bar appears or disappears.
enum class StatusBarAnimation : int { None = 0, Fade = 1, Slide = 2 };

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

// The accessibility notifications a screen posts for screen-reader users, with the platform's
// meanings: the screen changed, its layout changed, or a text to announce.
enum class AccessibilityNotification : int { ScreenChanged, LayoutChanged, Announcement };

// One posted accessibility notification and its argument (the announced text; else empty).
struct AccessibilityPost {
  AccessibilityNotification notification = AccessibilityNotification::ScreenChanged;
  std::string argument;
};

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
  // Registration for remote notifications succeeded with this device token, or failed.
  std::function<void(const base::Bytes& deviceToken)>
      didRegisterForRemoteNotificationsWithDeviceToken;
  std::function<void(const base::Error& error)> didFailToRegisterForRemoteNotificationsWithError;
};

// Where device tokens for remote notifications come from. Main thread only.
class RemoteNotificationRegistrar {
 public:
  virtual ~RemoteNotificationRegistrar() = default;
  // Asks for the device's token; `done` runs once, from a later turn of the main loop, with the
  // token or the failure.
  virtual void registerDevice(std::function<void(base::Result<base::Bytes>)> done) = 0;
  // Gives the registration up; a later registration may get a new token.
  virtual void unregisterDevice() = 0;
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

  // The window the user works in, or null before one is made key. When the key window has gone
  // (its last owner let go), the topmost visible window of the application becomes key.
  std::shared_ptr<Window> keyWindow() const;
  // Called by Window::makeKeyAndVisible() and makeKeyWindow(); the window is not owned.
  void setKeyWindow(const std::shared_ptr<Window>& window) { keyWindow_ = window; }

  // The application's windows still alive (shown at least once, hidden ones included), bottom
  // first: by level, then in the order they were first shown. The application does not own them.
  std::vector<std::shared_ptr<Window>> windows() const;
  // Adds `window` to the windows (nothing when it is there). Window::makeKeyAndVisible() calls it.
  void addWindow(const std::shared_ptr<Window>& window);

  // Called after a change of the windows (shown, made key, a new level), and after a change of a
  // view inside a window of the application (View::didChange), so that the renderer redraws; the
  // renderer coalesces the calls. Replaces the previous handler.
  void setViewsChangedHandler(std::function<void()> handler) { viewsChanged_ = std::move(handler); }
  void viewsDidChange();
  void windowsDidChange() { viewsDidChange(); }

  // Measures text as the screen draws it (Pango in the application, fixed advances in tests);
  // null until one is installed, when labels measure as empty.
  const std::shared_ptr<TextMeasurer>& textMeasurer() const { return textMeasurer_; }
  void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer) {
    textMeasurer_ = std::move(measurer);
  }

  const ApplicationDelegate& delegate() const { return delegate_; }
  void setDelegate(ApplicationDelegate delegate) { delegate_ = std::move(delegate); }

  // ---- Remote notifications.

  // Records the user-notification `types` (a mask of badge 1, sound 2, alert 4) the application
  // asks to show. The desktop asks the user nothing: its notifications are shown as it shows them.
  void registerUserNotificationSettings(int types) { userNotificationTypes_ = types; }
  // The user-notification types registered last; 0 before any.
  int currentUserNotificationTypes() const { return userNotificationTypes_; }
  // Registers for the remote-notification `types` (a mask): the delegate hears the token or the
  // failure from a later turn of the loop. Without a registrar it fails at once.
  void registerForRemoteNotificationTypes(int types);
  // Unregisters; no delegate call follows.
  void unregisterForRemoteNotifications();
  // The types registered last; 0 when not registered.
  int enabledRemoteNotificationTypes() const { return remoteNotificationTypes_; }
  // The token source (the platform's; tests script one).
  void setRemoteNotificationRegistrar(std::shared_ptr<RemoteNotificationRegistrar> registrar) {
    registrar_ = std::move(registrar);
  }

  InterfaceOrientation statusBarOrientation() const { return statusBarOrientation_; }
  void setStatusBarOrientation(InterfaceOrientation o) { statusBarOrientation_ = o; }
  // The status bar along the top of the screen (shown by default); the animation of the last
  // change is recorded.
  bool isStatusBarHidden() const { return statusBarHidden_; }
  void setStatusBarHidden(bool hidden, StatusBarAnimation animation = StatusBarAnimation::None) {
    statusBarHidden_ = hidden;
    statusBarAnimation_ = animation;
    viewsDidChange();
  }
  StatusBarAnimation lastStatusBarAnimation() const { return statusBarAnimation_; }
  // The spinner in the status-bar area that tells the user the network is in use; a change is
  // drawn like a change of the views.
  bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
  void setNetworkActivityIndicatorVisible(bool visible) {
    if (networkActivity_ == visible) return;
    networkActivity_ = visible;
    viewsDidChange();
  }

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
  // Takes the shown `alert` off the screen unanswered (what asked for it has gone): its delegate
  // is not told. Nothing when it is not shown.
  void withdrawAlert(const AlertView& alert);
  // Dismisses the shown `alert` as a user does who closes it without choosing (Escape, the close
  // of its window, the close of the application): presses its cancel button when it has one;
  // one without a cancel button is taken off the screen, what it offers left undone, and its
  // delegate's dismissedWithoutButton is told. False (and nothing happens) when it is not shown.
  bool cancelAlert(const AlertView& alert);
  // Dismisses every alert shown now as cancelAlert() does, the topmost first. An alert shown by
  // what a cancel does is left on the screen.
  void cancelAlerts();

  // Called after every change of the screens (presentation, dismissal, alerts, titles); the
  // renderer (the GTK shell) redraws from the model. Replaces the previous handler.
  void setScreensChangedHandler(std::function<void()> handler) {
    screensChanged_ = std::move(handler);
  }
  // Tells the renderer that the screens changed.
  void screensDidChange();

  // ---- Motion.

  // What watchAnimationsEnabled() returns: the watch lasts while the handle is kept.
  using AnimationsWatch = std::shared_ptr<const std::function<void(bool enabled)>>;
  // Whether the application's own motion runs (a moving line, a view sliding in): false while the
  // desktop has animations switched off, when what moves stands still instead. The renderer (the
  // GTK shell) sets it from the desktop's setting and follows its changes; true until then.
  bool animationsEnabled() const { return animationsEnabled_; }
  // Records the desktop's setting; a change is told to every watcher kept, in the order they
  // began (one that goes during the telling is not told).
  void setAnimationsEnabled(bool enabled);
  // Calls `fn` with the setting after each change of it, until the returned handle is dropped.
  [[nodiscard]] AnimationsWatch watchAnimationsEnabled(std::function<void(bool enabled)> fn);

  // ---- What is drawn.

  // What the renderer drew, while it shows a window (the GTK shell installs it with the window
  // and takes it away with it); null while nothing is drawn. The UI driver answers from it.
  const std::shared_ptr<DrawnViews>& drawnViews() const { return drawnViews_; }
  void setDrawnViews(std::shared_ptr<DrawnViews> drawn) { drawnViews_ = std::move(drawn); }

  // ---- Accessibility.

  // Posts an accessibility notification for screen-reader users: the renderer (the GTK shell)
  // passes it on to the desktop's accessibility bus through its handler. Posts are also kept, in
  // order, so that the UI driver and tests can report them.
  void postAccessibilityNotification(AccessibilityNotification notification,
                                     std::string argument = {}) {
    accessibilityPosts_.push_back({notification, std::move(argument)});
    if (accessibilityHandler_) {
      auto handler = accessibilityHandler_;  // the handler may replace itself
      handler(accessibilityPosts_.back());
    }
  }
  const std::vector<AccessibilityPost>& accessibilityNotifications() const {
    return accessibilityPosts_;
  }
  // Called with each post from now on. Replaces the previous handler.
  void setAccessibilityHandler(std::function<void(const AccessibilityPost&)> handler) {
    accessibilityHandler_ = std::move(handler);
  }

 private:
  std::vector<AccessibilityPost> accessibilityPosts_;
  std::function<void(const AccessibilityPost&)> accessibilityHandler_;
  std::vector<std::shared_ptr<AlertView>> alerts_;
  bool animationsEnabled_ = true;
  std::vector<std::weak_ptr<const std::function<void(bool)>>> animationsWatches_;
  std::function<void()> screensChanged_;
  std::function<void()> viewsChanged_;
  ApplicationState state_ = ApplicationState::Inactive;
  std::weak_ptr<Window> keyWindow_;
  std::vector<std::weak_ptr<Window>> windows_;
  std::shared_ptr<TextMeasurer> textMeasurer_;
  std::shared_ptr<DrawnViews> drawnViews_;
  bool statusBarHidden_ = false;
  StatusBarAnimation statusBarAnimation_ = StatusBarAnimation::None;
  ApplicationDelegate delegate_;
  InterfaceOrientation statusBarOrientation_ = InterfaceOrientation::Portrait;
  bool networkActivity_ = false;
  std::shared_ptr<RemoteNotificationRegistrar> registrar_;
  int userNotificationTypes_ = 0;
  int remoteNotificationTypes_ = 0;
  WeakFactory<Application> alive_{this};  // ends the callbacks handed out
};

// The Linux registrar: a 32-byte token made once per installation from the platform's random
// source and kept in the keychain (service "com.portico.remote-notifications"), delivered on the
// next turn of `loop`. Main thread only.
class KeychainRemoteNotificationRegistrar final : public RemoteNotificationRegistrar {
 public:
  KeychainRemoteNotificationRegistrar(RunLoop& loop, std::shared_ptr<class Keychain> keychain);
  void registerDevice(std::function<void(base::Result<base::Bytes>)> done) override;
  void unregisterDevice() override {}

 private:
  RunLoop& loop_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace portico::platform
