/*
 * Keeps one stack of GTK widgets per visible window in the shell's overlay and redraws them on
 * demand. The work runs through sync(), which first drops the layers of windows that no longer
 * show, then finds or adds a layer for each remaining one, places and sizes it, and hands its
 * drawing to the canvas. The lookups walk the same list of layers and compare windows by identity
 * through weak pointers, so a layer does not keep its window alive.
 */
#include "platform/ui/gtk/WindowLayers.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/ui/DisplayList.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/PaintedLayer.h"
#include "platform/ui/gtk/SameObject.h"
#include "platform/ui/gtk/ScreenBox.h"
#include "platform/webview/WebView.h"

namespace portico::platform {

WindowLayers::Layer::~Layer() {
  // The box and the canvas let go of their web views before the layer's widgets go.
  screen.reset();
  // Members are destroyed after this body has run, which would be after the widgets, so both are
  // reset by hand here.
  canvas.reset();
  // Destroying the outer widget takes it out of the overlay and destroys the frame inside it too.
  gtk_widget_destroy(fixed);
}

WindowLayers::WindowLayers(GtkWidget* overlay, PictureCache& pictures,
                           const GtkShell::WidgetOf& widgetOf, std::weak_ptr<WebView> mainPage)
    : overlay_(overlay), pictures_(pictures), widgetOf_(widgetOf), mainPage_(std::move(mainPage)) {}

WindowLayers::~WindowLayers() { clear(); }

void WindowLayers::clear() { layers_.clear(); }

const WindowLayers::Layer* WindowLayers::layerOf(const std::shared_ptr<Window>& window) const {
  return find(window);
}

GtkWidget* WindowLayers::widgetOf(const std::shared_ptr<const void>& object) const {
  if (!object) return nullptr;
  for (const auto& layer : layers_) {
    // The box is missing in a layer made for the main window, so its lookup is skipped there.
    if (GtkWidget* found = layer->screen ? layer->screen->widgetOf(object) : nullptr) return found;
    if (GtkWidget* found = layer->canvas ? layer->canvas->widgetOf(object) : nullptr) return found;
  }
  return nullptr;
}

WindowLayers::Layer* WindowLayers::find(const std::shared_ptr<Window>& window) const {
  for (const auto& layer : layers_) {
    if (sameObject(layer->model, std::weak_ptr<Window>(window))) return layer.get();
  }
  return nullptr;
}

// Appends without looking for an existing layer: call it after find() has returned null, or the
// window gets two.
WindowLayers::Layer& WindowLayers::add(const std::shared_ptr<Window>& window, bool main) {
  auto layer = std::make_unique<Layer>();
  layer->model = window;
  layer->fixed = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), layer->fixed);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), layer->fixed, TRUE);
  layer->frame = gtk_overlay_new();
  gtk_fixed_put(GTK_FIXED(layer->fixed), layer->frame, 0, 0);
  if (!main) {
    // The window's root controller, as a presented screen is shown.
    layer->screen = std::make_unique<ScreenBox>(pictures_, widgetOf_);
    // The box becomes the overlay's main child, which GTK draws beneath the children added as
    // overlays.
    gtk_container_add(GTK_CONTAINER(layer->frame), layer->screen->box());
    gtk_widget_show(layer->screen->box());
  }
  layer->canvas = std::make_unique<PaintedLayer>(layer->frame, pictures_, widgetOf_);
  gtk_widget_show(layer->frame);
  gtk_widget_show(layer->fixed);
  layers_.push_back(std::move(layer));
  // The reference stays good when the vector grows, since the vector holds pointers to the layers;
  // it ends when the layer is erased.
  return *layers_.back();
}

void WindowLayers::sync(const std::vector<std::shared_ptr<Window>>& visible,
                        const std::shared_ptr<Window>& mainWindow) {
  // With layers for A and B and `visible` holding B and C, A's layer and widgets go here, B's is
  // kept with its widgets, and C gets a new one below.
  std::erase_if(layers_, [&](const std::unique_ptr<Layer>& layer) {
    return layer->model.expired() ||
           std::none_of(visible.begin(), visible.end(), [&](const auto& w) {
             return sameObject(layer->model, std::weak_ptr<Window>(w));
           });
  });
  for (const auto& w : visible) {
    Layer* found = find(w);
    Layer& layer = found != nullptr ? *found : add(w, w == mainWindow);
    // Layout comes before the frame is read and the display list is built, so both are taken after
    // it.
    w->layoutIfNeeded();
    Rect frame = w->frame();
    bool main = w == mainWindow;
    // The shown window is the GTK window itself; the others lie at their frames in it.
    Point at = main ? Point{} : frame.origin;
    // The casts drop the fraction: an origin of 10.7 lands at 10.
    gtk_fixed_move(GTK_FIXED(layer.fixed), layer.frame, static_cast<int>(at.x),
                   static_cast<int>(at.y));
    // The shown window's views fill the GTK window, whatever size the user gave it.
    const int width =
        main ? gtk_widget_get_allocated_width(overlay_) : static_cast<int>(frame.size.width);
    const int height =
        main ? gtk_widget_get_allocated_height(overlay_) : static_cast<int>(frame.size.height);
    // GTK reads a request of -1 as "no size set", so each side is held to at least 1: a frame 0
    // wide and 240 high asks for 1 by 240.
    gtk_widget_set_size_request(layer.frame, std::max(1, width), std::max(1, height));
    if (layer.screen && w->rootViewController()) {
      ViewController& root = *w->rootViewController();
      if (dynamic_cast<NavigationController*>(&root)) layer.screen->addBar();
      layer.screen->refresh(root);
    }
    // The page beneath the window's views: the shown window's is the GTK window's own; another
    // window's is its root controller's own web view, in its box.
    std::shared_ptr<WebView> page = main ? mainPage_.lock() : nullptr;
    // front() needs a non-empty list, so the checks run from the controller to its view to its web
    // views; if one fails, `page` stays null.
    if (!main && w->rootViewController() && w->rootViewController()->isViewLoaded() &&
        !w->rootViewController()->view()->webViews().empty()) {
      page = w->rootViewController()->view()->webViews().front();
    }
    // `page` holds the web view by shared pointer, so the raw pointer passed here stays valid
    // during the call.
    DisplayList list = DisplayList::build(w, {}, page.get());
    layer.canvas->show(layer.screen ? layer.screen->paintedPart(std::move(list)) : std::move(list));
  }
}

}  // namespace portico::platform
