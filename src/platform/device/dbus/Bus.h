#pragma once

#include <functional>
#include <string>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace portico::platform {

// The environment variable naming the bus the desktop's system services are asked on instead of
// the machine's system bus (tests point it at a private bus of their own).
inline constexpr const char* kSystemBusAddressVariable = "PORTICO_SYSTEM_BUS_ADDRESS";

// The address of the bus the desktop's system services (GeoClue, iio-sensor-proxy, feedbackd,
// ModemManager, ...) are reached on: PORTICO_SYSTEM_BUS_ADDRESS when it is set and not empty;
// empty for the machine's system bus.
std::string systemBusAddress();

enum class BusKind {
  kSystem,   // systemBusAddress()
  kSession,  // DBUS_SESSION_BUS_ADDRESS, else GLib's session bus
};

// Connects to a bus without blocking and calls `done` on the calling thread's default main
// context with the connection (a reference of the callee's own: keep it with g_object_ref) or
// null and the error. A bus named by an address gets a connection of its own (a bus that ends
// never ends the process); otherwise it is GLib's shared connection. `done` is not called once
// `cancellable` (may be null) is cancelled.
void openBus(BusKind kind, GCancellable* cancellable,
             std::function<void(GDBusConnection* connection, const GError* error)> done);

}  // namespace portico::platform
