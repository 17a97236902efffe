#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/PrivateBus.h"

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
  ScopedEnv bridge_{"NO_AT_BRIDGE", std::nullopt};
  PrivateBus bus_;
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

// The first object of `tree` with state `state`, or null.
const AccessibleObject* findWithState(const std::vector<AccessibleObject>& tree,
                                      std::string_view state);
// The first object of `tree` named `name` (with role `role` unless it is empty), or null.
const AccessibleObject* findNamed(const std::vector<AccessibleObject>& tree, std::string_view name,
                                  std::string_view role = {});

// The tree as lines, for failure messages.
std::string describe(const std::vector<AccessibleObject>& tree);

}  // namespace portico::testing
