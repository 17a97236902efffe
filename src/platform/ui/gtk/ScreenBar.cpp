#include "platform/ui/gtk/ScreenBar.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/gtk/BarButtons.h"
#include "platform/ui/gtk/SameObject.h"
#include "platform/ui/gtk/ScreenLabels.h"

namespace portico::platform {

ScreenBar::ScreenBar(GtkWidget* box, PictureCache& pictures) : pictures_(pictures), box_(box) {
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
  g_signal_connect(bar_, "size-allocate", G_CALLBACK(&ScreenBar::onAllocated), this);
  gtk_widget_show(title_);
  gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar_, 0);
  gtk_widget_show(bar_);
}

ScreenBar::~ScreenBar() {
  if (placeLater_ != 0) g_source_remove(placeLater_);
  // The bar's widgets stay in the box until its holder destroys it: they call on this no more.
  g_signal_handlers_disconnect_by_data(bar_, this);
  if (style_ != nullptr) g_object_unref(style_);
}

int ScreenBar::height() const {
  if (!gtk_widget_get_visible(bar_)) return 0;
  const int allocated = gtk_widget_get_allocated_height(bar_);
  int height = allocated > 1 ? allocated : static_cast<int>(NavigationBar::kHeight);
  if (gtk_widget_get_visible(titleLine_)) {
    height += std::max(0, gtk_widget_get_allocated_height(titleLine_));
  }
  return height;
}

void ScreenBar::onAllocated(GtkWidget*, void*, void* data) noexcept {
  auto* self = static_cast<ScreenBar*>(data);
  // Placed again after this layout pass: moving the title now would lay the bar out inside its
  // own layout.
  if (self->placeLater_ == 0) {
    self->placeLater_ = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer box) noexcept -> gboolean {
          auto* screen = static_cast<ScreenBar*>(box);
          screen->placeLater_ = 0;
          screen->placeTitle();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }
}

// The title goes in the bar when its whole text fits on one line in the middle of the bar, where
// the bar centres it between its buttons; under the bar otherwise.
void ScreenBar::placeTitle() {
  int side = 0;
  for (GtkWidget* button : buttons_)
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

void ScreenBar::refresh(ViewController& controller, ViewController& shown) {
  auto* navigation = dynamic_cast<NavigationController*>(&controller);
  if (navigation != nullptr) {
    gtk_widget_set_visible(bar_, navigation->isNavigationBarHidden() ? FALSE : TRUE);
    setStyle(navigation->navigationBar());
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
  const bool sameItems = std::equal(items.begin(), items.end(), items_.begin(), items_.end(),
                                    [](const auto& a, const auto& b) { return sameObject(a, b); });
  if (sameItems && look == look_ && !buttons_.empty() == (left || right)) return;
  for (GtkWidget* button : buttons_) gtk_widget_destroy(button);
  buttons_.clear();
  widgets_.clear();
  items_ = std::move(items);
  look_ = std::move(look);
  if (left) {
    GtkWidget* button = makeBarButton(left, pictures_);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(bar_), button);
    buttons_.push_back(button);
    widgets_[left] = button;
  }
  if (right) {
    GtkWidget* button = makeBarButton(right, pictures_);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar_), button);
    buttons_.push_back(button);
    widgets_[right] = button;
  }
}

// The bar's background image, stretched over the bar, and its title's colour, through a style
// provider of its own.
void ScreenBar::setStyle(const NavigationBar& bar) {
  const std::optional<std::string>& path = bar.backgroundImagePath;
  if (path == image_ && bar.titleTextColor == titleColor_) return;
  image_ = path;
  titleColor_ = bar.titleTextColor;
  GtkStyleContext* style = gtk_widget_get_style_context(bar_);
  if (style_ != nullptr) {
    gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(style_));
    gtk_style_context_remove_provider(gtk_widget_get_style_context(title_),
                                      GTK_STYLE_PROVIDER(style_));
    g_object_unref(style_);
    style_ = nullptr;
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
  style_ = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(style_, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(style_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_provider(gtk_widget_get_style_context(title_),
                                   GTK_STYLE_PROVIDER(style_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

GtkWidget* ScreenBar::widgetOf(const std::weak_ptr<const void>& item) const {
  auto found = widgets_.find(item);
  return found != widgets_.end() ? found->second : nullptr;
}

}  // namespace portico::platform
