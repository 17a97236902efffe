#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/ui/gtk/ScreenBar.h"

// GTK's widget and style types, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class PictureCache;
class View;
class ViewController;
class WebView;

// A screen of ours as GTK widgets in a vertical box, which hides what lies beneath it with the
// theme's background: a header bar for a navigation controller (ScreenBar), the screen's column,
// and the web view of the screen's own view filling the rest.
//
// The column holds the views that have no place of their own, one under the other, inside a
// scrolled window that never scrolls sideways, so that nothing in it can make the screen wider
// than the window: the bar's prompt; labels, which wrap within the width and are never cut; text
// fields as entries that may shrink (a field of several lines as a text area that wraps); buttons;
// and tables (a table is never painted at a frame): each section's header and footer as wrapping
// labels, the rows of a table that selects as the rows of a list box (a click, a touch or Return
// selects the row through the model, as the UI driver does), the cells of one that does not (a
// form) as their fields and labels. The wheel, a touch drag and the keys scroll it, and the
// keyboard focus keeps the focused row or field in view. A view with a frame of its own outside a
// table is left to the painted layer over the box (paintedPart()). What the user types goes to
// the model, which the bar's buttons then read. Widgets are made anew only when the views shown
// change (another screen pushed, a table reloaded); otherwise texts and names are set only when
// they change, so that a redraw sends a screen reader nothing.
//
// The box is its holder's: the holder destroys it after this object has gone, which takes the web
// view's widget (the web view's own) out first. Main thread only.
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
  GtkWidget* bar() const { return bar_ ? bar_->widget() : nullptr; }
  // The title's lines under the bar (shown when the bar has no room for the title): a scrolled
  // window holding the title's label, or null before addBar().
  GtkWidget* titleLine() const { return bar_ ? bar_->titleLine() : nullptr; }
  // The scrolled window holding the column (hidden while the column shows nothing).
  GtkWidget* content() const { return scroller_; }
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

  // The widget this box shows for `object`: a view of the column (a label, a field, a button, a
  // selecting table's list, a row's cell) or a bar button's item; null for anything else.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& object) const;
  // `list` less the texts and controls of the views the column shows: what is left for the
  // painted layer.
  DisplayList paintedPart(DisplayList list) const;

  // One view of the column, as found in the tree (for the box's own use).
  struct Piece {
    enum class Kind { Text, Heading, Footer, Field, Button, List };
    Kind kind = Kind::Text;
    std::shared_ptr<const void> object;  // the view (the table for headings, footers and lists)
    int section = 0;                     // headings, footers and lists
    std::vector<std::weak_ptr<const void>> cells;  // lists: the cells of the section's rows
  };

 private:
  // The widget made for a piece, with what it shows.
  struct Shown {
    Piece piece;
    GtkWidget* widget = nullptr;   // the piece's widget in the column
    std::vector<GtkWidget*> rows;  // lists: the row of each cell, in order
  };
  using ByObject =
      std::map<std::weak_ptr<const void>, GtkWidget*, std::owner_less<std::weak_ptr<const void>>>;

  void refreshColumn(ViewController& shown);
  void buildColumn(std::vector<Piece> pieces);
  void updatePiece(Shown& shown);
  void detachWebView();

  PictureCache& pictures_;
  const GtkShell::WidgetOf& widgetOf_;
  GtkWidget* box_ = nullptr;
  std::unique_ptr<ScreenBar> bar_;      // none without a navigation controller
  GtkWidget* scroller_ = nullptr;       // the scrolled window showing the column
  GtkWidget* column_ = nullptr;         // its vertical box: the prompt, then the pieces
  GtkWidget* prompt_ = nullptr;         // the bar's prompt line
  GtkWidget* pieces_ = nullptr;         // the box of the pieces' widgets, made anew with them
  std::vector<Shown> shown_;            // the pieces shown, in order
  ByObject columnWidgets_;              // the widget of each view the column shows
  std::shared_ptr<WebView> webView_;
};

}  // namespace portico::platform
