#pragma once

#include <memory>
#include <optional>

#include "platform/Geometry.h"

namespace portico::platform {

class WebView;
class Window;

// What the renderer (the GTK shell) drew of the view model, as a person sees the window. The
// model says what should show; this says where it did: a view the model shows and the renderer
// does not draw, draws outside the window, or covers with something opaque above it (a presented
// screen, another window, an alert's dialog) is not seen; nor is anything where the desktop does
// not show the window (under another program's window, off the screen), nor anything at all
// while the window is minimised, withdrawn or on another workspace. The renderer installs one on
// the Application while a window shows (Application::setDrawnViews); without one (tests with fakes,
// a headless run) nothing is drawn and readers fall back on the model. Main thread only.
class DrawnViews {
 public:
  // Where something is drawn.
  struct Place {
    // Where it lies, in the coordinates of the model window it belongs to.
    Rect frame;
    // Whether a person can see it: drawn (mapped, of a size), inside the window where the
    // desktop shows the window, and not wholly covered by an opaque layer above it. Something
    // inside a scrolling area counts as inside where the area is, since it scrolls into view.
    bool seen = false;
  };

  virtual ~DrawnViews() = default;

  // Draws what the model changed since the last drawing and lays the window out, now, so that the
  // answers below are about the model's present state rather than a screen half built.
  virtual void update() = 0;

  // Where the renderer drew `object` with a widget of its own: a view shown as a control, a label
  // or a spinner, a toolbar, a bar button item, a row's cell, a selecting table's list, an alert
  // or its text field. None when it draws no widget for it.
  virtual std::optional<Place> placeOf(const std::shared_ptr<const void>& object) = 0;
  // Where the renderer drew `webView`; none when it is in no window.
  virtual std::optional<Place> placeOfWebView(WebView& webView) = 0;
  // Where `rect` (in `window`'s coordinates) is seen when painted on the canvas of `window`; none
  // when the renderer does not draw that window.
  virtual std::optional<Place> paintedPlace(const std::shared_ptr<Window>& window,
                                            const Rect& rect) = 0;
  // Where the renderer shows `window` itself, in the coordinates of the window shown on the
  // desktop; none when it does not show it. It is seen while any part of it is, the screens
  // presented in it counting as its own.
  virtual std::optional<Place> placeOfWindow(const std::shared_ptr<Window>& window) = 0;
};

}  // namespace portico::platform
