#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Geometry.h"
#include "platform/ui/gtk/GtkShell.h"

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class Application;
class PaintedLayer;
class PictureCache;
class ScreenBox;
class ViewController;

// The screens presented over the shown window, each a full-window layer of the shell's overlay,
// the last presented on top: a GtkOverlay holding the screen's widgets (ScreenBox: its bar, form,
// rows and web view) and, over them, its own views painted below the bar (PaintedLayer). Each
// screen lays its views out for the area below its bar (ViewController::viewWillTransitionToSize)
// when it first shows and whenever that area changes size, in either direction. Main thread
// only.
class PresentedScreens {
 public:
  // One presented screen's layer.
  struct Screen {
    std::weak_ptr<ViewController> controller;  // its identity, whatever its address
    GtkWidget* stack = nullptr;                // a GtkOverlay holding the box and the canvas
    std::unique_ptr<ScreenBox> box;
    std::unique_ptr<PaintedLayer> canvas;
    int barHeight = 0;                      // the bar's height the canvas was last placed under
    std::optional<Size> laidOutFor;         // the area the screen last laid its views out for
    std::weak_ptr<ViewController> laidOut;  // the controller shown then (a navigation's top)
    PresentedScreens* owner = nullptr;
    ~Screen();
  };

  // Layers in `overlay` (a GtkOverlay) for the screens `application` presents, drawing with
  // `pictures` and showing web views by `widgetOf` (all outlive it); `redraw` asks for the views
  // to be drawn again on a later loop turn (when a bar's height changed under them).
  PresentedScreens(GtkWidget* overlay, std::shared_ptr<Application> application,
                   PictureCache& pictures, const GtkShell::WidgetOf& widgetOf,
                   std::function<void()> redraw);
  ~PresentedScreens();
  PresentedScreens(const PresentedScreens&) = delete;
  PresentedScreens& operator=(const PresentedScreens&) = delete;

  // Brings the layers in line with `presented` (bottom first): a layer for each controller that
  // has none, none for a controller that went; each layer's widgets follow its controller.
  void sync(const std::vector<std::shared_ptr<ViewController>>& presented);
  // Draws each screen's views below its bar in a window of `window` points (laid out anew for
  // an area of a new size), and its bar buttons' enabled flags.
  void draw(Size window);
  // Puts the layers on top of the overlay, in order.
  void raise();
  // The screen on top, or null when none is presented.
  const Screen* top() const { return screens_.empty() ? nullptr : screens_.back().get(); }
  // The screens' layers, bottom first.
  const std::vector<std::unique_ptr<Screen>>& screens() const { return screens_; }
  // Removes every layer.
  void clear();
  // The widget a screen shows for `object`, a model object of its (a view of its tree, a row's
  // cell, a bar button's item), or null when no screen shows one for it.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& object) const;

 private:
  Screen& add(const std::shared_ptr<ViewController>& controller);
  static void onBarAllocated(GtkWidget* bar, void* allocation, void* data) noexcept;

  GtkWidget* overlay_;
  std::shared_ptr<Application> application_;
  PictureCache& pictures_;
  const GtkShell::WidgetOf& widgetOf_;
  std::function<void()> redraw_;
  std::vector<std::unique_ptr<Screen>> screens_;
};

}  // namespace portico::platform
