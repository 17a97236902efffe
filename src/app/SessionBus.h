#pragma once

namespace portico::app {

// Gives the run a session bus of its own when it would otherwise get one that ends with the X
// server. Without a session bus of the desktop's, the first program of the run that asks for one
// (this one, or a helper WebKit starts) has D-Bus start one through the X server, and that bus
// ends with the X server's connection. WebKit's network process holds a connection to it once it
// has loaded an http page, and GLib ends a process whose session bus goes with SIGTERM: a lost
// X server would end the network process before it wrote what the pages had just stored (their
// local storage), while the application still closes in order.
//
// So when DISPLAY is set, DBUS_SESSION_BUS_ADDRESS is not and $XDG_RUNTIME_DIR holds no bus
// ("bus"), this starts dbus-daemon with the session's configuration, as a child that ends with
// the application (never before it, so that no connection of the application's own goes first),
// and sets DBUS_SESSION_BUS_ADDRESS to its address. Call it before any thread starts and before
// anything asks for the session bus. When dbus-daemon cannot be started or does not give its
// address within a few seconds, that is logged and D-Bus starts one as before.
void startSessionBusUnlessTheDesktopHasOne();

}  // namespace portico::app
