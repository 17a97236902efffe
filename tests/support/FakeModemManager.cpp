/*
 * Runs a python-dbusmock process on the test's private bus and controls it through blocking D-Bus
 * calls. The constructor starts the process, waits for its bus name and then opens a connection of
 * its own. The other methods send their request through Connection::call() and turn a null reply
 * into an empty result or false. stop() ends only the process; the connection lives until the
 * destructor.
 */
#include "tests/support/FakeModemManager.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/PrivateBus.h"

namespace portico::testing {
namespace {

constexpr const char* kName = "org.freedesktop.ModemManager1";
constexpr const char* kPath = "/org/freedesktop/ModemManager1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// PORTICO_SOURCE_DIR in the environment takes precedence over the directory compiled in.
std::filesystem::path templatePath() {
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? source : PORTICO_TEST_SOURCE_DIR;
  return root / "tests" / "support" / "dbus" / "modemmanager.py";
}

}  // namespace

struct FakeModemManager::Connection {
  // Stays null when connecting failed; call() then returns null, so the methods fail in their
  // usual way.
  GDBusConnection* bus = nullptr;

  // Calls a method of the mock; the reply (null on failure) is the caller's.
  GVariant* call(const char* method, GVariant* parameters, const GVariantType* replyType) {
    if (bus == nullptr) return nullptr;
    GError* error = nullptr;
    // Waits at most 20 seconds. A reply that does not match replyType counts as an error, while a
    // null replyType accepts any reply.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kName, kPath, kMock, method, parameters, replyType,
                                    G_DBUS_CALL_FLAGS_NONE, 20'000, nullptr, &error);
    // Callers see only a null reply, so the reason for a failure is printed here.
    if (error != nullptr) {
      g_printerr("FakeModemManager.%s: %s\n", method, error->message);
      g_error_free(error);
    }
    return reply;
  }
};

FakeModemManager::FakeModemManager(PrivateBus& bus) : bus_(bus) {
  if (!bus.running()) return;
  pid_ = bus.start(
      {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", templatePath().string()});
  // Connecting waits until the name has an owner, so the first call finds the mock ready.
  if (pid_ <= 0 || !bus.waitForName(kName)) {
    stop();
    return;
  }
  connection_ = new Connection;
  // A connection made by address must authenticate as a client and, through the message bus flag,
  // register with the bus before it can call by name.
  connection_->bus = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_->bus == nullptr) stop();
}

FakeModemManager::~FakeModemManager() {
  stop();
  if (connection_ != nullptr) {
    if (connection_->bus != nullptr) g_object_unref(connection_->bus);
    delete connection_;
  }
}

// Resetting pid_ makes a second call harmless, which matters because the destructor calls this
// again after a failed start or an explicit stop.
void FakeModemManager::stop() {
  if (pid_ > 0) bus_.stop(pid_);
  pid_ = -1;
}

std::string FakeModemManager::addModem(const std::map<std::string, std::string>& sim,
                                       bool messaging) {
  if (connection_ == nullptr) return {};
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : sim) {
    g_variant_builder_add(&props, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
  }
  GVariant* reply = connection_->call("AddModem", g_variant_new("(a{sv}b)", &props, messaging),
                                      G_VARIANT_TYPE("(o)"));
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied into result before the reply is
  // released.
  g_variant_get(reply, "(&o)", &path);
  std::string result = path;
  g_variant_unref(reply);
  return result;
}

bool FakeModemManager::removeModem(const std::string& path) {
  if (connection_ == nullptr) return false;
  GVariant* reply = connection_->call("RemoveModem", g_variant_new("(o)", path.c_str()), nullptr);
  // The reply carries nothing of use; its presence alone means the call succeeded.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool FakeModemManager::setModemState(const std::string& path, int state) {
  if (connection_ == nullptr) return false;
  GVariant* reply =
      connection_->call("SetModemState", g_variant_new("(oi)", path.c_str(), state), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool FakeModemManager::setSendResult(const std::string& errorName) {
  if (connection_ == nullptr) return false;
  GVariant* reply =
      connection_->call("SetSendResult", g_variant_new("(s)", errorName.c_str()), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::vector<std::pair<std::string, std::string>> FakeModemManager::sentMessages() {
  std::vector<std::pair<std::string, std::string>> messages;
  if (connection_ == nullptr) return messages;
  GVariant* reply = connection_->call("SentMessages", nullptr, G_VARIANT_TYPE("(a(ss))"));
  if (reply == nullptr) return messages;
  GVariantIter* iter = nullptr;
  // This format allocates the iterator, which must be freed separately from the reply. The "&s"
  // texts belong to the reply and are copied into the vector while it is still held.
  g_variant_get(reply, "(a(ss))", &iter);
  const gchar* number = nullptr;
  const gchar* text = nullptr;
  while (g_variant_iter_next(iter, "(&s&s)", &number, &text)) messages.emplace_back(number, text);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return messages;
}

}  // namespace portico::testing
