#include "platform/ui/gtk/VisibleOnDesktop.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <optional>
#include <vector>

namespace portico::platform {
namespace {

#ifdef GDK_WINDOWING_X11

// The window manager's states of a client (WM_STATE): the one a shown window is in.
constexpr unsigned long kNormalState = 1;
// _NET_WM_DESKTOP of a window shown on every workspace.
constexpr unsigned long kEveryDesktop = 0xFFFFFFFF;
// The most values read of one property: the lists read here hold a dozen at most.
constexpr long kMostValues = 64;
// How deep below a top-level window its client is looked for (a window manager's frame holds the
// client, at times with a wrapper between them), and among how many windows at most: a frame
// holds a few, and each costs the server a question.
constexpr int kClientDepth = 2;
constexpr size_t kMostLookedAt = 32;

// The X server's view of the desktop, over GDK's connection. Requests that fail (a window that
// went meanwhile) are let go: the window counts as absent.
class XDesktop {
 public:
  explicit XDesktop(GdkDisplay* display)
      : display_(display), x_(GDK_DISPLAY_XDISPLAY(display)), root_(DefaultRootWindow(x_)) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~XDesktop() { gdk_x11_display_error_trap_pop_ignored(display_); }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  ::Window root() const { return root_; }

  // The 32-bit values of `property` of `window`, whatever their type; empty when it is not set.
  std::vector<unsigned long> values(::Window window, const char* property) const {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, window, atom(property), 0, kMostValues, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      // Xlib hands 32-bit values over as longs, their upper halves left to the platform.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) out.push_back(longs[i] & 0xFFFFFFFFUL);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // The children of `window`, bottom of the stacking order first.
  std::vector<::Window> children(::Window window) const {
    std::vector<::Window> out;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x_, window, &root, &parent, &list, &count) != 0 && list != nullptr) {
      out.assign(list, list + count);
    }
    if (list != nullptr) XFree(list);
    return out;
  }

  // The child of the root that holds `window` (a window manager's frame, or the window itself);
  // 0 when it is gone.
  ::Window topLevelOf(::Window window) const {
    for (int depth = 0; depth < 64; ++depth) {
      ::Window root = 0;
      ::Window parent = 0;
      ::Window* list = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x_, window, &root, &parent, &list, &count) == 0) return 0;
      if (list != nullptr) XFree(list);
      if (parent == root_ || parent == 0) return window;
      window = parent;
    }
    return 0;
  }

  // The client window of the top-level `frame`: the one within kClientDepth levels (and the
  // first kMostLookedAt windows) that holds a WM_STATE, which a window manager gives each client
  // it manages; `frame` itself without one.
  ::Window clientOf(::Window frame) const {
    if (!values(frame, "WM_STATE").empty()) return frame;
    std::vector<::Window> level{frame};
    size_t lookedAt = 0;
    for (int depth = 0; depth < kClientDepth && !level.empty(); ++depth) {
      std::vector<::Window> next;
      for (::Window window : level) {
        for (::Window child : children(window)) {
          if (++lookedAt > kMostLookedAt) return frame;
          if (!values(child, "WM_STATE").empty()) return child;
          next.push_back(child);
        }
      }
      level = std::move(next);
    }
    return frame;
  }

  // Whether the window manager keeps `client` out of sight: minimised (its WM_STATE another
  // than the normal one, or its _NET_WM_STATE hidden, as a manager that keeps minimised windows
  // mapped for its previews marks them), or on a workspace other than the one shown.
  bool keptOutOfSight(::Window client) const {
    const std::vector<unsigned long> state = values(client, "WM_STATE");
    if (!state.empty() && state.front() != kNormalState) return true;
    const unsigned long hidden = atom("_NET_WM_STATE_HIDDEN");
    for (unsigned long netState : values(client, "_NET_WM_STATE")) {
      if (netState == hidden) return true;
    }
    const std::vector<unsigned long> desktop = values(client, "_NET_WM_DESKTOP");
    const std::vector<unsigned long> current = values(root_, "_NET_CURRENT_DESKTOP");
    return !desktop.empty() && !current.empty() && desktop.front() != kEveryDesktop &&
           desktop.front() != current.front();
  }

  // Where `window` lies on the screen (its inside, without its border); none when it is gone.
  // `viewable` tells whether it is mapped with all its ancestors, `drawn` whether it is an
  // InputOutput window, one that shows anything.
  struct Place {
    cairo_rectangle_int_t rect{};
    bool viewable = false;
    bool drawn = false;
  };
  std::optional<Place> placeOf(::Window window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x_, window, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(x_, window, root_, 0, 0, &x, &y, &child) == 0) return std::nullopt;
    return Place{{x, y, attributes.width, attributes.height},
                 attributes.map_state == IsViewable,
                 attributes.c_class == InputOutput};
  }

  // The part of the screen the top-level `frame` (a child of the root) covers: its rectangle
  // with its border, less the invisible margins of its client's shadows (_GTK_FRAME_EXTENTS:
  // left, right, top, bottom); none when it covers nothing (not viewable, input only, or kept
  // out of sight by the window manager).
  std::optional<cairo_rectangle_int_t> coverOf(::Window frame) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x_, frame, &attributes) == 0 || attributes.map_state != IsViewable ||
        attributes.c_class != InputOutput) {
      return std::nullopt;
    }
    const ::Window client = clientOf(frame);
    if (keptOutOfSight(client)) return std::nullopt;
    const int border = attributes.border_width;
    cairo_rectangle_int_t cover{attributes.x, attributes.y, attributes.width + 2 * border,
                                attributes.height + 2 * border};
    const std::vector<unsigned long> margins = values(client, "_GTK_FRAME_EXTENTS");
    if (margins.size() == 4) {
      std::optional<Place> inside = placeOf(client);
      if (!inside) return std::nullopt;
      const auto margin = [&](size_t i) {
        return static_cast<int>(std::min<unsigned long>(margins[i], 0xFFFF));
      };
      cover = {inside->rect.x + margin(0), inside->rect.y + margin(2),
               inside->rect.width - margin(0) - margin(1),
               inside->rect.height - margin(2) - margin(3)};
      if (cover.width <= 0 || cover.height <= 0) return std::nullopt;
    }
    return cover;
  }

 private:
  Atom atom(const char* name) const {
    return gdk_x11_get_xatom_by_name_for_display(display_, name);
  }

  GdkDisplay* display_;
  ::Display* x_;
  ::Window root_;
};

// The monitors' rectangles on the screen, in the X server's pixels.
cairo_region_t* monitorsOf(GdkDisplay* display) {
  cairo_region_t* screen = cairo_region_create();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // GDK gives a monitor's geometry in its own units: the server's pixels over the scale.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const cairo_rectangle_int_t pixels{area.x * scale, area.y * scale, area.width * scale,
                                       area.height * scale};
    cairo_region_union_rectangle(screen, &pixels);
  }
  return screen;
}

cairo_region_t* visibleOnX11(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  const XDesktop desktop(display);
  const ::Window own = GDK_WINDOW_XID(window);
  const std::optional<XDesktop::Place> place = desktop.placeOf(own);
  if (!place || !place->viewable || desktop.keptOutOfSight(own)) return cairo_region_create();
  cairo_region_t* seen = cairo_region_create_rectangle(&place->rect);
  cairo_region_t* screen = monitorsOf(display);
  cairo_region_intersect(seen, screen);
  cairo_region_destroy(screen);
  // What the windows stacked above its top-level cover.
  const ::Window top = desktop.topLevelOf(own);
  const std::vector<::Window> stack = desktop.children(desktop.root());
  bool above = false;
  for (::Window other : stack) {
    if (cairo_region_is_empty(seen)) break;
    if (!above) {
      above = other == top;
      continue;
    }
    if (std::optional<cairo_rectangle_int_t> cover = desktop.coverOf(other)) {
      cairo_region_subtract_rectangle(seen, &*cover);
    }
  }
  // In the window's coordinates, in GDK's units.
  cairo_region_translate(seen, -place->rect.x, -place->rect.y);
  const int scale = gdk_window_get_scale_factor(window);
  if (scale <= 1) return seen;
  cairo_region_t* scaled = cairo_region_create();
  for (int i = 0; i < cairo_region_num_rectangles(seen); ++i) {
    cairo_rectangle_int_t r{};
    cairo_region_get_rectangle(seen, i, &r);
    const int left = r.x / scale;
    const int top = r.y / scale;
    const cairo_rectangle_int_t units{left, top, (r.x + r.width + scale - 1) / scale - left,
                                      (r.y + r.height + scale - 1) / scale - top};
    cairo_region_union_rectangle(scaled, &units);
  }
  cairo_region_destroy(seen);
  return scaled;
}

#endif

}  // namespace

cairo_region_t* visibleOnDesktop(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (!gtk_widget_get_mapped(window) || gdkWindow == nullptr ||
      !gdk_window_is_viewable(gdkWindow) ||
      (gdk_window_get_state(gdkWindow) &
       (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0) {
    return cairo_region_create();
  }
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(gdkWindow)) return visibleOnX11(gdkWindow);
#endif
  const cairo_rectangle_int_t whole{0, 0, gdk_window_get_width(gdkWindow),
                                    gdk_window_get_height(gdkWindow)};
  return cairo_region_create_rectangle(&whole);
}

}  // namespace portico::platform
