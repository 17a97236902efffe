#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/DisplayList.h"

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
// Cairo's drawing context, declared here so that this header needs no Cairo header.
typedef struct _cairo cairo_t;

namespace portico::platform {

class NativeControls;
class PictureCache;

// One view tree as the shell shows it, in two overlays of a holder (a GtkOverlay): a Cairo area
// painting the tree's display list (DisplayListPainter), and above it a fixed layer of the tree's
// native widgets: GTK spinners and toolbars at their places, and the controls and labels
// (NativeControls). Neither takes input where it shows no widget: the area has no window of its
// own and both lie in pass-through windows of the overlay, so a click or a touch reaches what is
// drawn at its place (the page, a widget beneath, or a control of the fixed layer), on X11 and on
// Wayland alike. Tab reaches the controls in view order, then the toolbars. The widgets are the
// holder's: they go when it is destroyed, which happens before this object goes. Main thread
// only.
class PaintedLayer {
 public:
  // A layer over `holder`, drawing pictures from `pictures` (which outlives it).
  PaintedLayer(GtkWidget* holder, PictureCache& pictures);
  ~PaintedLayer();
  PaintedLayer(const PaintedLayer&) = delete;
  PaintedLayer& operator=(const PaintedLayer&) = delete;

  // Shows `list`: the native widgets follow it, and the area is painted again.
  void show(DisplayList list);
  // The fixed layer holding the native widgets (where the keyboard goes into the tree).
  GtkWidget* widgets() const { return widgets_; }
  // The control or label widget shown for `view` (a view of the list shown), or null.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& view) const;

 private:
  static int onDraw(GtkWidget* area, cairo_t* cr, void* data) noexcept;
  bool refreshNatives();

  PictureCache& pictures_;
  GtkWidget* area_ = nullptr;     // a GtkDrawingArea, overlay of the holder
  GtkWidget* widgets_ = nullptr;  // a GtkFixed over the area
  DisplayList list_;
  std::vector<GtkWidget*> natives_;  // spinners and toolbars, children of `widgets_`
  std::string nativesKey_;           // what the natives show: they are made anew on a change
  std::vector<std::weak_ptr<const void>> nativesObjects_;  // the toolbars and items they show
  std::unique_ptr<NativeControls> controls_;  // the controls and labels, in `widgets_` too
};

}  // namespace portico::platform
