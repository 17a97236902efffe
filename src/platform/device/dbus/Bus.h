#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace portico::platform::dbus {

// The environment variable that points the platform's system-bus clients (ModemManager, GeoClue,
// the sensors) at another bus: tests set it to the address of their private bus.
inline constexpr const char* kSystemBusAddressVariable = "PORTICO_SYSTEM_BUS_ADDRESS";

// The address system services are looked up at: $PORTICO_SYSTEM_BUS_ADDRESS when set and not
// empty, else none (the machine's system bus).
std::optional<std::string> systemBusAddress();

// Connects to the bus of system services without blocking: the bus at systemBusAddress(), or the
// machine's system bus. `done` runs on the calling thread's default main context with a new
// reference to the connection (the caller unrefs it), or with null when the bus cannot be reached
// (the reason is logged). When `cancellable` is cancelled first, `done` does not run.
void connectSystemBus(GCancellable* cancellable, std::function<void(GDBusConnection*)> done);

}  // namespace portico::platform::dbus
