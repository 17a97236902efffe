#pragma once

#include <memory>
#include <vector>

#include "platform/ui/gtk/GtkShell.h"

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class PaintedLayer;
class PictureCache;
class ScreenBox;
class WebView;
class Window;

// The application's visible windows in the shell's overlay, each at its frame: the shown window
// fills the GTK window, whatever size the user gave it; the others lie at their frames in it,
// with their root controller's bar and web view (ScreenBox) below their painted views and the
// other web views of their trees (PaintedLayer). Main thread only.
class WindowLayers {
 public:
  // One window's place in the overlay: a full-size fixed layer (input passes through it) holding,
  // at the window's frame, the window's own overlay.
  struct Layer {
    std::weak_ptr<Window> model;           // its identity, whatever its address
    GtkWidget* fixed = nullptr;            // owned by the shell's overlay
    GtkWidget* frame = nullptr;            // a GtkOverlay inside `fixed`
    std::unique_ptr<ScreenBox> screen;     // the root controller's bar and web view (other windows)
    std::unique_ptr<PaintedLayer> canvas;  // the window's views, over the frame
    ~Layer();
  };

  // Layers in `overlay` (a GtkOverlay), drawing with `pictures` and showing web views by
  // `widgetOf` (all outlive it). `mainPage` is the shown window's page, which the overlay shows
  // beneath every layer.
  WindowLayers(GtkWidget* overlay, PictureCache& pictures, const GtkShell::WidgetOf& widgetOf,
               std::weak_ptr<WebView> mainPage);
  ~WindowLayers();
  WindowLayers(const WindowLayers&) = delete;
  WindowLayers& operator=(const WindowLayers&) = delete;

  // Brings the layers in line with `visible` (the windows that show), of which `main` is the
  // one the GTK window shows: which windows show, where, and what they draw.
  void sync(const std::vector<std::shared_ptr<Window>>& visible,
            const std::shared_ptr<Window>& main);
  // The layer of `window`, or null.
  const Layer* layerOf(const std::shared_ptr<Window>& window) const;
  // The layers, in the order made.
  const std::vector<std::unique_ptr<Layer>>& layers() const { return layers_; }
  // The widget a window's layer shows for `object`, a model object of the window's (a view of
  // its tree, a row's cell, a bar button's item), or null when no layer shows one for it.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& object) const;
  // Removes every layer.
  void clear();

 private:
  Layer& add(const std::shared_ptr<Window>& window, bool main);
  Layer* find(const std::shared_ptr<Window>& window) const;

  GtkWidget* overlay_;
  PictureCache& pictures_;
  const GtkShell::WidgetOf& widgetOf_;
  std::weak_ptr<WebView> mainPage_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

}  // namespace portico::platform
