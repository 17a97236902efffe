#include "platform/ui/gtk/ScreenBox.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include "base/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/gtk/BarButtons.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/SameObject.h"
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

// A label showing its whole text: it wraps within the width it is given, at word ends where it
// can and inside a long word where it must, and is never cut.
GtkWidget* wrappingLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_NONE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// Sets `label`'s text when it changed: each new text is news to a screen reader.
void setLabelText(GtkWidget* label, const std::string& text) {
  if (text != gtk_label_get_text(GTK_LABEL(label)))
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

void setBold(GtkWidget* label) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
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
  if (placeLater_ != 0) g_source_remove(placeLater_);
  // The web view keeps its widget; it leaves before the box goes.
  detachWebView();
  if (barStyle_ != nullptr) g_object_unref(barStyle_);
}

GtkWidget* ScreenBox::page() const { return webView_ ? widgetOf_(*webView_) : nullptr; }

void ScreenBox::addBar() {
  if (bar_ != nullptr) return;
  bar_ = gtk_header_bar_new();
  // The title wraps rather than being cut short: it is read whole, however narrow the window and
  // however large the text.
  // The title shows in the bar while it fits there whole, on one line between the buttons;
  // otherwise on lines of its own under the bar, wrapped within the window.
  title_ = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(title_), PANGO_ELLIPSIZE_END);
  gtk_style_context_add_class(gtk_widget_get_style_context(title_), "title");
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar_), title_);
  titleLabel_ = wrappingLabel("");
  gtk_label_set_xalign(GTK_LABEL(titleLabel_), 0.5F);
  gtk_label_set_justify(GTK_LABEL(titleLabel_), GTK_JUSTIFY_CENTER);
  setBold(titleLabel_);
  gtk_widget_show(titleLabel_);
  // A title of many lines (a page's, of any length) takes at most a part of the window and
  // scrolls there, so that the screen's own content keeps its room.
  titleLine_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(titleLine_), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(titleLine_), TRUE);
  gtk_container_add(GTK_CONTAINER(titleLine_), titleLabel_);
  gtk_box_pack_start(GTK_BOX(box_), titleLine_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), titleLine_, 0);
  g_signal_connect(bar_, "size-allocate", G_CALLBACK(&ScreenBox::onBarAllocated), this);
  gtk_widget_show(title_);
  gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar_, 0);
  gtk_widget_show(bar_);
}

int ScreenBox::barHeight() const {
  if (bar_ == nullptr || !gtk_widget_get_visible(bar_)) return 0;
  const int allocated = gtk_widget_get_allocated_height(bar_);
  int height = allocated > 1 ? allocated : static_cast<int>(NavigationBar::kHeight);
  if (gtk_widget_get_visible(titleLine_)) {
    height += std::max(0, gtk_widget_get_allocated_height(titleLine_));
  }
  return height;
}

void ScreenBox::onBarAllocated(GtkWidget*, void*, void* data) noexcept {
  auto* self = static_cast<ScreenBox*>(data);
  // Placed again after this layout pass: moving the title now would lay the bar out inside its
  // own layout.
  if (self->placeLater_ == 0) {
    self->placeLater_ = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer box) noexcept -> gboolean {
          auto* screen = static_cast<ScreenBox*>(box);
          screen->placeLater_ = 0;
          screen->placeTitle();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }
}

// The title goes in the bar when its whole text fits on one line in the middle of the bar, where
// the bar centres it between its buttons; under the bar otherwise.
void ScreenBox::placeTitle() {
  if (bar_ == nullptr) return;
  int side = 0;
  for (GtkWidget* button : barButtons_)
    side = std::max(side, gtk_widget_get_allocated_width(button));
  // The bar's padding and the spacing beside its title.
  constexpr int kBarMargins = 36;
  const int room = gtk_widget_get_allocated_width(bar_) - 2 * side - kBarMargins;
  PangoLayout* layout = gtk_widget_create_pango_layout(title_, titleText_.c_str());
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  const bool inBar = room > 0 && width <= room;
  setLabelText(title_, inBar ? titleText_ : std::string());
  setLabelText(titleLabel_, inBar ? std::string() : titleText_);
  // As tall as the title's lines, up to a quarter of the window (never less than a line), even
  // beside a page that would take all the room.
  PangoLayout* line = gtk_widget_create_pango_layout(titleLabel_, "X");
  int lineHeight = 0;
  pango_layout_get_pixel_size(line, nullptr, &lineHeight);
  g_object_unref(line);
  const int most =
      std::max(lineHeight, gtk_widget_get_allocated_height(gtk_widget_get_toplevel(box_)) / 4);
  int natural = 0;
  gtk_widget_get_preferred_height_for_width(titleLabel_, gtk_widget_get_allocated_width(box_),
                                            nullptr, &natural);
  const int least = std::min(natural, most);
  GtkScrolledWindow* lines = GTK_SCROLLED_WINDOW(titleLine_);
  if (gtk_scrolled_window_get_max_content_height(lines) != most ||
      gtk_scrolled_window_get_min_content_height(lines) != least) {
    // The least is never above the most, also between the two settings.
    gtk_scrolled_window_set_min_content_height(lines, -1);
    gtk_scrolled_window_set_max_content_height(lines, most);
    gtk_scrolled_window_set_min_content_height(lines, least);
  }
  gtk_widget_set_visible(title_, inBar ? TRUE : FALSE);
  gtk_widget_set_visible(titleLine_, !inBar && !titleText_.empty() && gtk_widget_get_visible(bar_));
}

GtkWidget* ScreenBox::widgetOf(const std::shared_ptr<const void>& object) const {
  const std::weak_ptr<const void> key = object;
  if (auto found = columnWidgets_.find(key); found != columnWidgets_.end()) return found->second;
  if (auto found = barWidgets_.find(key); found != barWidgets_.end()) return found->second;
  return nullptr;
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
  if (bar_ != nullptr) refreshBar(controller, *shown);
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

void ScreenBox::refreshBar(ViewController& controller, ViewController& shown) {
  auto* navigation = dynamic_cast<NavigationController*>(&controller);
  if (navigation != nullptr) {
    gtk_widget_set_visible(bar_, navigation->isNavigationBarHidden() ? FALSE : TRUE);
    setBarStyle(navigation->navigationBar());
  }
  // Texts from pages are plain text, never markup.
  titleText_ = displayedText(shown.navigationItem().title.value_or(shown.title()));
  placeTitle();
  const NavigationItem& item = shown.navigationItem();
  std::shared_ptr<BarButtonItem> left = item.leftBarButtonItem;
  if (!left && navigation != nullptr) left = navigation->backBarButtonItem();
  const std::shared_ptr<BarButtonItem>& right = item.rightBarButtonItem;
  // The buttons are made anew only when what they show changed, so that a redraw neither
  // replaces a button under the pointer nor tells a screen reader of a new one.
  std::string look;
  std::vector<std::weak_ptr<const void>> items;
  for (const auto& shownItem : {left, right}) {
    items.push_back(shownItem);
    look += "|";
    if (!shownItem) continue;
    look += shownItem->displayName() + '\n' + shownItem->imagePath().value_or("") + '\n' +
            shownItem->highlightedImagePath().value_or("") + '\n' +
            std::to_string(shownItem->width()) + 'x' + std::to_string(shownItem->height());
    if (const std::optional<Color>& tint = shownItem->tintColor()) look += cssColor(*tint);
  }
  const bool sameItems = std::equal(items.begin(), items.end(), barItems_.begin(), barItems_.end(),
                                    [](const auto& a, const auto& b) { return sameObject(a, b); });
  if (sameItems && look == barLook_ && !barButtons_.empty() == (left || right)) return;
  for (GtkWidget* button : barButtons_) gtk_widget_destroy(button);
  barButtons_.clear();
  barWidgets_.clear();
  barItems_ = std::move(items);
  barLook_ = std::move(look);
  if (left) {
    GtkWidget* button = makeBarButton(left, pictures_);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(bar_), button);
    barButtons_.push_back(button);
    barWidgets_[left] = button;
  }
  if (right) {
    GtkWidget* button = makeBarButton(right, pictures_);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar_), button);
    barButtons_.push_back(button);
    barWidgets_[right] = button;
  }
}

// The bar's background image, stretched over the bar, and its title's colour, through a style
// provider of its own.
void ScreenBox::setBarStyle(const NavigationBar& bar) {
  const std::optional<std::string>& path = bar.backgroundImagePath;
  if (path == barImage_ && bar.titleTextColor == barTitleColor_) return;
  barImage_ = path;
  barTitleColor_ = bar.titleTextColor;
  GtkStyleContext* style = gtk_widget_get_style_context(bar_);
  if (barStyle_ != nullptr) {
    gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(barStyle_));
    gtk_style_context_remove_provider(gtk_widget_get_style_context(title_),
                                      GTK_STYLE_PROVIDER(barStyle_));
    g_object_unref(barStyle_);
    barStyle_ = nullptr;
  }
  std::string css;
  if (path && std::filesystem::is_regular_file(*path)) {
    // A file URI is escaped: it holds no quote or backslash that could end the CSS string.
    if (gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr)) {
      css += std::string("headerbar { background-image: url(\"") + uri +
             "\"); background-size: 100% 100%; }";
      g_free(uri);
    }
  }
  if (const std::optional<Color>& c = bar.titleTextColor) {
    // The title (a label of the bar's) takes the bar's title colour.
    css += " headerbar, label { color: " + cssColor(*c) + "; }";
  }
  if (css.empty()) return;
  barStyle_ = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(barStyle_, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(barStyle_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_provider(gtk_widget_get_style_context(title_),
                                   GTK_STYLE_PROVIDER(barStyle_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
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
    if (!gtk_widget_child_focus(pieces_, GTK_DIR_TAB_FORWARD) && bar_ != nullptr) {
      gtk_widget_child_focus(bar_, GTK_DIR_TAB_FORWARD);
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
