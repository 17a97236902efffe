#include "platform/ui/gtk/ScreenBox.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <vector>

#include "platform/ui/DisplayedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/gtk/BarButtons.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/SignalTargets.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

// True for a field the display list shows at its frame: one with a size, not inside a table.
bool shownAtItsFrame(const View& field) {
  if (field.frame().size.width <= 0 || field.frame().size.height <= 0) return false;
  for (auto parent = field.superview(); parent; parent = parent->superview()) {
    if (std::dynamic_pointer_cast<TableView>(parent)) return false;
  }
  return true;
}

struct RowTarget {
  std::weak_ptr<TableView> table;
  int section;
  int row;
};

void collectTables(const std::shared_ptr<View>& view,
                   std::vector<std::shared_ptr<TableView>>& out) {
  if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->selectsRows()) {
    out.push_back(table);
    return;
  }
  for (const auto& child : view->subviews()) collectTables(child, out);
}

void onRowClicked(GtkButton*, gpointer data) noexcept {
  auto* target = static_cast<RowTarget*>(data);
  if (auto table = target->table.lock()) table->selectRow(target->section, target->row);
}

}  // namespace

ScreenBox::ScreenBox(PictureCache& pictures, const GtkShell::WidgetOf& widgetOf)
    : pictures_(pictures), widgetOf_(widgetOf) {
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The screen hides the screens below it, also where its page has not drawn yet.
  gtk_style_context_add_class(gtk_widget_get_style_context(box_), "background");
}

ScreenBox::~ScreenBox() {
  // The web view keeps its widget; it leaves before the box goes.
  detachWebView();
  if (barStyle_ != nullptr) g_object_unref(barStyle_);
}

GtkWidget* ScreenBox::page() const { return webView_ ? widgetOf_(*webView_) : nullptr; }

void ScreenBox::addBar() {
  if (bar_ != nullptr) return;
  bar_ = gtk_header_bar_new();
  gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar_, 0);
  gtk_widget_show(bar_);
}

int ScreenBox::barHeight() const {
  if (bar_ == nullptr || !gtk_widget_get_visible(bar_)) return 0;
  const int allocated = gtk_widget_get_allocated_height(bar_);
  return allocated > 1 ? allocated : static_cast<int>(NavigationBar::kHeight);
}

void ScreenBox::detachWebView() {
  if (!webView_) return;
  if (GtkWidget* widget = widgetOf_(*webView_)) {
    if (gtk_widget_get_parent(widget) == box_) gtk_container_remove(GTK_CONTAINER(box_), widget);
  }
  webView_.reset();
}

void ScreenBox::refresh(ViewController& controller) {
  ViewController* shown = &controller;
  if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
    if (auto top = navigation->topViewController()) shown = top.get();
  }
  if (bar_ != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar_));
    for (GList* it = children; it != nullptr; it = it->next)
      gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(children);
    // Texts from pages are plain text, never markup.
    gtk_header_bar_set_title(
        GTK_HEADER_BAR(bar_),
        displayedText(shown->navigationItem().title.value_or(shown->title())).c_str());
    if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
      gtk_widget_set_visible(bar_, navigation->isNavigationBarHidden() ? FALSE : TRUE);
      setBarStyle(navigation->navigationBar());
    }
    const NavigationItem& item = shown->navigationItem();
    if (item.leftBarButtonItem) {
      gtk_header_bar_pack_start(GTK_HEADER_BAR(bar_),
                                makeBarButton(item.leftBarButtonItem, pictures_));
    }
    if (item.rightBarButtonItem) {
      gtk_header_bar_pack_end(GTK_HEADER_BAR(bar_),
                              makeBarButton(item.rightBarButtonItem, pictures_));
    }
  }
  if (shown->isViewLoaded()) {
    refreshForm(*shown);
    refreshRows(*shown);
  }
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
  webView_ = std::move(webView);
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
    // The title inherits the bar's text colour.
    css += " headerbar { color: " + cssColor(*c) + "; }";
  }
  if (css.empty()) return;
  barStyle_ = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(barStyle_, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(barStyle_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

void ScreenBox::refreshForm(ViewController& shown) {
  if (!formBuilt_) {
    std::vector<std::shared_ptr<TextField>> fields = UIDriver::textFields(shown.view());
    // A field with a place of its own in the screen's views is an entry at that place.
    std::erase_if(fields, [](const auto& field) { return shownAtItsFrame(*field); });
    if (fields.empty()) return;
    formBuilt_ = true;
    prompt_ = gtk_label_new("");
    gtk_box_pack_start(GTK_BOX(box_), prompt_, FALSE, FALSE, 6);
    gtk_widget_show(prompt_);
    for (const auto& field : fields) {
      GtkWidget* entry = makeFieldEntry(field);
      gtk_box_pack_start(GTK_BOX(box_), entry, FALSE, FALSE, 4);
      gtk_widget_show(entry);
      if (field->isFirstResponder()) gtk_widget_grab_focus(entry);
    }
  }
  if (prompt_) {
    gtk_label_set_text(GTK_LABEL(prompt_), displayedText(shown.navigationItem().prompt).c_str());
  }
}

void ScreenBox::refreshRows(ViewController& shown) {
  if (rowsBuilt_) return;
  std::vector<std::shared_ptr<TableView>> tables;
  collectTables(shown.view(), tables);
  if (tables.empty()) return;
  rowsBuilt_ = true;
  for (const auto& table : tables) {
    const auto& sections = table->sections();
    for (size_t s = 0; s < sections.size(); ++s) {
      for (size_t r = 0; r < sections[s].cells.size(); ++r) {
        const auto& cell = sections[s].cells[r];
        auto label = cell ? std::dynamic_pointer_cast<Label>(cell) : nullptr;
        GtkWidget* button = gtk_button_new_with_label(label ? label->text().c_str() : "");
        gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
        auto* target = new RowTarget{table, static_cast<int>(s), static_cast<int>(r)};
        g_signal_connect_data(button, "clicked", G_CALLBACK(&onRowClicked), target,
                              &deleteSignalTarget<RowTarget>, GConnectFlags(0));
        gtk_box_pack_start(GTK_BOX(box_), button, FALSE, FALSE, 0);
        gtk_widget_show(button);
      }
    }
  }
}

}  // namespace portico::platform
