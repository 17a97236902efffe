/*
 * Launches the daemon through the private bus and judges its state from outside, by D-Bus calls,
 * since a live process says nothing about whether the keyring can be used yet. start() prepares
 * the folder, spawns the process, waits for its bus name and then polls the default collection;
 * any failure goes through stop(), so a false return leaves no process behind. pid_ is the one
 * piece of state the methods share: positive while a daemon is held, -1 otherwise.
 */
#include "tests/support/KeyringDaemon.h"

#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/PrivateBus.h"

namespace portico::testing {
namespace {

// Both the name start() and stop() watch on the bus and the destination of the calls below.
constexpr const char* kName = "org.freedesktop.secrets";

// Makes one shell word of any text: inside single quotes only the quote itself is special, so each
// one closes the string, adds an escaped quote and opens it again. For example it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// True when the Secret Service names an unlocked default collection.
bool defaultCollectionUnlocked(const std::string& address) {
  // A connection of its own for each poll, dropped before returning. Any failed step gives false,
  // which start() takes as "not yet" and tries again.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool unlocked = false;
  GVariant* alias = g_dbus_connection_call_sync(
      bus, kName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (alias != nullptr) {
    const gchar* path = nullptr;
    // "&o" lends a pointer into `alias`, so `alias` is released only after the last use of `path`.
    g_variant_get(alias, "(&o)", &path);
    // The service answers "/" when the alias names no collection.
    if (std::string(path) != "/") {
      GVariant* locked = g_dbus_connection_call_sync(
          bus, kName, path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (locked != nullptr) {
        GVariant* value = nullptr;
        // Unpacking "v" hands over a new reference, hence the separate unref of `value`.
        g_variant_get(locked, "(v)", &value);
        unlocked =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(locked);
      }
    }
    g_variant_unref(alias);
  }
  g_object_unref(bus);
  return unlocked;
}

}  // namespace

// Only a reference to the bus is kept, and the destructor may still call it: the bus must outlive
// this object.
KeyringDaemon::KeyringDaemon(PrivateBus& bus, std::filesystem::path folder)
    : bus_(bus), folder_(std::move(folder)) {}

KeyringDaemon::~KeyringDaemon() { stop(); }

bool KeyringDaemon::start() {
  if (!bus_.running()) return false;
  std::filesystem::create_directories(folder_ / "run");
  // The runtime folder has to be private to its owner (mode 0700), as XDG_RUNTIME_DIR requires.
  std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
  std::ofstream(folder_ / "password") << "portico-test";
  const std::string f = folder_.string();
  // `exec` and then env replace the shell in place, so pid_ is the daemon's own and the signals of
  // freeze() and thaw() reach it rather than a parent shell. --unlock reads the password from
  // standard input, hence the redirected file.
  pid_ = bus_.start({"/bin/sh", "-c",
                     "exec env HOME=" + quoted(f) + " XDG_DATA_HOME=" + quoted(f + "/data") +
                         " XDG_CONFIG_HOME=" + quoted(f + "/config") +
                         " XDG_RUNTIME_DIR=" + quoted(f + "/run") +
                         " gnome-keyring-daemon --foreground --components=secrets --unlock < " +
                         quoted(f + "/password")});
  if (pid_ <= 0 || !bus_.waitForName(kName)) {
    stop();
    return false;
  }
  // The daemon takes its name before it has unlocked the login keyring: wait for that too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!defaultCollectionUnlocked(bus_.address())) {
    // Looked at only between polls, and a poll may itself block in two calls of up to 5 seconds
    // each, so start() can take longer than the 20 seconds.
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void KeyringDaemon::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void KeyringDaemon::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void KeyringDaemon::stop() {
  if (pid_ <= 0) return;
  thaw();  // a stopped process ends only once it runs again
  bus_.stop(pid_);
  // Makes a second stop(), such as the destructor's, do nothing.
  pid_ = -1;
  // Without this wait, a start() right afterwards could take the old daemon's name for the new
  // one's.
  bus_.waitForNameGone(kName);
}

std::vector<std::string> KeyringDaemon::items(const std::string& application) const {
  const std::filesystem::path script = folder_ / "items.py";
  // Prints only what SearchItems returns as unlocked. Secret bytes that are not valid UTF-8 come
  // out as backslash escapes, so they cannot make the script fail.
  std::ofstream(script) << R"(import sys
import dbus
bus = dbus.SessionBus()
name = 'org.freedesktop.secrets'
service = dbus.Interface(bus.get_object(name, '/org/freedesktop/secrets'),
                         'org.freedesktop.Secret.Service')
_, session = service.OpenSession('plain', dbus.String('', variant_level=1))
unlocked, _ = service.SearchItems({'application': sys.argv[1]})
for path in unlocked:
    item = bus.get_object(name, path)
    attributes = item.Get('org.freedesktop.Secret.Item', 'Attributes',
                          dbus_interface='org.freedesktop.DBus.Properties')
    label = item.Get('org.freedesktop.Secret.Item', 'Label',
                     dbus_interface='org.freedesktop.DBus.Properties')
    secret = dbus.Interface(item, 'org.freedesktop.Secret.Item').GetSecret(session)
    print(attributes['service'], attributes['account'], label,
          bytes(secret[2]).decode(errors='backslashreplace'))
)";
  std::vector<std::string> lines;
  // On the keyring's bus, whichever bus this process's own environment names.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS=" + quoted(bus_.address()) +
                              " /usr/bin/python3 " + quoted(script.string()) + " " +
                              quoted(application);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), out) != nullptr) {
    std::string line = buffer.data();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  pclose(out);
  // Fixes the order, so tests can compare whole lists.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace portico::testing
