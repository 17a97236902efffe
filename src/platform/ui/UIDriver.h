#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/Geometry.h"

namespace portico::platform {

class AlertView;
class Application;
class DrawnViews;
class TextField;
class View;
class ViewController;
class Window;

// Error domain of UI driver requests that cannot be carried out.
inline constexpr const char* kUIDriverErrorDomain = "PorticoUIDriverErrorDomain";

// What a user can do, on the view model: read the stack of screens and press a button of the top
// one. While a renderer draws the application (Application::drawnViews), only what it drew where
// a person sees it is listed, pressed, filled or selected (nothing while the desktop does not show
// the window), views are told where it drew them, and the screens' texts (titles, messages,
// prompts, the names of buttons and rows) as it draws them: cut where it cuts them, with their
// "…" (displayedText), a button or row being named, and found, by that text; the renderer draws
// the model's changes before each request is answered. Without one, the model's views count as
// shown. The stack is the key window's root controller, then the controllers presented over it
// in order, then the alerts shown, in the order shown (alerts stay above every controller, as their
// dialogs do on the desktop). The GTK shell's click handlers press buttons through the same model
// actions (BarButtonItem::press, Button::press, Application::pressAlertButton), so a test and a
// mouse take one path. Main thread only.
class UIDriver {
 public:
  // One screen as a user sees it.
  struct Screen {
    enum class Kind { Controller, Alert };
    Kind kind = Kind::Controller;
    // The controller's class name (a presented navigation controller is described by its top
    // controller); empty for alerts.
    std::string className;
    std::string title;
    std::string message;  // alerts only
    // Alerts only: what the alert asks, "alert", or for a page's dialog "confirm" or "prompt"
    // (AlertView::kind).
    std::string alertKind;
    // The buttons in order: a navigation bar's left (or back) then right button, then the Button
    // views and the toolbar items (spaces left out) of the controller's view tree, in tree order;
    // an alert's buttons. An untitled button is named by its accessibility label.
    std::vector<std::string> buttons;
    // Whether each of `buttons` can be pressed, in the same order (alerts' buttons always can;
    // empty stands for all).
    std::vector<bool> buttonsEnabled;
    // The text of the URL of the page shown, when the screen holds a web view showing one.
    std::optional<std::string> url;
    // The prompt line of the navigation bar, when there is one.
    std::string prompt;
    // The text fields of the screen, in view-tree order.
    struct Field {
      std::string placeholder;
      std::string text;
      bool secure = false;
    };
    std::vector<Field> fields;
    // The selectable rows of the screen's tables, in order: each row's first label text.
    std::vector<std::string> rows;
    // The rectangle a popover showing the screen points at; none for other screens.
    std::optional<Rect> popover;
  };

  // One view of the key window, as a user sees it.
  struct WindowView {
    int tag = 0;
    // "image" (an ImageView), "spinner" (an ActivityIndicatorView), "webview" (a view showing
    // web views) or "view".
    std::string kind;
    // The view's own flag; for a web-view host, also true when its first web view is hidden.
    // While a renderer draws, true when a person does not see it (DrawnViews::Place::seen).
    bool hidden = false;
    // The model's frame; while a renderer draws, where it drew the view.
    Rect frame;
    std::optional<std::string> image;  // images: the file shown, none for an empty view
    double rotation = 0;               // images: radians
    int style = 0;                     // spinners: 0 large white, 1 white, 2 gray
    bool animating = false;            // spinners
  };

  // One window of the application, as a user sees it.
  struct WindowInfo {
    double level = 0;
    Rect frame;  // screen coordinates; off the screen too
    bool key = false;
    bool hidden = false;
    // The class name of the root controller (a navigation controller is described by its top
    // controller); empty without one.
    std::string root;
    std::vector<WindowView> views;  // its subviews, bottom first
  };

  explicit UIDriver(std::shared_ptr<Application> application);

  // The key window's subviews, bottom first; empty without a key window.
  std::vector<WindowView> windowViews() const;
  // The application's windows, bottom first (Application::windows()).
  std::vector<WindowInfo> windows() const;

  // The screens, bottom first, top last; empty without a key window.
  std::vector<Screen> screens() const;
  // The texts screens announced to screen-reader users so far, oldest first.
  std::vector<std::string> announcements() const;
  // Presses the first button titled `title` of the top screen. Fails when there is no screen,
  // no such button, or it is disabled.
  base::Status tap(std::string_view title);
  // Presses the button at `index` (0-based, as listed in screens()) of the top screen.
  base::Status tap(size_t index);
  // Types `text` into the text field of the top screen whose placeholder is `field`, replacing
  // what it held. Fails when there is no screen or no such field.
  base::Status type(std::string_view field, std::string_view text);

  // Selects the row at `index` (0-based, as listed in screens()), or the first row whose text is
  // `text`, of the top screen. Fails when there is no screen or no such row.
  base::Status select(size_t index);
  base::Status select(std::string_view text);

  // Pinches the first enabled pinch recogniser of the top screen's views by `scale` (began,
  // changed, ended). Fails when there is no screen or no such recogniser.
  base::Status pinch(double scale);
  // Drags the first scroll view of the top screen by (dx, dy) points (ScrollView::drag).
  base::Status drag(double dx, double dy);
  // Zooms the first scroll view of the top screen that zooms by `factor` (ScrollView::zoom).
  base::Status zoom(double factor);

  // The text fields of the tree under `view`, in tree order (for renderers).
  static std::vector<std::shared_ptr<TextField>> textFields(const std::shared_ptr<View>& view);
  // The controllers shown over the root, bottom first (for renderers).
  static std::vector<std::shared_ptr<ViewController>> presentedControllers(
      const ViewController& root);

 private:
  // The subviews of `window`, where `drawn` (when there is a renderer) drew them.
  static std::vector<WindowView> describeViews(const std::shared_ptr<Window>& window,
                                               DrawnViews* drawn);
  base::Status press(const std::optional<std::string_view>& title, std::optional<size_t> index);

  std::shared_ptr<Application> application_;
};

}  // namespace portico::platform
