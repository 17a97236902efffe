#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace portico::platform {

// The environment of the programs the application starts, and the settings backend they read:
// WebKit's processes (its helpers) and the user's own programs (a URL's handler).
//
// Where the desktop runs no session bus of its own, GLib has D-Bus start one through the X server
// for the first program that asks, and that bus ends when the X server's connection does. Every
// program reading settings through dconf holds a connection to it, and GLib ends a program whose
// session bus goes with SIGTERM: a lost X server would end WebKit's network process before it
// has written what the pages just stored (their local storage), while this program still closes
// in order. So there the helpers are given a settings backend of their own, which reads none of
// the user's settings; this program keeps the user's, and hands the helpers what they need of
// them (the proxy, see helpersReadTheUsersSettings()).
//
// The helpers' TLS (WebKit's network process, through GLib's GnuTLS backend) speaks TLS 1.2 or
// later only: requireTls12OrLater() sets the priority that backend reads from the environment.
//
// The functions that set the environment are called once at start, in the order the application's
// launch gives (prepareEnvironment() in app/Launcher.cpp): before this process opens the display
// or makes a TLS connection and before WebKit starts a process, as each reads the environment
// once. Each returns false when the environment could not be set, and the launch then ends: the
// safeguard would not hold. Main thread; the rest is thread-safe afterwards.

// Where the user's folder as GLib finds it (HOME, else the password database's) is not a folder
// that exists (a system account's "/nonexistent"): sets HOME to `appHome` (the application's own
// home, which exists), so that this process and WebKit's, whose sandbox is built around the
// user's folder, have one; says so once in the log. Nothing changes where the user's folder is
// there. False when HOME could not be set, or GLib had read it before (the change would not hold
// in this process).
bool useAppHomeWhereTheUsersFolderIsMissing(const std::filesystem::path& appHome);

// Whether the session bus this process would reach is such a bus: DISPLAY is set, and neither
// DBUS_SESSION_BUS_ADDRESS (other than as nameTheXSessionBus() set it) nor the runtime folder's
// "bus" names one.
bool sessionBusEndsWithTheXServer();

// Where sessionBusEndsWithTheXServer(): asks for that bus now (GLib has D-Bus start it for the
// display when there is none yet), in a copy of this process and for at most 10 s, and names it in
// DBUS_SESSION_BUS_ADDRESS, so that nothing in this process looks for it again. Each lookup that
// finds no bus named runs D-Bus's dbus-launch and waits for the end of its output, through pipes
// GLib leaves open across exec: a program another thread starts meanwhile (a WebKit process) holds
// them as long as it lives, and the lookup, with every thread that then waits for GLib's bus lock
// (the main thread among them), waits as long. Call once at start, before this process or WebKit
// starts a program or asks for the bus; sessionBusEndsWithTheXServer() still holds for the bus
// named. When no bus is found, nothing is named, the log says why, and the result is true (GLib
// then finds no bus either); false when the address found could not be set.
bool nameTheXSessionBus();

// When sessionBusEndsWithTheXServer() and the user set no GSETTINGS_BACKEND: makes this process's
// own settings backend (the user's, dconf) now, then sets GSETTINGS_BACKEND=memory, so that the
// helpers started afterwards keep off that bus. False when the variable could not be set.
bool keepHelpersOffTheXSessionBus();

// Whether the helpers read the user's settings themselves: false once
// keepHelpersOffTheXSessionBus() gave them the memory backend, when whatever of the user's
// settings they must follow (the desktop's proxy) is handed to them by this program.
bool helpersReadTheUsersSettings();

// Sets G_TLS_GNUTLS_PRIORITY, which GLib's GnuTLS backend reads once per process, so that this
// process and the helpers started afterwards refuse SSL 3.0, TLS 1.0 and TLS 1.1: the user's own
// priority string when set (and not empty), else "NORMAL:%COMPAT" (the backend's own default
// where the system sets no GnuTLS policy), followed by the removal of those versions. A server
// that speaks nothing newer fails its handshake as any other TLS failure does. False when the
// variable could not be set.
bool requireTls12OrLater();

// The environment for a program of the user's own (a URL's handler): this process's, less what
// keepHelpersOffTheXSessionBus() set for the helpers, with the user's own G_TLS_GNUTLS_PRIORITY
// (or none) where requireTls12OrLater() set it, and the user's own HOME (or none) where
// useAppHomeWhereTheUsersFolderIsMissing() set it.
std::vector<std::string> userProgramEnvironment();

}  // namespace portico::platform
