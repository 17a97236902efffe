#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"

// GTK's widget and key event types, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventKey GdkEventKey;

namespace portico::platform {

class Application;
class Image;
class WebView;
class Window;

// Shows the application's key window on the desktop: a GTK top-level window the size of the
// window's frame, whose content is the web view of the window's view tree (the root view
// controller's web view fills it). Above it, in layers of the window's overlay, it draws the
// window's other views (Cairo canvases painting the display list of the view tree: images
// filling their places as their content mode says and turned, labels, fills, layers with their
// borders and opacity; the tree's other web views at their frames between the views beneath and
// over them, added, moved, shown, hidden and taken out as the tree changes; GTK spinners for
// activity indicators and GTK buttons for toolbars), the
// screens presented over the root controller, and the application's other visible windows by
// level at their frames (their root controller's bar and web view as widgets, their views as
// above); at the top left, while the application's network activity indicator is on and its
// status bar shows, a small turning GTK spinner named "network-activity-indicator". The shell
// follows the model: a change of the screens, the windows or any view inside a
// window is drawn on a later loop turn; while a window shows, the Application's drawnViews() tells
// where the shell drew the model and whether a person sees it there (DrawnWidgets), drawing
// pending changes first when asked. It reports the
// window's life to the Application: shown and focused is active, unfocused is inactive,
// minimised is in the background, and closing it is termination. While a window shows, SIGTERM
// and SIGINT close it as the user would (from the main loop), and so does the loss of the display.
// From its creation on it gives the Application the desktop's animations switch and follows it
// (Application::animationsEnabled).
// Closing the window, whatever shows over it, first answers the alerts shown as their cancel
// (Application::cancelAlerts).
//
// Keys: an alert's dialog is closed as its cancel by Escape and by its window's close; Return
// presses its default button (AlertView::defaultButtonIndex), shown as the default, and in a
// prompt's field answers with the text. Escape on a screen of ours (a screen presented over the
// window, another window of the application) presses its cancel control
// (ViewController::cancelControl) as a click would; with none up, the page has the key; Return
// in its last field presses its default control (ViewController::defaultControl). A screen of
// ours that shows takes the keyboard on its first control or field; while it shows, Tab and
// Shift+Tab go round it alone and no key reaches the page beneath. The keys an input method
// composes with are its own: while the focused field holds a composition, Escape, Return and Tab
// go to the input method, not to the screen (ShellKeyboard).
//
// Input and accessibility: the painted layer takes no input, so a click goes to what is drawn
// where it lands. The controls of the view trees (buttons, text fields) and their labels are GTK
// widgets at their frames (NativeControls): clicked, focused, read by screen readers with their
// accessible names, in the theme's colours and the desktop's text size. The application's
// accessibility posts reach the accessibility bus (an announcement on the window's accessible).
// The window starts within the screen's work area, may be made as small as the page allows, and
// reports its size as the application's screen (Screen::setWindowSize); alerts wrap within it,
// and each presented screen lays its views out again for the area below its bar whenever that
// changes size (ViewController::viewWillTransitionToSize). A text field takes a click anywhere
// it is drawn, on its frame too.
//
// The shell knows web views only through their interface: the GTK widget that shows a web view
// comes from the `widgetOf` function it is created with, which the owner of the web view
// implementation supplies (WebKitGtkWebView::widgetOf). Needs the main run loop on GLib's default
// context. Main thread only.
class GtkShell {
 public:
  // The GTK widget showing `webView`, owned by the web view; null for a web view GTK cannot show.
  using WidgetOf = std::function<GtkWidget*(WebView& webView)>;

  // Initialises GTK for the process; false when no display can be opened. Safe to call again.
  // GTK takes the user's locale for the process; LC_NUMERIC is set back to "C" after it, so that
  // numbers keep the C form ("1.5") in every library (see base/Number.h).
  static bool initializeToolkit();

  // Catches SIGTERM and SIGINT from now on (unblocking them), for the launch before a window
  // shows and for the end of a run after the shell has gone: a signal then no longer ends the
  // process where it stands but is only noted, for terminationRequested() to report, so that the
  // launch ends the way a closed window ends the run (temporary files and locks cleaned up), and
  // the end of a run is not cut short. Once a shell shows its window, the shell handles
  // them and closes the window, a signal noted before included. Safe to call again. Main thread.
  static void catchTerminationSignals();
  // True once SIGTERM or SIGINT arrived since catchTerminationSignals(), or the display was
  // lost. Runs only its own watches (no other work of the main loop). Main thread.
  static bool terminationRequested();
  // Why the connection to the display ended under the application (the X server or the Wayland
  // compositor went away), or none while it lasts. A lost display closes the shown window as
  // SIGTERM does; the loss is logged once, with its cause. Main thread.
  static std::optional<std::string> lostDisplay();

  // A shell reporting to `application` (not null) that finds the widgets of web views with
  // `widgetOf` (not empty). Fails when GTK cannot be initialised.
  static base::Result<std::unique_ptr<GtkShell>> create(std::shared_ptr<Application> application,
                                                        WidgetOf widgetOf);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Shows `window` (titled `title`) and tells the application it became active. Replaces the
  // window shown before. Fails when the window holds no web view that GTK can show.
  base::Status show(const std::shared_ptr<Window>& window, const std::string& title);

  // Called after the application has been told it will terminate, when the user closes the
  // window; typically quits the main run loop. The window stays until the shell is destroyed.
  void setOnClose(std::function<void()> onClose);

  // Decoded pictures shown by image views and layers (ImageView::setImage, Layer::setContents),
  // as 8-bit RGBA rows without padding: the function fills `width`, `height` and `rgba` and
  // answers false for a picture it cannot give. The shell knows pictures only through it (the
  // application supplies it over its image type); without one they are not drawn.
  using PixelsOf = std::function<bool(const Image& image, uint32_t& width, uint32_t& height,
                                      const uint8_t*& rgba)>;
  void setPixelsOf(PixelsOf pixelsOf);

  // Whether the input method of `widget`, a web view's widget (as WidgetOf gives it) that has the
  // keyboard, takes the key `event`: a key it composes a character with, which the screens then
  // leave to it. The shell knows web views' input methods only through it (the owner of the web
  // view implementation supplies it: WebKitGtkWebView::inputMethodTakes); without one, a web view's
  // keys are the screens' first.
  using InputMethodOf = std::function<bool(GtkWidget* widget, GdkEventKey* event)>;
  void setInputMethodOf(InputMethodOf inputMethodOf);

  // The GTK top-level window, or null before show() (for tests that inspect the widget tree).
  GtkWidget* widget() const;
  // Draws the model's present state now instead of on a later loop turn.
  void redrawNow();

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
