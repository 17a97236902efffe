#include "platform/device/dbus/Bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

namespace portico::platform {
namespace {

struct Opening {
  GCancellable* cancellable = nullptr;
  std::function<void(GDBusConnection*, const GError*)> done;
  ~Opening() {
    if (cancellable != nullptr) g_object_unref(cancellable);
  }
};

void opened(GObject*, GAsyncResult* result, gpointer data, bool shared) {
  std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
  GError* error = nullptr;
  GDBusConnection* connection = shared ? g_bus_get_finish(result, &error)
                                       : g_dbus_connection_new_for_address_finish(result, &error);
  if (opening->cancellable == nullptr || !g_cancellable_is_cancelled(opening->cancellable)) {
    opening->done(connection, error);
  }
  if (connection != nullptr) g_object_unref(connection);
  if (error != nullptr) g_error_free(error);
}

}  // namespace

std::string systemBusAddress() {
  const char* address = std::getenv(kSystemBusAddressVariable);
  return address != nullptr ? std::string(address) : std::string();
}

void openBus(BusKind kind, GCancellable* cancellable,
             std::function<void(GDBusConnection*, const GError*)> done) {
  auto* opening = new Opening{
      cancellable != nullptr ? static_cast<GCancellable*>(g_object_ref(cancellable)) : nullptr,
      std::move(done)};
  std::string address;
  if (kind == BusKind::kSystem) {
    address = systemBusAddress();
  } else if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    address = session;
  }
  if (address.empty()) {
    g_bus_get(
        kind == BusKind::kSystem ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          opened(source, result, data, true);
        },
        opening);
    return;
  }
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        opened(source, result, data, false);
      },
      opening);
}

}  // namespace portico::platform
