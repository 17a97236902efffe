#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/DisplayList.h"
#include "platform/ui/gtk/GtkShell.h"

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
// Cairo's drawing context, declared here so that this header needs no Cairo header.
typedef struct _cairo cairo_t;
// GLib's object and property types, declared here so that this header needs no GLib header.
typedef struct _GObject GObject;
typedef struct _GParamSpec GParamSpec;

namespace portico::platform {

class NativeControls;
class PictureCache;
class WebView;

// One view tree as the shell shows it, in overlays of a holder (a GtkOverlay): a Cairo area
// painting the tree's display list (DisplayListPainter), the tree's web views at their frames in
// the tree's stacking order (each in a layer of its own between the areas painting what lies
// beneath it and what lies over it; shown and hidden by their own flag, and taken out again when
// they leave the tree), and above all a fixed layer of the tree's native widgets: GTK spinners and
// toolbars at their places, and the controls and labels (NativeControls). Neither takes input where
// it shows no widget: the area has no window of its own and both lie in pass-through windows of the
// overlay, so a click or a touch reaches what is drawn at its place (the page, a web view, a widget
// beneath, or a control of the fixed layer), on X11 and on Wayland alike. Tab reaches the controls
// in view order, then the toolbars, then the texts that scroll. The widgets are the holder's: they
// go when it is destroyed, which happens after this object has gone (the web views' widgets, which
// are their web views' own, leave the holder with this object). Main thread only.
class PaintedLayer {
 public:
  // A layer over `holder`, drawing pictures from `pictures` and showing web views by the widgets
  // `widgetOf` gives (both outlive it).
  PaintedLayer(GtkWidget* holder, PictureCache& pictures, const GtkShell::WidgetOf& widgetOf);
  ~PaintedLayer();
  PaintedLayer(const PaintedLayer&) = delete;
  PaintedLayer& operator=(const PaintedLayer&) = delete;

  // Shows `list`: the native widgets and the web views follow it, and the areas are painted
  // again.
  void show(DisplayList list);
  // The fixed layer holding the native widgets (where the keyboard goes into the tree).
  GtkWidget* widgets() const { return widgets_; }
  // The area the list is painted on.
  GtkWidget* area() const { return area_; }
  // The widget shown for `object` of the list shown: a control's or a label's, a spinner's, a
  // toolbar's, or the button of a toolbar's item (or of the item's own view); null for anything
  // else.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& object) const;

 private:
  // A web view placed at its frame, and the area painting the items over it (up to the next
  // placed web view's).
  struct Placed {
    PaintedLayer* owner = nullptr;
    std::weak_ptr<WebView> webView;
    GtkWidget* widget = nullptr;  // the web view's own; in `fixed` while the web view lives
    GtkWidget* fixed = nullptr;   // a GtkFixed, overlay of the holder
    GtkWidget* area = nullptr;    // a GtkDrawingArea, overlay of the holder above `fixed`
    size_t from = 0;              // the first item painted in `area`
    size_t to = 0;                // the item after the last
    ~Placed();
  };

  static int onDraw(GtkWidget* area, cairo_t* cr, void* data) noexcept;
  static int onDrawOver(GtkWidget* area, cairo_t* cr, void* data) noexcept;
  static void onWebViewVisibility(GObject* widget, GParamSpec* property, void* data) noexcept;
  void coverNatives();
  bool refreshNatives();
  void placeWebViews();
  GtkWidget* newArea(void* data, bool over);

  PictureCache& pictures_;
  const GtkShell::WidgetOf& widgetOf_;
  GtkWidget* holder_ = nullptr;
  GtkWidget* area_ = nullptr;     // a GtkDrawingArea, overlay of the holder
  GtkWidget* widgets_ = nullptr;  // a GtkFixed over the area
  DisplayList list_;
  std::vector<GtkWidget*> natives_;  // spinners and toolbars, children of `widgets_`
  std::vector<std::pair<Rect, size_t>> nativePlaces_;  // each one's place and web views beneath
  std::string nativesKey_;           // what the natives show: they are made anew on a change
  std::vector<std::weak_ptr<const void>> nativesObjects_;  // the toolbars and items they show
  // The native widget of each spinner, toolbar and toolbar item shown.
  std::map<std::weak_ptr<const void>, GtkWidget*, std::owner_less<>> nativeOf_;
  std::unique_ptr<NativeControls> controls_;  // the controls and labels, in `widgets_` too
  std::vector<std::unique_ptr<Placed>> placed_;  // bottom first
  size_t belowFirstPlaced_ = 0;                  // the items `area_` paints
};

}  // namespace portico::platform
