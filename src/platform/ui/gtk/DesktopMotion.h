#pragma once

#include <memory>

namespace portico::platform {

class Application;

// Follows the desktop's switch for animations (GTK's "gtk-enable-animations" setting, which the
// desktop's settings daemon changes live) into Application::setAnimationsEnabled: set from the
// setting when made, and again at each change until it goes. Main thread only, after GTK has
// been initialised.
class DesktopMotion {
 public:
  explicit DesktopMotion(std::shared_ptr<Application> application);
  ~DesktopMotion();
  DesktopMotion(const DesktopMotion&) = delete;
  DesktopMotion& operator=(const DesktopMotion&) = delete;

  // Reads the setting and gives it to the application (the setting's change signal calls it).
  void follow();

 private:
  std::shared_ptr<Application> application_;
  void* settings_ = nullptr;  // the default screen's GtkSettings, referenced; null without one
  unsigned long handler_ = 0;
};

}  // namespace portico::platform
