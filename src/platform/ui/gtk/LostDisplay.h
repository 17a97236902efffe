#pragma once

#include <functional>
#include <optional>
#include <string>

namespace portico::platform {

// The connection to the display server ending under the application: the X server killed or gone
// with the session, the Wayland compositor crashed. GDK's own answer to that ends the process where
// it stands, from inside the display library, so nothing the application holds would be written or
// cleaned up. Once watched, a lost display is instead noted, logged once with its cause, and
// reported from the main loop, where the application closes as it does for SIGTERM. GDK is kept
// from reading the closed connection again; its other calls on it do nothing. A close that has not
// ended the process 30 s after the loss (the display library holding the main thread) ends it
// there, with a log line and status 1. (A Wayland compositor that goes while requests wait to be
// sent can still end the process in GDK before the watch hears of it.) Main thread only.
class LostDisplay {
 public:
  // Starts watching GDK's default display; nothing without one. Call once GTK is initialised;
  // safe to call again.
  static void watch();

  // Why the display was lost ("the X server :1 closed the connection"), or none while it is
  // there.
  static const std::optional<std::string>& cause();

  // `handler` is called once, from the main loop, when the display is lost; at once from the
  // main loop when it is lost already. Replaces the handler set before; an empty one stops the
  // reports.
  static void setHandler(std::function<void()> handler);
};

}  // namespace portico::platform
