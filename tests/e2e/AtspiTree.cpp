/*
 * Runs a private dbus-daemon for a test and reads the accessible objects of applications chosen by
 * a part of their name. readAccessibleTree asks the session bus for the accessibility bus's
 * address, connects there, and has read() collect each matching child of the registry's root into
 * one flat list, parents before children. A failed call leaves its fields at their defaults and
 * the reading goes on. An empty list can therefore mean an unreachable bus as well as an absent
 * application.
 */
#include "tests/e2e/AtspiTree.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "tests/e2e/E2EFixture.h"

namespace portico::testing {
namespace {

// Holds for each call alone; the reading as a whole has no deadline, only the bounds on nodes and
// depth.
constexpr int kCallLimitMs = 5000;
// Counts the nodes of all matching applications together, since they share one list.
constexpr size_t kMostNodes = 5000;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Calls `method` of `interface` on `path` of `bus` with `parameters`; null on failure.
GVariant* call(GDBusConnection* connection, const std::string& bus, const std::string& path,
               const char* interface, const char* method, GVariant* parameters) {
  // Takes over floating `parameters`, so callers pass g_variant_new's result without releasing it.
  // The reply is the caller's to unref.
  return g_dbus_connection_call_sync(connection, bus.c_str(), path.c_str(), interface, method,
                                     parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
                                     nullptr, nullptr);
}

// Empty when the call fails or the value is not a string. The value unwrapped from the reply has
// its own reference to release.
std::string nameOf(GDBusConnection* connection, const std::string& bus, const std::string& path) {
  std::string name;
  if (GVariant* reply = call(connection, bus, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"))) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      name = g_variant_get_string(value, nullptr);
    }
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  return name;
}

// Gives bus name and path together, since a child may be on another connection than its parent.
// Empty on failure, as for an object without children.
std::vector<std::pair<std::string, std::string>> childrenOf(GDBusConnection* connection,
                                                            const std::string& bus,
                                                            const std::string& path) {
  std::vector<std::pair<std::string, std::string>> children;
  GVariant* reply =
      call(connection, bus, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr);
  if (reply == nullptr) return children;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* childBus = nullptr;
  const gchar* childPath = nullptr;
  // The strings are lent by the reply, so they are copied before it is released.
  while (g_variant_iter_next(iter, "(&s&o)", &childBus, &childPath)) {
    children.emplace_back(childBus, childPath);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return children;
}

void read(GDBusConnection* connection, const std::string& bus, const std::string& path, int depth,
          std::vector<AccessibleNode>& out) {
  // Depth 64 is still read. The bound also stops objects that list each other as children.
  if (out.size() >= kMostNodes || depth > 64) return;
  AccessibleNode node;
  node.depth = depth;
  node.name = nameOf(connection, bus, path);
  if (GVariant* reply =
          call(connection, bus, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr)) {
    const gchar* role = nullptr;
    g_variant_get(reply, "(&s)", &role);
    node.role = role != nullptr ? role : "";
    g_variant_unref(reply);
  }
  if (GVariant* reply =
          call(connection, bus, path, "org.a11y.atspi.Accessible", "GetState", nullptr)) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(au)", &iter);
    std::vector<guint32> words;
    guint32 word = 0;
    while (g_variant_iter_next(iter, "u", &word)) words.push_back(word);
    g_variant_iter_free(iter);
    // State 35 is bit 35 % 32 = 3 of word 35 / 32 = 1. A state beyond the words received counts as
    // unset instead of being read past the end.
    auto has = [&](int state) {
      const size_t index = static_cast<size_t>(state) / 32;
      return index < words.size() && (words[index] & (1u << (state % 32))) != 0;
    };
    node.focused = has(ATSPI_STATE_FOCUSED);
    node.showing = has(ATSPI_STATE_SHOWING);
    node.sensitive = has(ATSPI_STATE_SENSITIVE);
    g_variant_unref(reply);
  }
  bool component = false;
  if (GVariant* reply =
          call(connection, bus, path, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr)) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string(name) == "org.a11y.atspi.Component") component = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  // Without the Component interface, or when GetExtents fails, the place stays all zeros, so a
  // width of 0 does not prove that the object was measured.
  if (!component) {
    // No place on the screen.
  } else if (GVariant* reply = call(connection, bus, path, "org.a11y.atspi.Component", "GetExtents",
                                    g_variant_new("(u)", 0u))) {  // screen coordinates
    g_variant_get(reply, "((iiii))", &node.x, &node.y, &node.width, &node.height);
    g_variant_unref(reply);
  }
  // Added before the children are read, which puts every parent ahead of its descendants.
  out.push_back(node);
  for (const auto& [childBus, childPath] : childrenOf(connection, bus, path)) {
    read(connection, childBus, childPath, depth + 1, out);
  }
}

// Opens a connection of its own to `address`, which the caller must unref. The message bus flag
// has GDBus register with the daemon, without which no call would be routed.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // With --nofork the process started is the daemon itself, so `pid_` is the one to signal later.
  // The daemon writes its address to descriptor 3, apart from its ordinary output.
  auto [pid, address] = startProgramSayingLine(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
      dir / "dbus.txt");
  pid_ = pid;
  address_ = address;
}

PrivateSessionBus::~PrivateSessionBus() {
  // A process id of 0 or -1 would make kill signal the test's own process group or every process
  // it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitFor(pid_);
}

std::vector<AccessibleNode> readAccessibleTree(const std::string& sessionAddress,
                                               const std::string& application) {
  std::vector<AccessibleNode> nodes;
  GDBusConnection* session = connect(sessionAddress);
  if (session == nullptr) return nodes;
  std::string a11yAddress;
  if (GVariant* reply =
          call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr)) {
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    a11yAddress = address != nullptr ? address : "";
    g_variant_unref(reply);
  }
  // The session connection is needed only for the address.
  g_object_unref(session);
  if (a11yAddress.empty()) return nodes;
  GDBusConnection* a11y = connect(a11yAddress);
  if (a11y == nullptr) return nodes;
  const std::string wanted = lower(application);
  for (const auto& [bus, path] :
       childrenOf(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
    // Matches any part of the name in lower case: "Port" finds "portico". An empty `application`
    // is found in every name and so selects all applications.
    if (lower(nameOf(a11y, bus, path)).find(wanted) == std::string::npos) continue;
    // The loop goes on after a match, so several applications follow one another in the list, each
    // starting again at depth 0.
    read(a11y, bus, path, 0, nodes);
  }
  g_object_unref(a11y);
  return nodes;
}

}  // namespace portico::testing
