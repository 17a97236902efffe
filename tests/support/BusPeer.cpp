/*
 * Opens one connection to a bus and uses it in two directions. Calls go out as GVariant text,
 * block the caller and come back as text. Signals arrive separately, through a GLib callback that
 * appends to calls_, which count() searches. That callback runs only while the main context that
 * was the thread default at construction is iterated, so blocking in call() records nothing by
 * itself.
 */
#include "tests/support/BusPeer.h"

#include <gio/gio.h>

namespace portico::testing {

BusPeer::BusPeer(const std::string& address) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The reason for a failed connection is dropped; the null connection_ is what connected(),
  // call() and the destructor go by.
  g_clear_error(&error);
  if (connection_ == nullptr) return;
  // The null sender and object path match every fake on the bus. The callback gets a raw `this`,
  // so the subscription must not outlive the object.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, "org.freedesktop.DBus.Mock", "MethodCalled", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        // The getters below rely on this shape: a method name, then an array of variants.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sav)"))) return;
        GVariant* name = g_variant_get_child_value(parameters, 0);
        GVariant* args = g_variant_get_child_value(parameters, 1);
        gchar* text = g_variant_print(args, FALSE);
        static_cast<BusPeer*>(data)->calls_.push_back(
            std::string(g_variant_get_string(name, nullptr)) + " " + text);
        g_free(text);
        g_variant_unref(args);
        g_variant_unref(name);
      },
      this, nullptr);
}

BusPeer::~BusPeer() {
  if (connection_ == nullptr) return;
  g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::optional<std::string> BusPeer::call(const std::string& name, const std::string& path,
                                         const std::string& interface, const std::string& method,
                                         const std::string& parameters, std::string* error) {
  if (connection_ == nullptr) return std::nullopt;
  GError* failure = nullptr;
  // With no type given, the text alone decides the types: "(1, 2.5)" becomes (id), so other
  // integer types need a prefix such as "uint32 1".
  GVariant* arguments = g_variant_parse(nullptr, parameters.c_str(), nullptr, nullptr, &failure);
  GVariant* reply = nullptr;
  if (arguments != nullptr) {
    reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface.c_str(),
                                        method.c_str(), arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                        10000, nullptr, &failure);
  }
  // Unparsable parameters and a failed call or ten-second timeout both end here, with `failure`
  // telling which.
  if (reply == nullptr) {
    if (error != nullptr) *error = failure != nullptr ? failure->message : "";
    g_clear_error(&failure);
    return std::nullopt;
  }
  gchar* text = g_variant_print(reply, FALSE);
  std::string result = text;
  g_free(text);
  g_variant_unref(reply);
  return result;
}

size_t BusPeer::count(const std::string& method) const {
  size_t n = 0;
  for (const std::string& call : calls_) {
    // The blank is compared too, so "Trigger" does not count a recorded "TriggerFeedback [...]".
    if (call.compare(0, method.size() + 1, method + " ") == 0) ++n;
  }
  return n;
}

}  // namespace portico::testing
