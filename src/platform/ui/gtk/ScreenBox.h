#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/gtk/GtkShell.h"

// GTK's widget and style types, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace portico::platform {

struct NavigationBar;
class PictureCache;
class ViewController;
class WebView;

// A screen of ours as GTK widgets in a vertical box, which hides what lies beneath it with the
// theme's background: a header bar for a navigation controller (the top screen's title and bar
// buttons, hidden with the model's bar, in the bar's background image and title colour), the
// entries of a form (the login sheet's prompt and one entry per text field without a place of its
// own; what the user types goes to the model, which the bar's buttons then read), one flat button
// per row of a people list (a click selects the row through the model, as the UI driver does),
// and the web view of the screen's own view filling the rest. The box is its holder's: the holder
// destroys it after this object has gone, which takes the web view's widget (the web view's own)
// out first. Main thread only.
class ScreenBox {
 public:
  // A box for a screen whose bar buttons read their images through `pictures` and whose web
  // views are shown by the widgets `widgetOf` gives (both outlive it).
  ScreenBox(PictureCache& pictures, const GtkShell::WidgetOf& widgetOf);
  ~ScreenBox();
  ScreenBox(const ScreenBox&) = delete;
  ScreenBox& operator=(const ScreenBox&) = delete;

  GtkWidget* box() const { return box_; }
  // The header bar, or null before addBar().
  GtkWidget* bar() const { return bar_; }
  // The widget of the web view shown, or null.
  GtkWidget* page() const;

  // Puts a header bar at the top of the box, unless it has one.
  void addBar();
  // Brings the widgets in line with `controller` (a navigation controller stands for its top
  // controller; the bar shows only after addBar()).
  void refresh(ViewController& controller);
  // The height of the bar as GTK laid it out (the model's height before that); 0 while it is
  // hidden or there is none.
  int barHeight() const;

 private:
  void setBarStyle(const NavigationBar& bar);
  void refreshForm(ViewController& shown);
  void refreshRows(ViewController& shown);
  void detachWebView();

  PictureCache& pictures_;
  const GtkShell::WidgetOf& widgetOf_;
  GtkWidget* box_ = nullptr;
  GtkWidget* prompt_ = nullptr;          // the bar's prompt line, for a screen with text fields
  bool formBuilt_ = false;               // the text fields have their entries
  bool rowsBuilt_ = false;               // the selectable table rows have their buttons
  GtkWidget* bar_ = nullptr;             // null without a navigation controller
  std::optional<std::string> barImage_;  // the bar's background image file
  std::optional<Color> barTitleColor_;   // the colour of the bar's title
  GtkCssProvider* barStyle_ = nullptr;   // owned: the style drawing it
  std::shared_ptr<WebView> webView_;
};

}  // namespace portico::platform
