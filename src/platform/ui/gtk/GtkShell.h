#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Result.h"

namespace portico::platform {

class Application;
class Window;

// Shows the application's key window on the desktop: a GTK top-level window the size of the
// window's frame, whose content is the web view of the window's view tree (the root view
// controller's web view fills it; later web views lie over it at their frames). It reports the
// window's life to the Application: shown and focused is active, unfocused is inactive,
// minimised is in the background, and closing it is termination.
//
// Web views shown must be WebKitGtkWebViews. Needs the main run loop on GLib's default context.
// Main thread only.
class GtkShell {
 public:
  // Initialises GTK for the process; false when no display can be opened. Safe to call again.
  static bool initializeToolkit();

  // A shell reporting to `application` (not null). Fails when GTK cannot be initialised.
  static base::Result<std::unique_ptr<GtkShell>> create(std::shared_ptr<Application> application);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Shows `window` (titled `title`) and tells the application it became active. Replaces the
  // window shown before. Fails when the window holds no web view that GTK can show.
  base::Status show(const std::shared_ptr<Window>& window, const std::string& title);

  // Called after the application has been told it will terminate, when the user closes the
  // window; typically quits the main run loop. The window stays until the shell is destroyed.
  void setOnClose(std::function<void()> onClose);

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
