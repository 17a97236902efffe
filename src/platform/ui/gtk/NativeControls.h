#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/DisplayList.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace portico::platform {

class Control;
class TextField;
class View;

// Presses `control` on the next loop turn, through the same model action the UI driver uses, so
// that the widget clicked may be destroyed by what the action does. Main thread only.
void pressControlLater(std::weak_ptr<Control> control);

// An entry for `field`: what the user types becomes the field's text; its accessible name is the
// field's accessibility label, else its placeholder (a name that stays once the user types). A
// click anywhere it is drawn focuses it (takeClicksOnFrame).
GtkWidget* makeFieldEntry(const std::shared_ptr<TextField>& field);

// The controls and labels of a display list as GTK widgets in a GtkFixed, each at its place:
// buttons (their image or title) and text fields as GTK buttons and entries, pressed and typed in
// through the model, named for screen readers by their accessible names, insensitive while
// disabled, reached by Tab in view order; labels as GTK labels (their text in the accessibility
// tree, in the theme's colour where the label gives none, at GTK's text scale), scrolled by the
// wheel, touch and keys within their frames where they need more room. Widgets are kept
// per view and updated in place, so that a redraw leaves the keyboard focus where it is; a name,
// a text and its attributes are set only when they change, so that a redraw that changes no text
// sends screen readers no event (each setting of a name is a change they announce). A widget
// belongs to its view itself, never to the view's address: a view freed and another made at the
// same place in memory gets a widget of its own. Main thread only.
class NativeControls {
 public:
  // The image file at a path as a pixbuf the caller keeps (borrowed), or null.
  using ImageAt = std::function<GdkPixbuf*(const std::string& path)>;

  // Widgets go into `fixed` (a GtkFixed, which owns them).
  NativeControls(GtkWidget* fixed, ImageAt imageAt);
  ~NativeControls();
  NativeControls(const NativeControls&) = delete;
  NativeControls& operator=(const NativeControls&) = delete;

  // Brings the widgets in line with `list`'s controls and text items. True when focusOrder() or
  // scrolledTexts() changed (a control's widget made, gone or moved in the order; a text that
  // scrolls made or gone).
  bool show(const DisplayList& list);
  // The control widgets in view order (for the container's focus chain).
  const std::vector<GtkWidget*>& focusOrder() const { return order_; }
  // The scrolled windows of the labels that scroll, in the list's order: the keyboard reaches
  // them too, to scroll them.
  const std::vector<GtkWidget*>& scrolledTexts() const { return scrolledTexts_; }
  // The widget shown for `view` (a control or a label of the list shown last), or null.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& view) const;

 private:
  struct Shown {
    GtkWidget* widget = nullptr;
    // Labels: the scrolled window the label lies in while its lines need more room than its
    // frame has (it stands in the fixed layer by itself otherwise, and the holder is then in no
    // container). Owned.
    GtkWidget* holder = nullptr;
    std::string look;   // what the widget was made to show: made anew when it changes
    std::string style;  // a label's text attributes as last set
    double scale = 1;   // a label's text size, of its own, drawn to fit its line (fitToLine)
    std::string measuredFor;  // what a label's room was last measured for (placeLabel)
    bool scrolls = false;     // whether it then needed more room than its frame has
  };
  GtkWidget* makeButton(const DisplayList::ControlItem& control);
  void placeLabel(Shown& shown, const Rect& rect, bool visible);
  void fitToLine(Shown& shown, const Rect& rect);
  void place(GtkWidget* widget, const Rect& rect);

  // The widgets by the view they show (its identity: a view gone keeps its entry, and no other
  // view takes it, until the next show() lets go of it).
  using ByView = std::map<std::weak_ptr<View>, Shown, std::owner_less<>>;

  GtkWidget* fixed_;
  ImageAt imageAt_;
  ByView shown_;
  std::vector<GtkWidget*> order_;
  std::vector<GtkWidget*> scrolledTexts_;
};

}  // namespace portico::platform
