#include "platform/ui/gtk/LostDisplay.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <glib.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "base/Thread.h"

namespace portico::platform {
namespace {

struct Watch {
  bool started = false;
  std::optional<std::string> cause;
  std::function<void()> handler;
  guint report = 0;  // the idle source that reports the loss to the handler
  // GDK's source of the display's events (referenced), stopped once the display is lost.
  GSource* gdkEvents = nullptr;
  std::string displayName;
#ifdef GDK_WINDOWING_X11
  Display* xdisplay = nullptr;
#endif
};

Watch& state() {
  static Watch watch;
  return watch;
}

// GDK's source of the display's events on GLib's default context: the source that polls the
// display's connection `fd` (GDK adds its descriptor to the source it makes for the display's
// events, with g_source_add_poll); a new reference, or null. GDK offers no way to reach that
// source, and GLib none to ask a source which descriptors it polls but the list GSource keeps of
// them in the structure its header lays out for every kind of source to embed. The context's
// sources are looked up by their numbers, which GLib hands out in turn, up to the number a
// source made now gets: just after GTK's initialisation that is a short walk.
GSource* findGdkEventSource(int fd) {
  GSource* probe = g_idle_source_new();
  const guint last = g_source_attach(probe, g_main_context_default());
  g_source_destroy(probe);
  g_source_unref(probe);
  for (guint id = 1; id < last; ++id) {
    GSource* source = g_main_context_find_source_by_id(g_main_context_default(), id);
    if (source == nullptr) continue;
    for (GSList* polled = source->poll_fds; polled != nullptr; polled = polled->next) {
      if (static_cast<const GPollFD*>(polled->data)->fd == fd) return g_source_ref(source);
    }
  }
  return nullptr;
}

// Keeps GDK from reading the closed connection: on Wayland its read ends the process, on X11 it
// would find the connection readable on every turn of the loop.
void stopGdkEvents() {
  Watch& watch = state();
  if (watch.gdkEvents == nullptr) return;
  g_source_destroy(watch.gdkEvents);
  g_source_unref(watch.gdkEvents);
  watch.gdkEvents = nullptr;
}

gboolean reportLoss(gpointer) noexcept {
  Watch& watch = state();
  watch.report = 0;
  stopGdkEvents();
  if (!watch.handler) return G_SOURCE_REMOVE;
  try {
    std::function<void()> handler = watch.handler;  // the handler may replace itself
    handler();
  } catch (const std::exception& e) {
    base::log(std::string("LostDisplay: closing after the display was lost failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void scheduleReport() {
  Watch& watch = state();
  if (watch.cause && watch.report == 0) {
    watch.report = g_idle_add_full(G_PRIORITY_HIGH, &reportLoss, nullptr, nullptr);
  }
}

// How long the application has to close once its display is gone: its orderly close takes a few
// seconds at most (WebKit's processes are given five to write what the pages stored).
constexpr std::chrono::seconds kCloseLimit{30};

// Ends the process once kCloseLimit has passed: a close that has not ended by then never will.
// The display library may hold the main thread where it noticed the loss (a drawing call that
// goes on trying to send on the broken connection), and then neither the orderly close nor
// SIGTERM's handler, both on the main loop, ever runs.
void endIfTheCloseHangs() {
  try {
    std::thread(base::withAlternateSignalStack([] {
      std::this_thread::sleep_for(kCloseLimit);
      base::log("The application did not close within " + std::to_string(kCloseLimit.count()) +
                " s of losing its display; it ends now.");
      ::_exit(1);
    })).detach();
  } catch (const std::exception& e) {
    // Called from inside the display library: no exception may leave. The close goes on unbound.
    base::log(std::string("The bound on the close after the display's loss is off: ") + e.what());
  }
}

// Notes the loss once, from wherever the display library noticed it; the application hears of
// it from the main loop.
void noteLoss(std::string cause) {
  Watch& watch = state();
  if (watch.cause) return;
  watch.cause = std::move(cause);
  base::log("The display is gone (" + *watch.cause + "): the application closes.");
  endIfTheCloseHangs();
  scheduleReport();
}

#ifdef GDK_WINDOWING_X11
// Xlib calls this when a connection broke, from inside whichever call noticed it.
int onXIOError(Display* display) noexcept {
  Watch& watch = state();
  if (display == watch.xdisplay) {
    noteLoss("the connection to the X server " + watch.displayName + " ended");
  }
  // Returning hands over to the display's exit handler: ours below for GDK's display, Xlib's own
  // (which ends the process) for any other.
  return 0;
}

// Returning keeps the process running: Xlib has marked the connection broken, so that GDK's later
// calls on it do nothing, and the application closes from the main loop.
void onXIOErrorExit(Display*, void*) noexcept {}
#endif

#ifdef GDK_WINDOWING_WAYLAND
// The compositor's end of the connection closed. This source outranks GDK's, so it is heard
// before GDK reads the connection in the same turn of the loop.
gboolean onWaylandHangUp(gint, GIOCondition, gpointer) noexcept {
  noteLoss("the Wayland compositor " + state().displayName + " closed the connection");
  stopGdkEvents();
  return G_SOURCE_REMOVE;
}
#endif

}  // namespace

void LostDisplay::watch() {
  Watch& watch = state();
  if (watch.started) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  watch.started = true;
  const char* name = gdk_display_get_name(display);
  watch.displayName = name != nullptr ? name : "";
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    watch.xdisplay = gdk_x11_display_get_xdisplay(display);
    watch.gdkEvents = findGdkEventSource(ConnectionNumber(watch.xdisplay));
    XSetIOErrorHandler(&onXIOError);
    XSetIOErrorExitHandler(watch.xdisplay, &onXIOErrorExit, nullptr);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
    watch.gdkEvents = findGdkEventSource(fd);
    GSource* hangUp = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    g_source_set_priority(hangUp, G_PRIORITY_HIGH);
    g_source_set_callback(hangUp, G_SOURCE_FUNC(&onWaylandHangUp), nullptr, nullptr);
    g_source_attach(hangUp, g_main_context_default());
    g_source_unref(hangUp);  // the context keeps it for the process
  }
#endif
}

const std::optional<std::string>& LostDisplay::cause() { return state().cause; }

void LostDisplay::setHandler(std::function<void()> handler) {
  Watch& watch = state();
  watch.handler = std::move(handler);
  if (watch.handler) scheduleReport();
}

}  // namespace portico::platform
