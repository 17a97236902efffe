#pragma once

#include <functional>
#include <memory>

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class Application;

// The life of the shell's window as the application hears it (Application's state and its
// delegate's calls): shown and focused is active, unfocused is inactive, minimised is in the
// background, and closing it is termination. A delegate call that throws is logged and the
// others go on. Main thread only.
class WindowLifecycle {
 public:
  explicit WindowLifecycle(std::shared_ptr<Application> application);
  ~WindowLifecycle();
  WindowLifecycle(const WindowLifecycle&) = delete;
  WindowLifecycle& operator=(const WindowLifecycle&) = delete;

  // Called by close() last; typically quits the main run loop.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  // Follows `window` (a GTK top-level) from now on: its focus, its minimising and restoring, and
  // its close by the user, which ends the run (close()) while the window stays. The close is
  // heard from the desktop's events before GTK handles them: while an alert's dialog is up, its
  // modal grab makes GTK drop the close of the main window, and the user who closes the window
  // means to end the application all the same. Replaces the window followed before.
  void follow(GtkWidget* window);
  // Stops following the window; GTK handles the desktop's events itself again.
  void stop();

  // The application becomes active (from the background, through the foreground first).
  void becomeActive();
  // Ends the run in order, whatever shows over the window: the alerts shown are answered as
  // their cancel first (a page's confirm false, its prompt null), then the application hears it
  // resigns and will terminate, then the close function runs.
  void close();

 private:
  void enterForeground();
  void resignActive();
  struct Handlers;  // what GTK calls

  std::shared_ptr<Application> application_;
  std::function<void()> onClose_;
  GtkWidget* window_ = nullptr;  // followed, not owned
};

}  // namespace portico::platform
