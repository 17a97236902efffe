/*
 * Reads other programs' accessible objects and events through D-Bus calls made directly on the
 * accessibility bus. A reading asks the launcher on the session bus for that bus's address,
 * connects there, picks the application by process id among the registry root's children and walks
 * its objects into a flat list. A Reader carries the connection and one deadline along this path;
 * a call attempted past the deadline marks it late, and accessibleTree then drops what was read.
 * AccessibleEvents reaches the bus the same way, registers with the registry and then subscribes
 * to the matching signal. The search and print functions work on a finished list without a bus.
 */
#include "tests/e2e/Atspi.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "tests/support/ScopedEnv.h"

namespace portico::testing {
namespace {

// Each call waits this long at most on a program that hangs; the whole reading has its own limit.
constexpr int kCallLimitMs = 5000;
// Reaching this bound or kDeepest does not mark the reading late: the tree comes back cut short,
// not empty.
constexpr size_t kMostObjects = 4000;
// An object at depth 64 is still read, one at 65 is not. This also ends a walk through objects
// that name each other as children.
constexpr int kDeepest = 64;

using Clock = std::chrono::steady_clock;

// One walk over one connection to the accessibility bus, until its deadline.
class Reader {
 public:
  // Borrows the connection without taking a reference, so the caller must keep it until the reader
  // is done.
  Reader(GDBusConnection* connection, Clock::time_point end) : connection_(connection), end_(end) {}

  // Calls `method` of `interface` on the object `path` of `bus`; null on failure or once the
  // reading's time is up.
  GVariant* call(const std::string& bus, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters) {
    // Rounds down to whole milliseconds, so less than one left counts as none. With 12000 left the
    // call below may take 5000, with 3000 left only 3000.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    // GDBus takes a timeout of -1 as its own default, so a time already past must not reach the
    // call.
    if (left <= 0) {
      late_ = true;
      // The call below would take over a floating `parameters`; as it is not made, the variant is
      // sunk and released here. Callers can thus pass g_variant_new's result directly on either
      // path.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    // The reply belongs to the caller, who must unref it. No error is collected, so a timeout and
    // a refusal look the same.
    return g_dbus_connection_call_sync(
        connection_, bus.c_str(), path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, int(std::min<long long>(left, kCallLimitMs)), nullptr, nullptr);
  }

  // The string property `property` of the object's Accessible interface.
  std::string property(const std::string& bus, const std::string& path, const char* property) {
    // Stays empty when the call fails or the value is not a string; callers cannot tell that from
    // a property that is empty.
    std::string text;
    if (GVariant* reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.atspi.Accessible", property))) {
      GVariant* value = nullptr;
      // Get wraps the value in a variant. Unwrapping gives a reference of its own, released
      // separately from the reply.
      g_variant_get(reply, "(v)", &value);
      if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        text = g_variant_get_string(value, nullptr);
      }
      if (value != nullptr) g_variant_unref(value);
      g_variant_unref(reply);
    }
    return text;
  }

  // Each child is a bus name and a path, because a child can live on another connection than its
  // parent: the registry's root lists objects of the applications. A failed call gives an empty
  // list, as a leaf does.
  std::vector<std::pair<std::string, std::string>> childrenOf(const std::string& bus,
                                                              const std::string& path) {
    std::vector<std::pair<std::string, std::string>> children;
    GVariant* reply = call(bus, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr);
    if (reply == nullptr) return children;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* childBus = nullptr;
    const gchar* childPath = nullptr;
    // The & formats lend pointers into the reply, so the strings are copied into `children` before
    // the reply is released.
    while (g_variant_iter_next(iter, "(&s&o)", &childBus, &childPath)) {
      children.emplace_back(childBus, childPath);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return children;
  }

  // The process that owns the connection `bus` on the accessibility bus, or -1.
  pid_t ownerOf(const std::string& bus) {
    // The bus daemon answers this, not the program asked about, so a hanging program still has an
    // owner.
    pid_t pid = -1;
    if (GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()))) {
      guint32 owner = 0;
      g_variant_get(reply, "(u)", &owner);
      pid = pid_t(owner);
      g_variant_unref(reply);
    }
    return pid;
  }

  // Adds the object before its children, so a parent precedes its descendants and the depths are
  // enough to rebuild the tree. A failed call leaves its field empty, but the object is still
  // listed.
  void walk(const std::string& bus, const std::string& path, int depth,
            std::vector<AccessibleObject>& out) {
    // Once the reader is late, this check also unwinds the recursion without further calls for the
    // remaining siblings.
    if (late_ || out.size() >= kMostObjects || depth > kDeepest) return;
    AccessibleObject node;
    node.depth = depth;
    node.name = property(bus, path, "Name");
    if (GVariant* reply = call(bus, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr)) {
      const gchar* role = nullptr;
      g_variant_get(reply, "(&s)", &role);
      node.role = role != nullptr ? role : "";
      g_variant_unref(reply);
    }
    node.states = statesOf(bus, path);
    // An object without the Component interface keeps `extents` unset, which differs from a
    // rectangle of zeros.
    if (hasComponent(bus, path)) {
      if (GVariant* reply = call(bus, path, "org.a11y.atspi.Component", "GetExtents",
                                 g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)))) {
        AccessibleObject::Extents e;
        g_variant_get(reply, "((iiii))", &e.x, &e.y, &e.width, &e.height);
        node.extents = e;
        g_variant_unref(reply);
      }
    }
    // A web document's content belongs to the web process, not to the program's screens.
    const bool document = node.role == "document web" || node.role == "document frame";
    // The move empties the role, so `document` has to be worked out before it.
    out.push_back(std::move(node));
    if (document) return;
    for (const auto& [childBus, childPath] : childrenOf(bus, path)) {
      walk(childBus, childPath, depth + 1, out);
    }
  }

  bool late() const { return late_; }

 private:
  // The nicks of the object's states ("focused", "showing" ...), as libatspi names them.
  std::vector<std::string> statesOf(const std::string& bus, const std::string& path) {
    std::vector<std::string> states;
    GVariant* reply = call(bus, path, "org.a11y.atspi.Accessible", "GetState", nullptr);
    if (reply == nullptr) return states;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(au)", &iter);
    // The enum class is held while its nicks are looked up; they are copied into `states` before
    // it is released.
    auto* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
    guint32 word = 0;
    // The states come as a bit set in 32-bit words, lowest states first: bit 3 of the second word
    // is state 1 * 32 + 3 = 35.
    for (int index = 0; g_variant_iter_next(iter, "u", &word); ++index) {
      for (int bit = 0; bit < 32; ++bit) {
        if ((word & (1u << bit)) == 0) continue;
        // A bit that this libatspi has no name for gives null and is left out.
        if (const GEnumValue* value = g_enum_get_value(type, index * 32 + bit)) {
          states.emplace_back(value->value_nick);
        }
      }
    }
    g_type_class_unref(type);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return states;
  }

  // False also when the call fails, so walk then does not ask for extents.
  bool hasComponent(const std::string& bus, const std::string& path) {
    bool component = false;
    GVariant* reply = call(bus, path, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr);
    if (reply == nullptr) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      component = component || std::string_view(name) == "org.a11y.atspi.Component";
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return component;
  }

  GDBusConnection* connection_;
  Clock::time_point end_;
  // Never reset: it lets accessibleTree tell a reading that ran out of time from a complete one.
  bool late_ = false;
};

// Opens a new connection, not the process-wide one that g_bus_get_sync shares, so the address
// given is the one used. The message bus flag makes GDBus introduce itself to the daemon, which
// routes calls only after that. The caller owns the result.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A connection of its own to the accessibility bus that `bus` launches (null when it cannot be
// reached before `end`).
GDBusConnection* connectToAccessibilityBus(const AccessibilityBus& bus, Clock::time_point end) {
  if (!bus.ok()) return nullptr;
  GDBusConnection* session = connect(bus.address());
  if (session == nullptr) return nullptr;
  std::string a11yAddress;
  {
    // The block ends the reader before the session connection it borrows is released; that
    // connection serves only to learn the address.
    Reader reader(session, end);
    if (GVariant* reply =
            reader.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr)) {
      const gchar* address = nullptr;
      g_variant_get(reply, "(&s)", &address);
      a11yAddress = address != nullptr ? address : "";
      g_variant_unref(reply);
    }
  }
  g_object_unref(session);
  return a11yAddress.empty() ? nullptr : connect(a11yAddress);
}

// AT-SPI's name of an event ("object:property-change:accessible-name") as the D-Bus signal that
// carries it: its interface, member and detail (the signal's first argument).
struct EventSignal {
  std::string interface;
  std::string member;
  std::string detail;
};
// For "object:property-change:accessible-name" the colons are at 6 and 22, so the member is the 22
// - 6 - 1 = 15 characters "property-change". The result is the interface
// org.a11y.atspi.Event.Object, the member PropertyChange and the detail "accessible-name", which
// keeps its hyphen.
EventSignal signalOf(const std::string& event) {
  auto camel = [](std::string_view words) {
    std::string name;
    bool upper = true;
    for (char c : words) {
      if (c == '-') {
        upper = true;
      } else {
        name += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
    }
    return name;
  };
  // The event must hold at least one colon. Without a second one the member runs to the end and
  // the detail stays empty.
  const size_t first = event.find(':');
  const size_t second = event.find(':', first + 1);
  EventSignal signal;
  signal.interface = "org.a11y.atspi.Event." + camel(event.substr(0, first));
  signal.member = camel(event.substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  if (second != std::string::npos) signal.detail = event.substr(second + 1);
  return signal;
}

}  // namespace

// Each early return leaves `subscription_` at 0, which is what ok() tests. The calls share one
// deadline of 20 seconds.
AccessibleEvents::AccessibleEvents(const AccessibilityBus& bus, const std::string& event) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  connection_ = connectToAccessibilityBus(bus, end);
  if (connection_ == nullptr) return;
  Reader reader(connection_, end);
  // In the signature, @as takes a ready-made string array, here an empty one.
  GVariant* registered = reader.call(
      "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
      "RegisterEvent", g_variant_new("(s@ass)", event.c_str(), g_variant_new_strv(nullptr, 0), ""));
  if (registered == nullptr) return;
  g_variant_unref(registered);
  const EventSignal signal = signalOf(event);
  // A null sender hears all applications, and a null first argument accepts every detail. GLib
  // keeps `this` as plain data, so the object must stay at its address, hence no copying.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, signal.interface.c_str(), signal.member.c_str(), nullptr,
      signal.detail.empty() ? nullptr : signal.detail.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      &AccessibleEvents::onSignal, this, nullptr);
}

AccessibleEvents::~AccessibleEvents() {
  // Unsubscribes while the connection still exists and before the object that onSignal writes to
  // is gone.
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  if (connection_ != nullptr) g_object_unref(connection_);
}

// Called from GLib's C code, through which no exception may unwind; noexcept ends the program
// instead.
void AccessibleEvents::onSignal(GDBusConnection* connection, const char* sender, const char* path,
                                const char*, const char*, GVariant* parameters,
                                void* data) noexcept {
  auto* events = static_cast<AccessibleEvents*>(data);
  Event event;
  event.path = path != nullptr ? path : "";
  // A signal with a body of another shape is still recorded, with its path and process but no
  // detail or text.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) {
    GVariant* detail = g_variant_get_child_value(parameters, 0);
    event.detail = g_variant_get_string(detail, nullptr);
    g_variant_unref(detail);
    // The fourth argument is a variant holding the value, so both the box and its content are
    // references to release.
    GVariant* boxed = g_variant_get_child_value(parameters, 3);
    GVariant* value = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      event.text = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    g_variant_unref(boxed);
  }
  // A deadline of its own, as the constructor's has long passed. The process is asked for at once,
  // since a sender that has left the bus has no owner to report; the loop waits here meanwhile.
  Reader reader(connection, Clock::now() + std::chrono::seconds(5));
  event.pid = sender != nullptr ? reader.ownerOf(sender) : -1;
  events->heard_.push_back(std::move(event));
}

namespace {

// Appends to the options already set: "a=1" becomes "a=1:fast_unwind_on_malloc=0". When the
// variable is unset the result begins with the separator.
std::string withSlowUnwinding(const char* options) {
  return std::string(options != nullptr ? options : "") + ":fast_unwind_on_malloc=0";
}

}  // namespace

// The header declares `bridge_` and `unwind_` before `bus_`, so both are in force before the bus
// starts and outlast it. Each early return leaves `ok_` false.
AccessibilityBus::AccessibilityBus()
    : unwind_("LSAN_OPTIONS", withSlowUnwinding(std::getenv("LSAN_OPTIONS"))) {
  if (!bus_.running()) return;
  // Without a display the launcher leaves every X server alone: the tests' programs find the
  // bus through the session bus.
  ScopedChildEnv noDisplay("DISPLAY", std::nullopt);
  // These guards end with the constructor, so they cover the launcher's start and not the programs
  // a test starts later.
  ScopedChildEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedChildEnv runtime("XDG_RUNTIME_DIR", runtime_.path().string());
  if (bus_.start({"/usr/libexec/at-spi-bus-launcher"}) <= 0) return;
  // A started launcher is not yet on the bus; waiting for its name keeps a later GetAddress from
  // coming too early.
  ok_ = bus_.waitForName("org.a11y.Bus");
}

// Compares whole nicks: "focus" does not match "focused".
bool AccessibleObject::has(std::string_view state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

std::vector<AccessibleObject> accessibleTree(const AccessibilityBus& bus, pid_t pid,
                                             std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::vector<AccessibleObject> tree;
  GDBusConnection* a11y = connectToAccessibilityBus(bus, end);
  if (a11y == nullptr) return tree;
  Reader reader(a11y, end);
  for (const auto& [app, path] :
       reader.childrenOf("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
    // An owner that cannot be told is -1, which is no real process id, so that application is
    // passed over. The first match ends the search.
    if (reader.ownerOf(app) != pid) continue;
    reader.walk(app, path, 0, tree);
    break;
  }
  g_object_unref(a11y);
  // A partial tree would look like one whose objects are missing, so it is dropped.
  if (reader.late()) tree.clear();
  return tree;
}

std::vector<AccessibleObject> accessibleTreeWhen(
    const AccessibilityBus& bus, pid_t pid,
    const std::function<bool(const std::vector<AccessibleObject>&)>& holds,
    std::chrono::milliseconds limit) {
  std::vector<AccessibleObject> tree;
  const auto end = Clock::now() + limit;
  do {
    // Reads at least once, even with a `limit` of zero. `limit` decides only whether another
    // reading begins; each reading runs under accessibleTree's default limit. `holds` must accept
    // an empty tree, which it gets until the application is on the bus.
    tree = accessibleTree(bus, pid);
    if (holds(tree)) break;
  } while (Clock::now() < end);
  return tree;
}

// The result points into `tree`, so it is valid only while that vector lives unchanged;
// findNamed's is too.
const AccessibleObject* findWithState(const std::vector<AccessibleObject>& tree,
                                      std::string_view state) {
  for (const AccessibleObject& node : tree) {
    if (node.has(state)) return &node;
  }
  return nullptr;
}

// In a tree in walk's order, an outer object is found before an inner one of the same name and
// role.
const AccessibleObject* findNamed(const std::vector<AccessibleObject>& tree, std::string_view name,
                                  std::string_view role) {
  for (const AccessibleObject& node : tree) {
    if (node.name == name && (role.empty() || node.role == role)) return &node;
  }
  return nullptr;
}

// A "push button" named "Login" at depth 2, showing, at 10,20 and 80 by 30 in size, gives four
// spaces and then [push button] "Login" showing @10,20 80x30. Objects without extents have no @
// part.
std::string describe(const std::vector<AccessibleObject>& tree) {
  std::string text;
  for (const AccessibleObject& node : tree) {
    text += std::string(size_t(node.depth) * 2, ' ') + "[" + node.role + "] \"" + node.name + "\"";
    for (const std::string& state : node.states) text += " " + state;
    if (node.extents) {
      text += " @" + std::to_string(node.extents->x) + "," + std::to_string(node.extents->y) + " " +
              std::to_string(node.extents->width) + "x" + std::to_string(node.extents->height);
    }
    text += "\n";
  }
  return text;
}

}  // namespace portico::testing
