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
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

std::string describe(const Rect& r) {
  return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + "," +
         std::to_string(r.size.width) + "," + std::to_string(r.size.height);
}

}  // namespace

PaintedLayer::Placed::~Placed() {
  // The web view keeps its widget: it leaves the layer before the layer's widgets go (unless the
  // web view has gone, and its widget with it, or another holder took it meanwhile).
  if (!webView.expired()) {
    g_signal_handlers_disconnect_by_data(widget, owner);
    if (gtk_widget_get_parent(widget) == fixed) gtk_container_remove(GTK_CONTAINER(fixed), widget);
  }
  gtk_widget_destroy(area);
  gtk_widget_destroy(fixed);
}

PaintedLayer::PaintedLayer(GtkWidget* holder, PictureCache& pictures,
                           const GtkShell::WidgetOf& widgetOf)
    : pictures_(pictures), widgetOf_(widgetOf), holder_(holder) {
  area_ = newArea(this, false);
  widgets_ = gtk_fixed_new();
  controls_ = std::make_unique<NativeControls>(
      widgets_, [this](const std::string& path) { return pictures_.fileAt(path); });
  gtk_overlay_add_overlay(GTK_OVERLAY(holder), widgets_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder), widgets_, TRUE);
  gtk_widget_show(area_);
  gtk_widget_show(widgets_);
}

PaintedLayer::~PaintedLayer() = default;

GtkWidget* PaintedLayer::widgetOf(const std::shared_ptr<const void>& object) const {
  if (GtkWidget* control = controls_->widgetOf(object)) return control;
  auto found = nativeOf_.find(std::weak_ptr<const void>(object));
  return found != nativeOf_.end() ? found->second : nullptr;
}

// A drawing area in the holder's pass-through layers, on top of them for now.
GtkWidget* PaintedLayer::newArea(void* data, bool over) {
  GtkWidget* area = gtk_drawing_area_new();
  // Drawn into the overlay's pass-through window: a window of its own would take every click.
  gtk_widget_set_has_window(area, FALSE);
  g_signal_connect(area, "draw",
                   over ? G_CALLBACK(&PaintedLayer::onDrawOver) : G_CALLBACK(&PaintedLayer::onDraw),
                   data);
  gtk_overlay_add_overlay(GTK_OVERLAY(holder_), area);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder_), area, TRUE);
  gtk_widget_show(area);
  return area;
}

void PaintedLayer::show(DisplayList list) {
  list_ = std::move(list);
  placeWebViews();
  const bool nativesChanged = refreshNatives();
  const bool controlsChanged = controls_->show(list_);
  // Tab reaches the controls in view order, then the toolbars, then the texts that scroll. The
  // chain is set again only when its widgets changed: setting it ties GTK to every widget in it.
  if (nativesChanged || controlsChanged) {
    GList* chain = nullptr;
    const std::vector<GtkWidget*>& texts = controls_->scrolledTexts();
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) chain = g_list_prepend(chain, *it);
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
  coverNatives();
  gtk_widget_queue_draw(area_);
  for (const auto& placed : placed_) gtk_widget_queue_draw(placed->area);
}

namespace {

bool overlap(const Rect& a, const Rect& b) {
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

}  // namespace

// A native widget lies over the whole layer: one that a web view shown above it in the tree covers
// even in part is hidden, as that web view hides what lies beneath it (a screen's bar under a page
// laid over the screen). It shows again when the web view hides or goes.
void PaintedLayer::coverNatives() {
  for (size_t i = 0; i < natives_.size(); ++i) {
    const auto& [rect, webViewsBelow] = nativePlaces_[i];
    bool covered = false;
    for (size_t j = webViewsBelow; j < list_.webViews.size() && !covered; ++j) {
      const DisplayList::PlacedWebView& above = list_.webViews[j];
      std::shared_ptr<WebView> webView = above.webView.lock();
      GtkWidget* widget = webView ? widgetOf_(*webView) : nullptr;
      covered = widget != nullptr && gtk_widget_get_visible(widget) && overlap(rect, above.rect);
    }
    gtk_widget_set_visible(natives_[i], covered ? FALSE : TRUE);
  }
}

void PaintedLayer::onWebViewVisibility(GObject*, GParamSpec*, void* data) noexcept {
  static_cast<PaintedLayer*>(data)->coverNatives();
}

int PaintedLayer::onDraw(GtkWidget*, cairo_t* cr, void* data) noexcept {
  auto* layer = static_cast<PaintedLayer*>(data);
  paintDisplayList(cr, layer->list_, layer->pictures_, 0, layer->belowFirstPlaced_);
  return FALSE;
}

int PaintedLayer::onDrawOver(GtkWidget*, cairo_t* cr, void* data) noexcept {
  auto* placed = static_cast<Placed*>(data);
  paintDisplayList(cr, placed->owner->list_, placed->owner->pictures_, placed->from, placed->to);
  return FALSE;
}

// The tree's web views at their frames, each between the areas painting what lies beneath and
// over it. The layers are made anew only when the web views shown, or their order, changed:
// moving a web view's widget takes its page off the screen for a moment.
void PaintedLayer::placeWebViews() {
  std::vector<std::pair<std::shared_ptr<WebView>, const DisplayList::PlacedWebView*>> wanted;
  for (const auto& entry : list_.webViews) {
    std::shared_ptr<WebView> webView = entry.webView.lock();
    GtkWidget* widget = webView ? widgetOf_(*webView) : nullptr;
    // A web view of no size shows nothing (a page loaded out of sight).
    if (widget == nullptr || entry.rect.size.width <= 0 || entry.rect.size.height <= 0) {
      continue;
    }
    wanted.emplace_back(std::move(webView), &entry);
  }
  const bool same = std::equal(
      wanted.begin(), wanted.end(), placed_.begin(), placed_.end(),
      [](const auto& w, const auto& p) { return sameObject(p->webView, std::weak_ptr(w.first)); });
  if (!same) {
    placed_.clear();
    for (const auto& [webView, entry] : wanted) {
      auto placed = std::make_unique<Placed>();
      placed->owner = this;
      placed->webView = webView;
      placed->widget = widgetOf_(*webView);
      placed->fixed = gtk_fixed_new();
      gtk_overlay_add_overlay(GTK_OVERLAY(holder_), placed->fixed);
      // Only the web view takes input; around it, clicks reach what lies beneath.
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder_), placed->fixed, TRUE);
      if (GtkWidget* parent = gtk_widget_get_parent(placed->widget)) {
        gtk_container_remove(GTK_CONTAINER(parent), placed->widget);
      }
      gtk_fixed_put(GTK_FIXED(placed->fixed), placed->widget, 0, 0);
      // A web view shown or hidden by its own flag covers the native widgets beneath it, or not.
      g_signal_connect(placed->widget, "notify::visible",
                       G_CALLBACK(&PaintedLayer::onWebViewVisibility), this);
      gtk_widget_show(placed->fixed);
      placed->area = newArea(placed.get(), true);
      placed_.push_back(std::move(placed));
    }
    // The native widgets stay on top.
    gtk_overlay_reorder_overlay(GTK_OVERLAY(holder_), widgets_, -1);
  }
  belowFirstPlaced_ = wanted.empty() ? list_.items.size() : wanted.front().second->itemsBelow;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const DisplayList::PlacedWebView& entry = *wanted[i].second;
    Placed& placed = *placed_[i];
    placed.from = entry.itemsBelow;
    placed.to = i + 1 < wanted.size() ? wanted[i + 1].second->itemsBelow : list_.items.size();
    gtk_fixed_move(GTK_FIXED(placed.fixed), placed.widget, static_cast<int>(entry.rect.origin.x),
                   static_cast<int>(entry.rect.origin.y));
    gtk_widget_set_size_request(placed.widget, static_cast<int>(entry.rect.size.width),
                                static_cast<int>(entry.rect.size.height));
  }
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
  nativePlaces_.clear();
  nativeOf_.clear();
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
    nativePlaces_.push_back({spinner.rect, spinner.webViewsBelow});
    nativeOf_[spinner.view] = widget;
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
      nativeOf_[item] = button;
      if (item->customView()) nativeOf_[item->customView()] = button;
      gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    }
    gtk_fixed_put(GTK_FIXED(widgets_), box, static_cast<int>(bar.rect.origin.x),
                  static_cast<int>(bar.rect.origin.y));
    gtk_widget_show(box);
    natives_.push_back(box);
    nativePlaces_.push_back({bar.rect, bar.webViewsBelow});
    nativeOf_[toolbar] = box;
  }
  return true;
}

}  // namespace portico::platform
