#include "platform/ui/gtk/DrawnWidgets.h"

#include <gtk/gtk.h>

#include <cmath>
#include <map>
#include <memory>

#include "platform/ui/Window.h"
#include "platform/ui/gtk/AlertDialogs.h"
#include "platform/ui/gtk/PaintedLayer.h"
#include "platform/ui/gtk/PresentedScreens.h"
#include "platform/ui/gtk/ScreenBox.h"
#include "platform/ui/gtk/VisibleOnDesktop.h"
#include "platform/ui/gtk/WindowLayers.h"

namespace portico::platform {
namespace {

// Where `widget` lies in the coordinates of `top`, as GTK allocated it; none when it is not
// inside `top`.
std::optional<GdkRectangle> rectIn(GtkWidget* widget, GtkWidget* top) {
  int x = 0;
  int y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return std::nullopt;
  return GdkRectangle{x, y, gtk_widget_get_allocated_width(widget),
                      gtk_widget_get_allocated_height(widget)};
}

// GTK gives a widget it has not laid out yet a pixel each way.
bool hasSize(const GdkRectangle& r) { return r.width > 1 && r.height > 1; }

Rect toRect(const GdkRectangle& r) {
  return {{double(r.x), double(r.y)}, {double(r.width), double(r.height)}};
}

// The child of `overlay` that holds `widget` (`widget` itself when it is one), or null.
GtkWidget* layerHolding(GtkWidget* widget, GtkWidget* overlay) {
  for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (gtk_widget_get_parent(w) == overlay) return w;
  }
  return nullptr;
}

// The place of `layer`, a child of `overlay`, in the order the overlay draws them: -1 for the
// main child, then the overlays bottom first.
int depthOf(GtkWidget* layer, GtkWidget* overlay) {
  int index = -1;
  if (layer != gtk_bin_get_child(GTK_BIN(overlay))) {
    gtk_container_child_get(GTK_CONTAINER(overlay), layer, "index", &index, nullptr);
  }
  return index;
}

// The outermost scrolled window between `widget` and `layer`, or null: what lies inside it
// scrolls into view where it shows.
GtkWidget* outermostScroller(GtkWidget* widget, GtkWidget* layer) {
  GtkWidget* found = nullptr;
  for (GtkWidget* w = gtk_widget_get_parent(widget); w != nullptr && w != layer;
       w = gtk_widget_get_parent(w)) {
    if (GTK_IS_SCROLLED_WINDOW(w)) found = w;
  }
  return found;
}

// Where the top-level `dialog` lies in the coordinates of the top-level `top`, or none.
std::optional<GdkRectangle> dialogRect(GtkWidget* dialog, GtkWidget* top) {
  GdkWindow* dialogWindow = gtk_widget_get_window(dialog);
  GdkWindow* topWindow = gtk_widget_get_window(top);
  if (!gtk_widget_get_mapped(dialog) || dialogWindow == nullptr || topWindow == nullptr) {
    return std::nullopt;
  }
  int dx = 0;
  int dy = 0;
  int tx = 0;
  int ty = 0;
  gdk_window_get_origin(dialogWindow, &dx, &dy);
  gdk_window_get_origin(topWindow, &tx, &ty);
  return GdkRectangle{dx - tx, dy - ty, gtk_widget_get_allocated_width(dialog),
                      gtk_widget_get_allocated_height(dialog)};
}

// Whether a person sees any of `rect` (in the coordinates of the shell's window), drawn in
// `layer`, a child of the shell's overlay: the part where the window shows on the desktop
// (`shown`) less what the opaque layers above it and the alerts' dialogs cover. The screens
// presented in the shown window cover what lies beneath them unless `screensCover` is false.
bool seenIn(const DrawnWidgets::Parts& parts, const cairo_region_t* shown, GtkWidget* layer,
            const GdkRectangle& rect, bool screensCover = true) {
  if (!hasSize(rect)) return false;
  cairo_region_t* region = cairo_region_create_rectangle(&rect);
  cairo_region_intersect(region, shown);
  const int depth = depthOf(layer, parts.overlay);
  auto cover = [&](GtkWidget* holder, GtkWidget* opaque) {
    if (!gtk_widget_is_drawable(opaque) || depthOf(holder, parts.overlay) <= depth) return;
    if (std::optional<GdkRectangle> r = rectIn(opaque, parts.top)) {
      cairo_region_subtract_rectangle(region, &*r);
    }
  };
  // A presented screen and another window's screen hide what lies beneath them with the
  // theme's background; the canvases over them are see-through.
  if (screensCover) {
    for (const auto& screen : parts.screens->screens()) {
      if (screen->box) cover(screen->stack, screen->box->box());
    }
  }
  for (const auto& other : parts.windows->layers()) {
    if (other->screen) cover(other->fixed, other->screen->box());
  }
  for (GtkWidget* dialog : parts.alerts->widgets()) {
    if (std::optional<GdkRectangle> r = dialogRect(dialog, parts.top)) {
      cairo_region_subtract_rectangle(region, &*r);
    }
  }
  const bool seen = !cairo_region_is_empty(region);
  cairo_region_destroy(region);
  return seen;
}

using Region = std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)>;

}  // namespace

struct DrawnWidgets::OnDesktop {
  // The part of the shell's window a person can see on the desktop, in its coordinates.
  Region window{nullptr, &cairo_region_destroy};
  // Whether a person can see some of each alert's dialog asked about.
  std::map<GtkWidget*, bool> dialogs;
};

DrawnWidgets::DrawnWidgets(Parts parts) : parts_(std::move(parts)) {}

DrawnWidgets::~DrawnWidgets() = default;

void DrawnWidgets::update() {
  if (parts_.update) parts_.update();
  onDesktop_.reset();
}

const DrawnWidgets::OnDesktop& DrawnWidgets::onDesktop() {
  if (onDesktop_) return *onDesktop_;
  onDesktop_ = std::make_unique<OnDesktop>();
  onDesktop_->window.reset(visibleOnDesktop(parts_.top));
  return *onDesktop_;
}

bool DrawnWidgets::dialogSeen(GtkWidget* dialog) {
  onDesktop();
  auto [at, added] = onDesktop_->dialogs.try_emplace(dialog, false);
  if (added) {
    Region seen(visibleOnDesktop(dialog), &cairo_region_destroy);
    at->second = !cairo_region_is_empty(seen.get());
  }
  return at->second;
}

std::optional<DrawnViews::Place> DrawnWidgets::placeOfWidget(GtkWidget* widget) {
  if (widget == nullptr || !gtk_widget_is_drawable(widget) ||
      gtk_widget_get_toplevel(widget) != parts_.top) {
    return std::nullopt;
  }
  GtkWidget* layer = layerHolding(widget, parts_.overlay);
  std::optional<GdkRectangle> rect = rectIn(widget, parts_.top);
  if (layer == nullptr || !rect) return std::nullopt;
  Place place;
  place.frame = toRect(*rect);
  // Another window's widgets are told in that window's coordinates.
  for (const auto& other : parts_.windows->layers()) {
    if (other->fixed != layer) continue;
    if (std::optional<GdkRectangle> origin = rectIn(other->frame, parts_.top)) {
      place.frame.origin.x -= origin->x;
      place.frame.origin.y -= origin->y;
    }
  }
  GdkRectangle visible = *rect;
  if (GtkWidget* scroller = outermostScroller(widget, layer)) {
    if (std::optional<GdkRectangle> area = rectIn(scroller, parts_.top)) visible = *area;
  }
  place.seen = hasSize(*rect) && seenIn(parts_, onDesktop().window.get(), layer, visible);
  return place;
}

std::optional<DrawnViews::Place> DrawnWidgets::placeOf(const std::shared_ptr<const void>& object) {
  if (!object) return std::nullopt;
  if (GtkWidget* dialog = parts_.alerts->widgetOf(object)) {
    // A dialog is a window of its own, over the shell's.
    std::optional<GdkRectangle> rect = dialogRect(dialog, parts_.top);
    if (!rect) return std::nullopt;
    return Place{toRect(*rect), dialogSeen(dialog)};
  }
  GtkWidget* widget = parts_.screens->widgetOf(object);
  if (widget == nullptr) widget = parts_.windows->widgetOf(object);
  return placeOfWidget(widget);
}

std::optional<DrawnViews::Place> DrawnWidgets::placeOfWebView(WebView& webView) {
  return placeOfWidget((*parts_.widgetOf)(webView));
}

std::optional<DrawnViews::Place> DrawnWidgets::paintedPlace(const std::shared_ptr<Window>& window,
                                                            const Rect& rect) {
  const WindowLayers::Layer* layer = parts_.windows->layerOf(window);
  if (layer == nullptr || !layer->canvas || !gtk_widget_is_drawable(layer->canvas->area())) {
    return std::nullopt;
  }
  std::optional<GdkRectangle> area = rectIn(layer->canvas->area(), parts_.top);
  if (!area) return std::nullopt;
  Place place{rect, false};
  // The canvas paints the rectangle at its place in the window's layer, and nothing outside
  // the layer.
  const GdkRectangle painted{area->x + static_cast<int>(std::lround(rect.origin.x)),
                             area->y + static_cast<int>(std::lround(rect.origin.y)),
                             static_cast<int>(std::lround(rect.size.width)),
                             static_cast<int>(std::lround(rect.size.height))};
  GdkRectangle visible{};
  if (gdk_rectangle_intersect(&painted, &*area, &visible)) {
    place.seen = seenIn(parts_, onDesktop().window.get(), layer->fixed, visible);
  }
  return place;
}

std::optional<DrawnViews::Place> DrawnWidgets::placeOfWindow(
    const std::shared_ptr<Window>& window) {
  const WindowLayers::Layer* layer = parts_.windows->layerOf(window);
  if (layer == nullptr || !gtk_widget_is_drawable(layer->frame)) return std::nullopt;
  std::optional<GdkRectangle> rect = rectIn(layer->frame, parts_.top);
  if (!rect) return std::nullopt;
  // The screens presented in the shown window are that window's own: it shows while they do.
  const bool shownWindow = !layer->screen;
  return Place{window->frame(),
               seenIn(parts_, onDesktop().window.get(), layer->fixed, *rect, !shownWindow)};
}

}  // namespace portico::platform
