#pragma once

#include <functional>
#include <memory>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {

class Application;

// Window levels: windows of a higher level lie above those of a lower one.
inline constexpr double kWindowLevelNormal = 0;
inline constexpr double kWindowLevelAlert = 2000;
inline constexpr double kWindowLevelStatusBar = 1000;

// A top-level window: a view whose root view controller's view fills it, at a level, with a frame
// in screen coordinates that may lie (partly) off the screen. The application keeps its windows in
// order (Application::windows()); one of them is the key window, the one the user works in.
// Main thread only.
class Window : public View {
 public:
  // A hidden window with `frame`; makeKeyAndVisible() shows it.
  explicit Window(Rect frame) : View(frame) { setHidden(true); }

  double windowLevel() const { return level_; }
  void setWindowLevel(double level);

  const std::shared_ptr<ViewController>& rootViewController() const { return rootViewController_; }
  // Sets the root controller and puts its view, sized to the window, at the bottom of the
  // window's children (replacing the previous root controller's view).
  void setRootViewController(std::shared_ptr<ViewController> controller);

  // Makes this the key window of `application` and shows it; the window joins the application's
  // windows.
  void makeKeyAndVisible(const std::shared_ptr<Application>& application);
  // Makes this the key window again of the application it was last shown in, leaving its hidden
  // flag as it is (a window handing the keyboard back to the one it covered). Nothing when it was
  // never shown.
  void makeKeyWindow();
  // True while this is the key window of the application it was last made key in.
  bool isKeyWindow() const;
  // The application this window was made key in, or null.
  std::shared_ptr<Application> application() const { return application_.lock(); }

  // Ends editing in the window: the field being edited gives up the keyboard focus, so the
  // keyboard closes. The shell that shows the window does it through the handler it sets; the
  // model counts the calls.
  void endEditing();
  void setEndEditingHandler(std::function<void()> handler) {
    endEditingHandler_ = std::move(handler);
  }
  int endEditingCount() const { return endEditingCount_; }

 private:
  std::shared_ptr<ViewController> rootViewController_;
  std::function<void()> endEditingHandler_;
  int endEditingCount_ = 0;
  double level_ = kWindowLevelNormal;
  std::weak_ptr<Application> application_;
};

}  // namespace portico::platform
