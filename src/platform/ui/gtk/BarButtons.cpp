#include "platform/ui/gtk/BarButtons.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/PictureCache.h"
#include "platform/ui/gtk/SignalTargets.h"

namespace portico::platform {
namespace {

// The data key under which a bar button keeps its item, for syncBarButtons().
constexpr const char* kBarItemKey = "portico-bar-item";

// A click (or a key standing for one) is carried out on the next loop turn (pressControlLater).
void onBarButtonClicked(GtkButton*, gpointer data) noexcept {
  pressControlLater(*static_cast<std::weak_ptr<BarButtonItem>*>(data));
}

void onViewButtonClicked(GtkButton*, gpointer data) noexcept {
  pressControlLater(*static_cast<std::weak_ptr<Button>*>(data));
}

// The two images of a bar button and the image widget showing one of them; the images are
// owned (references of their own).
struct BarImages {
  GdkPixbuf* normal;
  GdkPixbuf* held;
  GtkWidget* image;  // owned by the button
  ~BarImages() {
    g_object_unref(normal);
    g_object_unref(held);
  }
};

void onBarButtonState(GtkWidget* button, GtkStateFlags, gpointer data) noexcept {
  auto* images = static_cast<BarImages*>(data);
  bool down = (gtk_widget_get_state_flags(button) & GTK_STATE_FLAG_ACTIVE) != 0;
  gtk_image_set_from_pixbuf(GTK_IMAGE(images->image), down ? images->held : images->normal);
}

// The image file at `path` at the size `item` shows it (a new reference): at the item's size when
// it has one, else at its own size brought down to fit the bar. Null when it cannot be read.
GdkPixbuf* sizedBarImage(const BarButtonItem& item, const std::string& path,
                         PictureCache& pictures) {
  GdkPixbuf* file = pictures.fileAt(path);
  if (file == nullptr) return nullptr;
  const double fileWidth = gdk_pixbuf_get_width(file);
  const double fileHeight = gdk_pixbuf_get_height(file);
  double width = item.width() > 0 ? item.width() : fileWidth;
  double height = item.height() > 0 ? item.height() : fileHeight;
  const double most = NavigationBar::kHeight - 12;
  if (item.height() <= 0 && height > most) {
    width = item.width() > 0 ? width : width * most / height;
    height = most;
  }
  const int w = std::max(1, static_cast<int>(width));
  const int h = std::max(1, static_cast<int>(height));
  if (w == static_cast<int>(fileWidth) && h == static_cast<int>(fileHeight)) {
    return GDK_PIXBUF(g_object_ref(file));
  }
  return gdk_pixbuf_scale_simple(file, w, h, GDK_INTERP_BILINEAR);
}

// The image file at `path` as `item` shows it (a new reference): sized (sizedBarImage), and
// mirrored where it points along the reading direction and text runs right to left.
GdkPixbuf* barImage(const BarButtonItem& item, const std::string& path, PictureCache& pictures) {
  GdkPixbuf* sized = sizedBarImage(item, path, pictures);
  if (sized == nullptr || !item.flipsForRightToLeftLayoutDirection() ||
      gtk_widget_get_default_direction() != GTK_TEXT_DIR_RTL) {
    return sized;
  }
  GdkPixbuf* mirrored = gdk_pixbuf_flip(sized, TRUE);
  g_object_unref(sized);
  return mirrored;
}

// Gives `widget` a style of its own (the widget's style context keeps the provider).
void styleWidget(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

}  // namespace

GtkWidget* makeBarButton(const std::shared_ptr<BarButtonItem>& item, PictureCache& pictures) {
  GtkWidget* button = nullptr;
  GdkPixbuf* normal = item->imagePath() ? barImage(*item, *item->imagePath(), pictures) : nullptr;
  if (normal != nullptr) {
    button = gtk_button_new();
    GtkWidget* image = gtk_image_new_from_pixbuf(normal);
    gtk_button_set_image(GTK_BUTTON(button), image);
    gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    // The image stands for the title: users and tools still find the button by its name.
    const std::string name = displayedText(item->displayName());
    gtk_widget_set_tooltip_text(button, name.c_str());
    atk_object_set_name(gtk_widget_get_accessible(button), name.c_str());
    GdkPixbuf* held = item->highlightedImagePath()
                          ? barImage(*item, *item->highlightedImagePath(), pictures)
                          : nullptr;
    if (held != nullptr) {
      g_signal_connect_data(button, "state-flags-changed", G_CALLBACK(&onBarButtonState),
                            new BarImages{normal, held, image}, &deleteSignalTarget<BarImages>,
                            GConnectFlags(0));
    } else {
      g_object_unref(normal);
    }
  } else {
    button = gtk_button_new_with_label(displayedText(item->displayName()).c_str());
    if (const std::optional<Color>& tint = item->tintColor()) {
      styleWidget(button, "button { color: " + cssColor(*tint) + "; }");
    }
  }
  if (item->width() > 0 || item->height() > 0) {
    gtk_widget_set_size_request(button, item->width() > 0 ? static_cast<int>(item->width()) : -1,
                                item->height() > 0 ? static_cast<int>(item->height()) : -1);
  }
  gtk_widget_set_sensitive(button, item->isEnabled() ? TRUE : FALSE);
  g_object_set_data_full(G_OBJECT(button), kBarItemKey, new std::weak_ptr<BarButtonItem>(item),
                         &deleteSourceTarget<std::weak_ptr<BarButtonItem>>);
  g_signal_connect_data(button, "clicked", G_CALLBACK(&onBarButtonClicked),
                        new std::weak_ptr<BarButtonItem>(item),
                        &deleteSignalTarget<std::weak_ptr<BarButtonItem>>, GConnectFlags(0));
  gtk_widget_show(button);
  return button;
}

void syncBarButtons(GtkWidget* bar) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* it = children; it != nullptr; it = it->next) {
    auto* item = static_cast<std::weak_ptr<BarButtonItem>*>(
        g_object_get_data(G_OBJECT(it->data), kBarItemKey));
    if (item == nullptr) continue;
    if (auto shown = item->lock()) {
      gtk_widget_set_sensitive(GTK_WIDGET(it->data), shown->isEnabled() ? TRUE : FALSE);
    }
  }
  g_list_free(children);
}

GtkWidget* makeViewButton(const std::shared_ptr<View>& view) {
  auto button = std::dynamic_pointer_cast<Button>(view);
  if (!button) return nullptr;
  GtkWidget* widget = gtk_button_new_with_label(displayedText(button->displayName()).c_str());
  gtk_widget_set_sensitive(widget, button->isEnabled() ? TRUE : FALSE);
  g_signal_connect_data(widget, "clicked", G_CALLBACK(&onViewButtonClicked),
                        new std::weak_ptr<Button>(button),
                        &deleteSignalTarget<std::weak_ptr<Button>>, GConnectFlags(0));
  gtk_widget_show(widget);
  return widget;
}

std::string cssColor(const Color& c) {
  auto channel = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  const int alpha = static_cast<int>(std::clamp(c.alpha, 0.0, 1.0) * 1000 + 0.5);
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%d, %d, %d, %d.%03d)", channel(c.red), channel(c.green),
                channel(c.blue), alpha / 1000, alpha % 1000);
  return text;
}

}  // namespace portico::platform
