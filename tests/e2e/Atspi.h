#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

// GDBus's types, declared here so that this header needs no GLib header.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace portico::testing {

// The accessibility bus of a test, as a desktop session has one: a D-Bus session bus of the
// test's own with the AT-SPI bus launcher on it. While it lives, DBUS_SESSION_BUS_ADDRESS names
// it, so that programs the test starts meanwhile show their accessible objects there (GTK's
// bridge finds the bus through the launcher), and nobody else's. The launcher runs without a
// display, so it names its bus on no X server: programs of other tests on a shared display never
// find it. Main (test) thread only.
class AccessibilityBus {
 public:
  AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // False when dbus-daemon or at-spi-bus-launcher (at-spi2-core) could not be started.
  bool ok() const { return ok_; }
  // The session bus's address.
  const std::string& address() const { return bus_.address(); }

 private:
  // The tests keep the bridge out of their programs (tests/support/TestMain.cpp); the programs
  // started while this bus lives have it.
  ScopedChildEnv bridge_{"NO_AT_BRIDGE", std::nullopt};
  // What the bridge keeps is told by its stacks, which only the slow unwinder follows through
  // the libraries' frames (lsan.supp names the bridge).
  ScopedChildEnv unwind_;
  PrivateBus bus_{PrivateBus::Reach::kProgramsOnly};
  // The launcher's runtime folder, where it makes its bus's socket: without one of its own it
  // would use the user's cache folder, which every test run of the same user shares.
  TempDir runtime_;
  bool ok_ = false;
};

// One accessible object as assistive technology reads it.
struct AccessibleObject {
  struct Extents {
    int x = 0, y = 0, width = 0, height = 0;
  };
  int depth = 0;     // 0 for the application
  std::string role;  // AT-SPI's role name: "push button", "text", "label", "frame" ...
  std::string name;
  std::vector<std::string> states;  // AT-SPI's state nicks: "focused", "sensitive" ...
  std::optional<Extents> extents;   // on the screen, for objects with a place

  bool has(std::string_view state) const;
};

// The accessible objects of the application of process `pid` on `bus`, read over AT-SPI's D-Bus
// interfaces as assistive technology reads them (a connection to that bus alone, made for the
// call), the application first, then its objects depth first; web documents are listed without
// their content. Empty when the application is not on the bus (yet) or the reading did not end
// within `limit`.
std::vector<AccessibleObject> accessibleTree(
    const AccessibilityBus& bus, pid_t pid,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// The accessible objects of the application of process `pid` on `bus`, read again until `holds`
// is true of them or `limit` has passed: the last reading.
std::vector<AccessibleObject> accessibleTreeWhen(
    const AccessibilityBus& bus, pid_t pid,
    const std::function<bool(const std::vector<AccessibleObject>&)>& holds,
    std::chrono::milliseconds limit);

// The first object of `tree` with state `state`, or null.
const AccessibleObject* findWithState(const std::vector<AccessibleObject>& tree,
                                      std::string_view state);
// The first object of `tree` named `name` (with role `role` unless it is empty), or null.
const AccessibleObject* findNamed(const std::vector<AccessibleObject>& tree, std::string_view name,
                                  std::string_view role = {});

// The tree as lines, for failure messages.
std::string describe(const std::vector<AccessibleObject>& tree);

// The events of one kind that applications send on `bus`, heard as a screen reader hears them:
// the event is registered with the accessibility registry as a screen reader registers its
// listeners (applications' bridges send only what someone listens to; register before starting
// the application, which asks the registry when it starts), and each one sent is kept while this
// object lives, as the test's loop (GLib's default context) turns. Main (test) thread only.
class AccessibleEvents {
 public:
  // One event: the sender's process, the object's path, the event's detail ("accessible-name")
  // and its value when that is text (a new name).
  struct Event {
    pid_t pid = -1;
    std::string path;
    std::string detail;
    std::string text;
  };

  // Listens to `event`, AT-SPI's name of it ("object:property-change:accessible-name"), on `bus`
  // (which outlives this object).
  AccessibleEvents(const AccessibilityBus& bus, const std::string& event);
  ~AccessibleEvents();
  AccessibleEvents(const AccessibleEvents&) = delete;
  AccessibleEvents& operator=(const AccessibleEvents&) = delete;

  // False when the accessibility bus or the registry could not be reached.
  bool ok() const { return subscription_ != 0; }
  // The events heard so far, oldest first.
  const std::vector<Event>& heard() const { return heard_; }
  // Forgets the events heard so far.
  void clear() { heard_.clear(); }

 private:
  static void onSignal(GDBusConnection* connection, const char* sender, const char* path,
                       const char* interface, const char* member, GVariant* parameters,
                       void* data) noexcept;

  GDBusConnection* connection_ = nullptr;
  unsigned subscription_ = 0;
  std::vector<Event> heard_;
};

}  // namespace portico::testing
