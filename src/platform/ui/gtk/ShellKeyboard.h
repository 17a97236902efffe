#pragma once

#include <memory>

#include "platform/ui/gtk/GtkShell.h"

namespace portico::platform {

class Application;
class Control;
class PresentedScreens;
class ViewController;
class Window;
class WindowLayers;

// The keyboard on the screens of ours: the screens presented over the shown window and the
// application's other windows, which lie over the page (the other windows over the presented
// screens, the highest last).
//
// A screen of ours that shows takes the keyboard on its first control or field (into its
// painted views' controls, then its box's form and rows, its bar, and last its page); when the
// last one leaves, the page has the keyboard again. While one shows, the page it covers has no
// key: Tab and Shift+Tab go round the screen on top, and a key pressed while the focus is
// elsewhere brings the focus into it. Escape on it is its way out: its cancel control
// (ViewController::cancelControl), pressed as a click would, before the page beneath sees the key;
// with no such screen up, the page has it. Return in its last field (the last entry Tab reaches)
// presses its default control (ViewController::defaultControl) the same way, as a form is sent
// from its last field.
//
// As GTK gives a window's keys to its focused widget before the window's shortcuts, the keys the
// screen acts on (Escape, Return, Tab) go first to the input method of the field that has the
// keyboard (an entry, a text area, or a page of the screen: the in-app browser's), which keeps
// those it composes with: while a field holds a composition, Escape cancels it, Return commits it
// and Tab is refused (Backspace, which the screen leaves alone, edits it). The screen acts on the
// keys the input method does not take. Main thread only.
class ShellKeyboard {
 public:
  // The keyboard of `window` (the shell's GTK top-level, showing the application's window
  // `model` with the page's widget `page`) over the screens of `application` in `windows` and
  // `screens`, asking web views' input methods through `inputMethodOf` (all outlive it; an empty
  // function: none asked). It takes the window's key presses from now on.
  ShellKeyboard(GtkWidget* window, GtkWidget* page, std::shared_ptr<Application> application,
                std::weak_ptr<Window> model, const WindowLayers& windows,
                const PresentedScreens& screens, const GtkShell::InputMethodOf& inputMethodOf);
  ~ShellKeyboard();
  ShellKeyboard(const ShellKeyboard&) = delete;
  ShellKeyboard& operator=(const ShellKeyboard&) = delete;

  // Brings the keyboard to the screen on top when it changed: into a screen that shows, back to
  // the page when the last one left.
  void followTopScreen();
  // The next followTopScreen() takes the keyboard into the screen on top even if it is the one
  // the keyboard went into last (the screen changed for a screen reader).
  void forgetTopScreen() { focusedTop_.reset(); }

 private:
  // What shows on top, over the page: the widget holding it (null when only the page shows),
  // the fixed layer of its painted views' widgets and its box (bar, web view, fields).
  struct TopScreen {
    std::weak_ptr<const void> key;  // the screen's controller or window, none for the page
    GtkWidget* widget = nullptr;
    GtkWidget* views = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* page = nullptr;   // the screen's web view (the in-app browser's page), if any
    GtkWidget* title = nullptr;  // the title's lines under the bar (they scroll when long)
  };

  static int onKeyPress(GtkWidget* window, GdkEventKey* event, void* data) noexcept;
  bool keyPressed(GdkEventKey& event);
  bool inputMethodTakes(GtkWidget* focus, GdkEventKey& event) const;
  TopScreen topScreen() const;
  void clearFocusIn(GtkWidget* container);
  void focusInto(const TopScreen& top);
  void moveFocusWithin(const TopScreen& top, bool forward);
  bool inLastField(const TopScreen& top) const;
  std::shared_ptr<const ViewController> topController() const;

  GtkWidget* window_;
  GtkWidget* page_;
  std::shared_ptr<Application> application_;
  std::weak_ptr<Window> model_;
  const WindowLayers& windows_;
  const PresentedScreens& screens_;
  const GtkShell::InputMethodOf& inputMethodOf_;
  std::weak_ptr<const void> focusedTop_;  // the screen the keyboard was last taken into
};

}  // namespace portico::platform
