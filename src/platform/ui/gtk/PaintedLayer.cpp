#include "platform/ui/gtk/PaintedLayer.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/gtk/BarButtons.h"
#include "platform/ui/gtk/DisplayListPainter.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/PictureCache.h"
#include "platform/ui/gtk/SameObject.h"

namespace portico::platform {
namespace {

std::string describe(const Rect& r) {
  return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + "," +
         std::to_string(r.size.width) + "," + std::to_string(r.size.height);
}

}  // namespace

PaintedLayer::PaintedLayer(GtkWidget* holder, PictureCache& pictures) : pictures_(pictures) {
  area_ = gtk_drawing_area_new();
  // Drawn into the overlay's pass-through window: a window of its own would take every click.
  gtk_widget_set_has_window(area_, FALSE);
  g_signal_connect(area_, "draw", G_CALLBACK(&PaintedLayer::onDraw), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(holder), area_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder), area_, TRUE);
  widgets_ = gtk_fixed_new();
  controls_ = std::make_unique<NativeControls>(
      widgets_, [this](const std::string& path) { return pictures_.fileAt(path); });
  gtk_overlay_add_overlay(GTK_OVERLAY(holder), widgets_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder), widgets_, TRUE);
  gtk_widget_show(area_);
  gtk_widget_show(widgets_);
}

PaintedLayer::~PaintedLayer() = default;

GtkWidget* PaintedLayer::widgetOf(const std::shared_ptr<const void>& view) const {
  return controls_->widgetOf(view);
}

void PaintedLayer::show(DisplayList list) {
  list_ = std::move(list);
  const bool nativesChanged = refreshNatives();
  const bool controlsChanged = controls_->show(list_);
  // Tab reaches the controls in view order, then the toolbars. The chain is set again only when
  // its widgets changed: setting it ties GTK to every widget in it.
  if (nativesChanged || controlsChanged) {
    GList* chain = nullptr;
    for (auto it = natives_.rbegin(); it != natives_.rend(); ++it) {
      chain = g_list_prepend(chain, *it);
    }
    const std::vector<GtkWidget*>& controls = controls_->focusOrder();
    for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
      chain = g_list_prepend(chain, *it);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_focus_chain(GTK_CONTAINER(widgets_), chain);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_list_free(chain);
  }
  gtk_widget_queue_draw(area_);
}

int PaintedLayer::onDraw(GtkWidget*, cairo_t* cr, void* data) noexcept {
  auto* layer = static_cast<PaintedLayer*>(data);
  paintDisplayList(cr, layer->list_, layer->pictures_);
  return FALSE;
}

// Spinners and toolbars as GTK widgets at their places; true when they were made anew.
bool PaintedLayer::refreshNatives() {
  // Made anew only when what they show changed, so that a button is not replaced under a
  // pointer pressing it.
  std::string key;
  std::vector<std::weak_ptr<const void>> objects;  // the toolbars and their items, by identity
  for (const auto& spinner : list_.spinners) {
    key += "s" + describe(spinner.rect) + std::to_string(spinner.style) +
           (spinner.animating ? "a" : "") + ";";
  }
  for (const auto& bar : list_.toolbars) {
    auto toolbar = bar.toolbar.lock();
    key += "t" + describe(bar.rect);
    objects.push_back(toolbar);
    if (toolbar) {
      for (const auto& item : toolbar->items()) {
        key += ",";
        objects.push_back(item);
        if (item) key += item->displayName() + (item->isEnabled() ? "+" : "-");
      }
    }
    key += ";";
  }
  const bool sameObjects =
      std::equal(objects.begin(), objects.end(), nativesObjects_.begin(), nativesObjects_.end(),
                 [](const auto& a, const auto& b) { return sameObject(a, b); });
  if (key == nativesKey_ && sameObjects) return false;
  nativesKey_ = key;
  nativesObjects_ = std::move(objects);
  for (GtkWidget* widget : natives_) gtk_widget_destroy(widget);
  natives_.clear();
  for (const auto& spinner : list_.spinners) {
    GtkWidget* widget = gtk_spinner_new();
    gtk_widget_set_size_request(widget, static_cast<int>(spinner.rect.size.width),
                                static_cast<int>(spinner.rect.size.height));
    gtk_widget_set_name(widget, spinner.style == 2 ? "spinner-gray" : "spinner-white");
    if (spinner.animating) gtk_spinner_start(GTK_SPINNER(widget));
    gtk_fixed_put(GTK_FIXED(widgets_), widget, static_cast<int>(spinner.rect.origin.x),
                  static_cast<int>(spinner.rect.origin.y));
    gtk_widget_show(widget);
    natives_.push_back(widget);
  }
  for (const auto& bar : list_.toolbars) {
    auto toolbar = bar.toolbar.lock();
    if (!toolbar) continue;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "toolbar");
    gtk_widget_set_size_request(box, static_cast<int>(bar.rect.size.width),
                                static_cast<int>(bar.rect.size.height));
    for (const auto& item : toolbar->items()) {
      if (!item) continue;
      if (item->isSpace()) {
        GtkWidget* space = gtk_label_new("");
        gtk_box_pack_start(GTK_BOX(box), space,
                           item->systemItem() == BarButtonSystemItem::FlexibleSpace, TRUE, 0);
        gtk_widget_show(space);
        continue;
      }
      GtkWidget* button =
          item->customView() ? makeViewButton(item->customView()) : makeBarButton(item, pictures_);
      if (button == nullptr) continue;
      if (item->customView() && item->width() > 0) {
        gtk_widget_set_size_request(button, static_cast<int>(item->width()), -1);
      }
      gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    }
    gtk_fixed_put(GTK_FIXED(widgets_), box, static_cast<int>(bar.rect.origin.x),
                  static_cast<int>(bar.rect.origin.y));
    gtk_widget_show(box);
    natives_.push_back(box);
  }
  return true;
}

}  // namespace portico::platform
