/*
 * Opens a connection to the system bus asynchronously, either at the address from the environment
 * or through GLib's shared system bus. Both ways end in one completion function, which owns the
 * heap-allocated callback, logs a failure and hands on the connection or null.
 */
#include "platform/device/dbus/Bus.h"

#include <cstdlib>
#include <memory>

#include "base/Log.h"

namespace portico::platform::dbus {
namespace {

using Done = std::function<void(GDBusConnection*)>;

// `ownBus` must match the call that started the connection, as each GLib start function has its
// own finish function.
void connected(GObject*, GAsyncResult* result, gpointer data, bool ownBus) noexcept {
  // Takes back the callback that connectSystemBus() released to GLib, so it is freed on each way
  // out, cancellation included.
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  GDBusConnection* connection = ownBus ? g_dbus_connection_new_for_address_finish(result, &error)
                                       : g_bus_get_finish(result, &error);
  if (connection == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) base::log(std::string("The system bus is unavailable: ") + error->message);
    g_error_free(error);
    if (cancelled) return;
  }
  // An exception must not unwind through GLib's C frames, and leaving this noexcept function would
  // end the process.
  try {
    (*done)(connection);
  } catch (...) {
    base::log("ERROR: a system-bus client failed while connecting");
  }
}

}  // namespace

std::optional<std::string> systemBusAddress() {
  const char* value = std::getenv(kSystemBusAddressVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void connectSystemBus(GCancellable* cancellable, std::function<void(GDBusConnection*)> done) {
  auto* data = new Done(std::move(done));
  if (std::optional<std::string> address = systemBusAddress()) {
    // A connection made by address needs the message-bus flag to register with the bus daemon and
    // get a unique name; g_bus_get() does this itself.
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
          connected(source, result, data, true);
        },
        data);
  } else {
    g_bus_get(
        G_BUS_TYPE_SYSTEM, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
          connected(source, result, data, false);
        },
        data);
  }
}

}  // namespace portico::platform::dbus
