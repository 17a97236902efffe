#include "platform/ui/gtk/ScreenBox.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "base/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/SameObject.h"
#include "platform/ui/gtk/ScreenLabels.h"
#include "platform/ui/gtk/SignalTargets.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

// The data key under which a list's row keeps the table row it stands for.
constexpr const char* kRowKey = "portico-row";
// The least number of characters a field asks room for: fields share the window's width, however
// narrow, and grow to fill it.
constexpr int kFieldChars = 4;
// The height of a text area of several lines, before it grows with its text (to three times that,
// then it scrolls).
constexpr int kTextAreaHeight = 96;

struct RowTarget {
  std::weak_ptr<TableView> table;
  int section;
  int row;
};

gboolean selectRowNow(gpointer data) noexcept {
  const auto* target = static_cast<RowTarget*>(data);
  try {
    if (auto table = target->table.lock()) table->selectRow(target->section, target->row);
  } catch (const std::exception& e) {
    base::log(std::string("GtkShell: a row's action failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// A row is selected on the next loop turn, through the model, as the UI driver selects it: what
// the selection does may take the list (and the row) away.
void onRowActivated(GtkListBox*, GtkListBoxRow* row, gpointer) noexcept {
  const auto* target = static_cast<RowTarget*>(g_object_get_data(G_OBJECT(row), kRowKey));
  if (target == nullptr) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, &selectRowNow, new RowTarget(*target),
                  &deleteSourceTarget<RowTarget>);
}

void onColumnButtonClicked(GtkButton*, gpointer data) noexcept {
  pressControlLater(*static_cast<std::weak_ptr<Button>*>(data));
}

void onTextAreaChanged(GtkTextBuffer* buffer, gpointer data) noexcept {
  auto field = static_cast<std::weak_ptr<TextField>*>(data)->lock();
  if (!field) return;
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  if (field->text() != text) field->setText(text);
  g_free(text);
}

std::string bufferText(GtkTextBuffer* buffer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A text area for a field of several lines: it wraps, Return starts a new line, and it opens
// with the cursor after the field's text, nothing selected, so that the first key typed adds to
// the text instead of replacing it.
GtkWidget* makeTextArea(const std::shared_ptr<TextField>& field) {
  GtkWidget* area = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(area), GTK_WRAP_WORD_CHAR);
  // Tab goes on to the next control, as it does from a one-line field.
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(area), FALSE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(area), 6);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(area), 6);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(area), 6);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(area), 6);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(area));
  gtk_text_buffer_set_text(buffer, field->text().c_str(), -1);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_place_cursor(buffer, &end);
  const std::string name = displayedText(
      field->accessibilityLabel().empty() ? field->placeholder() : field->accessibilityLabel());
  if (!name.empty()) atk_object_set_name(gtk_widget_get_accessible(area), name.c_str());
  g_signal_connect_data(buffer, "changed", G_CALLBACK(&onTextAreaChanged),
                        new std::weak_ptr<TextField>(field),
                        &deleteSignalTarget<std::weak_ptr<TextField>>, GConnectFlags(0));
  return area;
}

// The column's pieces in the tree under `view`, in tree order (see the class comment).
void collectPieces(const std::shared_ptr<View>& view, bool inTable,
                   std::vector<ScreenBox::Piece>& out) {
  using Kind = ScreenBox::Piece::Kind;
  if (view->isHidden()) return;
  if (auto table = std::dynamic_pointer_cast<TableView>(view)) {
    const auto& sections = table->sections();
    for (size_t s = 0; s < sections.size(); ++s) {
      const int section = static_cast<int>(s);
      if (!sections[s].header.empty()) out.push_back({Kind::Heading, table, section, {}});
      if (table->selectsRows()) {
        if (!sections[s].cells.empty()) {
          ScreenBox::Piece list{Kind::List, table, section, {}};
          for (const auto& cell : sections[s].cells) list.cells.push_back(cell);
          out.push_back(std::move(list));
        }
      } else {
        for (const auto& cell : sections[s].cells) {
          if (cell) collectPieces(cell, true, out);
        }
      }
      if (!sections[s].footer.empty()) out.push_back({Kind::Footer, table, section, {}});
    }
    return;
  }
  // A view with a place of its own is painted there, with what it holds.
  const Rect frame = view->frame();
  if (!inTable && frame.size.width > 0 && frame.size.height > 0) return;
  if (auto label = std::dynamic_pointer_cast<Label>(view)) {
    if (!label->text().empty()) out.push_back({Kind::Text, label, 0, {}});
    return;
  }
  if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
    out.push_back({Kind::Field, field, 0, {}});
    return;
  }
  if (auto button = std::dynamic_pointer_cast<Button>(view)) {
    out.push_back({Kind::Button, std::static_pointer_cast<View>(button), 0, {}});
    return;
  }
  for (const auto& child : view->subviews()) collectPieces(child, inTable, out);
}

bool samePieces(const std::vector<ScreenBox::Piece>& a, const std::vector<ScreenBox::Piece>& b) {
  auto same = [](const ScreenBox::Piece& x, const ScreenBox::Piece& y) {
    return x.kind == y.kind && x.section == y.section &&
           sameObject(std::weak_ptr<const void>(x.object), std::weak_ptr<const void>(y.object)) &&
           std::equal(x.cells.begin(), x.cells.end(), y.cells.begin(), y.cells.end(),
                      [](const auto& c, const auto& d) { return sameObject(c, d); });
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

}  // namespace

ScreenBox::ScreenBox(PictureCache& pictures, const GtkShell::WidgetOf& widgetOf)
    : pictures_(pictures), widgetOf_(widgetOf) {
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The screen hides the screens below it, also where its page has not drawn yet.
  gtk_style_context_add_class(gtk_widget_get_style_context(box_), "background");
  scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  // Never sideways: the column is as wide as the window, and what it holds wraps within it.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller_), TRUE);
  column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  for (auto margin : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end,
                      &gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom}) {
    margin(column_, 12);
  }
  // The keyboard's focus scrolls the focused widget into view.
  gtk_container_set_focus_vadjustment(
      GTK_CONTAINER(column_), gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_)));
  prompt_ = wrappingLabel("");
  gtk_label_set_xalign(GTK_LABEL(prompt_), 0.5F);
  gtk_label_set_justify(GTK_LABEL(prompt_), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(column_), prompt_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(scroller_), column_);
  gtk_widget_show(column_);
  gtk_box_pack_start(GTK_BOX(box_), scroller_, TRUE, TRUE, 0);
}

ScreenBox::~ScreenBox() {
  // The web view keeps its widget; it leaves before the box goes.
  detachWebView();
}

GtkWidget* ScreenBox::page() const { return webView_ ? widgetOf_(*webView_) : nullptr; }

void ScreenBox::addBar() {
  if (!bar_) bar_ = std::make_unique<ScreenBar>(box_, pictures_);
}

int ScreenBox::barHeight() const { return bar_ ? bar_->height() : 0; }





GtkWidget* ScreenBox::widgetOf(const std::shared_ptr<const void>& object) const {
  const std::weak_ptr<const void> key = object;
  if (auto found = columnWidgets_.find(key); found != columnWidgets_.end()) return found->second;
  return bar_ ? bar_->widgetOf(key) : nullptr;
}

DisplayList ScreenBox::paintedPart(DisplayList list) const {
  if (columnWidgets_.empty()) return list;
  auto inColumn = [&](const std::weak_ptr<View>& view) {
    return columnWidgets_.count(std::weak_ptr<const void>(view)) > 0;
  };
  std::erase_if(list.items, [&](const DisplayList::Item& item) {
    return item.kind == DisplayList::Item::Kind::Text && inColumn(item.view);
  });
  std::erase_if(list.controls,
                [&](const DisplayList::ControlItem& control) { return inColumn(control.view); });
  return list;
}

void ScreenBox::detachWebView() {
  if (!webView_) return;
  if (GtkWidget* widget = widgetOf_(*webView_)) {
    if (gtk_widget_get_parent(widget) == box_) gtk_container_remove(GTK_CONTAINER(box_), widget);
  }
  webView_.reset();
  gtk_box_set_child_packing(GTK_BOX(box_), scroller_, TRUE, TRUE, 0, GTK_PACK_START);
}

void ScreenBox::refresh(ViewController& controller) {
  ViewController* shown = &controller;
  if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
    if (auto top = navigation->topViewController()) shown = top.get();
  }
  if (bar_) bar_->refresh(controller, *shown);
  refreshColumn(*shown);
  // The screen's own web view is its page; the web views of views inside it lie at their frames
  // over the screen's views below them (PaintedLayer).
  std::shared_ptr<WebView> webView;
  if (shown->isViewLoaded() && !shown->view()->webViews().empty()) {
    webView = shown->view()->webViews().front();
  }
  if (webView == webView_) return;
  detachWebView();
  GtkWidget* widget = webView ? widgetOf_(*webView) : nullptr;
  if (widget == nullptr) return;
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
  gtk_box_pack_start(GTK_BOX(box_), widget, TRUE, TRUE, 0);
  // The page fills what the column leaves.
  gtk_box_set_child_packing(GTK_BOX(box_), scroller_, FALSE, TRUE, 0, GTK_PACK_START);
  webView_ = std::move(webView);
}



void ScreenBox::refreshColumn(ViewController& shown) {
  const std::string prompt = displayedText(shown.navigationItem().prompt);
  setLabelText(prompt_, prompt);
  gtk_widget_set_visible(prompt_, prompt.empty() ? FALSE : TRUE);
  std::vector<Piece> pieces;
  if (shown.isViewLoaded()) {
    for (const auto& child : shown.view()->subviews()) collectPieces(child, false, pieces);
  }
  std::vector<Piece> before;
  for (const Shown& s : shown_) before.push_back(s.piece);
  if (!samePieces(pieces, before) || pieces_ == nullptr) buildColumn(std::move(pieces));
  for (Shown& s : shown_) updatePiece(s);
  gtk_widget_set_visible(scroller_, (!shown_.empty() || !prompt.empty()) ? TRUE : FALSE);
}

void ScreenBox::buildColumn(std::vector<Piece> pieces) {
  GtkWidget* top = gtk_widget_get_toplevel(box_);
  GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
  const bool focusWasHere =
      pieces_ != nullptr && focus != nullptr && gtk_widget_is_ancestor(focus, pieces_);
  if (pieces_ != nullptr) gtk_widget_destroy(pieces_);
  shown_.clear();
  columnWidgets_.clear();
  pieces_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(column_), pieces_, FALSE, FALSE, 0);
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
  // Another screen's views start at their top.
  gtk_adjustment_set_value(scroll, 0);
  GtkWidget* firstResponder = nullptr;
  using Kind = Piece::Kind;
  for (Piece& piece : pieces) {
    Shown shown;
    GtkWidget* packed = nullptr;  // what goes into the column (a text area's frame)
    switch (piece.kind) {
      case Kind::Text:
      case Kind::Footer:
        shown.widget = wrappingLabel("");
        break;
      case Kind::Heading:
        shown.widget = wrappingLabel("");
        setBold(shown.widget);
        break;
      case Kind::Field: {
        auto field = std::static_pointer_cast<const TextField>(piece.object);
        auto mutableField = std::const_pointer_cast<TextField>(field);
        if (field->isMultiline()) {
          shown.widget = makeTextArea(mutableField);
          // A long message scrolls inside its area, which is as tall as its text up to a limit.
          packed = gtk_scrolled_window_new(nullptr, nullptr);
          gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(packed), GTK_POLICY_NEVER,
                                         GTK_POLICY_AUTOMATIC);
          gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(packed), GTK_SHADOW_IN);
          gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(packed), kTextAreaHeight);
          gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(packed),
                                                     3 * kTextAreaHeight);
          gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(packed), TRUE);
          gtk_container_add(GTK_CONTAINER(packed), shown.widget);
        } else {
          shown.widget = makeFieldEntry(mutableField);
          // Fields share the window's width, however narrow, rather than ask for their own.
          gtk_entry_set_width_chars(GTK_ENTRY(shown.widget), kFieldChars);
          gtk_widget_set_hexpand(shown.widget, TRUE);
        }
        if (field->isFirstResponder() && firstResponder == nullptr) firstResponder = shown.widget;
        break;
      }
      case Kind::Button: {
        auto view =
            std::const_pointer_cast<View>(std::static_pointer_cast<const View>(piece.object));
        auto button = std::dynamic_pointer_cast<Button>(view);
        shown.widget = gtk_button_new();
        GtkWidget* label = wrappingLabel("");
        gtk_label_set_xalign(GTK_LABEL(label), 0.5F);
        gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        gtk_container_add(GTK_CONTAINER(shown.widget), label);
        g_signal_connect_data(shown.widget, "clicked", G_CALLBACK(&onColumnButtonClicked),
                              new std::weak_ptr<Button>(button),
                              &deleteSignalTarget<std::weak_ptr<Button>>, GConnectFlags(0));
        break;
      }
      case Kind::List: {
        auto table = std::const_pointer_cast<TableView>(
            std::static_pointer_cast<const TableView>(piece.object));
        shown.widget = gtk_list_box_new();
        gtk_list_box_set_selection_mode(GTK_LIST_BOX(shown.widget), GTK_SELECTION_NONE);
        gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(shown.widget), TRUE);
        // The row the keyboard moves to is scrolled into view.
        gtk_list_box_set_adjustment(GTK_LIST_BOX(shown.widget), scroll);
        gtk_style_context_add_class(gtk_widget_get_style_context(shown.widget), "frame");
        g_signal_connect(shown.widget, "row-activated", G_CALLBACK(&onRowActivated), nullptr);
        for (size_t r = 0; r < piece.cells.size(); ++r) {
          GtkWidget* row = gtk_list_box_row_new();
          GtkWidget* label = wrappingLabel("");
          for (auto margin : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end}) {
            margin(label, 12);
          }
          for (auto margin : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom}) {
            margin(label, 8);
          }
          gtk_container_add(GTK_CONTAINER(row), label);
          g_object_set_data_full(G_OBJECT(row), kRowKey,
                                 new RowTarget{table, piece.section, static_cast<int>(r)},
                                 &deleteSourceTarget<RowTarget>);
          gtk_list_box_insert(GTK_LIST_BOX(shown.widget), row, -1);
          shown.rows.push_back(row);
          columnWidgets_[piece.cells[r]] = row;
        }
        break;
      }
    }
    gtk_box_pack_start(GTK_BOX(pieces_), packed != nullptr ? packed : shown.widget, FALSE, FALSE,
                       0);
    // A table's headings and footers stand for no view of their own.
    if (piece.kind != Kind::Heading && piece.kind != Kind::Footer) {
      columnWidgets_[piece.object] = shown.widget;
    }
    shown.piece = std::move(piece);
    shown_.push_back(std::move(shown));
  }
  gtk_widget_show_all(pieces_);
  if (firstResponder != nullptr) {
    gtk_widget_grab_focus(firstResponder);
  } else if (focusWasHere) {
    // The keyboard stays in the screen: on the new views' first control, else the bar's.
    if (!gtk_widget_child_focus(pieces_, GTK_DIR_TAB_FORWARD) && bar_) {
      gtk_widget_child_focus(bar_->widget(), GTK_DIR_TAB_FORWARD);
    }
  }
}

void ScreenBox::updatePiece(Shown& shown) {
  using Kind = Piece::Kind;
  const Piece& piece = shown.piece;
  switch (piece.kind) {
    case Kind::Text:
      setLabelText(shown.widget,
                   displayedText(std::static_pointer_cast<const Label>(piece.object)->text()));
      break;
    case Kind::Heading:
    case Kind::Footer: {
      const auto& sections = std::static_pointer_cast<const TableView>(piece.object)->sections();
      if (static_cast<size_t>(piece.section) >= sections.size()) break;
      const TableView::Section& section = sections[static_cast<size_t>(piece.section)];
      setLabelText(shown.widget,
                   displayedText(piece.kind == Kind::Heading ? section.header : section.footer));
      break;
    }
    case Kind::Field: {
      // What code wrote into the field shows; what the user typed is the field's text already.
      const auto& text = std::static_pointer_cast<const TextField>(piece.object)->text();
      if (GTK_IS_TEXT_VIEW(shown.widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(shown.widget));
        if (bufferText(buffer) != text) gtk_text_buffer_set_text(buffer, text.c_str(), -1);
      } else if (text != gtk_entry_get_text(GTK_ENTRY(shown.widget))) {
        gtk_entry_set_text(GTK_ENTRY(shown.widget), text.c_str());
      }
      break;
    }
    case Kind::Button: {
      auto button = std::dynamic_pointer_cast<const Button>(
          std::static_pointer_cast<const View>(piece.object));
      if (!button) break;
      setLabelText(gtk_bin_get_child(GTK_BIN(shown.widget)), displayedText(button->displayName()));
      gtk_widget_set_sensitive(shown.widget, button->isEnabled() ? TRUE : FALSE);
      break;
    }
    case Kind::List:
      for (size_t r = 0; r < shown.rows.size() && r < piece.cells.size(); ++r) {
        auto cell =
            std::static_pointer_cast<View>(std::const_pointer_cast<void>(piece.cells[r].lock()));
        if (!cell) continue;
        setLabelText(gtk_bin_get_child(GTK_BIN(shown.rows[r])),
                     displayedText(TableView::rowText(cell)));
      }
      break;
  }
}

}  // namespace portico::platform
