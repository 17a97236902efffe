#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnv.h"

namespace portico::testing {

// The accessibility bus of a test, as a desktop session has one: a D-Bus session bus of the
// test's own with the AT-SPI bus launcher on it. While it lives, DBUS_SESSION_BUS_ADDRESS names
// it, so that programs the test starts meanwhile show their accessible objects there (GTK's
// bridge finds the bus through the launcher), and nobody else's. The launcher runs without a
// display, so it names its bus on no X server. Main (test) thread only.
class AccessibilityBus {
 public:
  AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // False when dbus-daemon or at-spi-bus-launcher (at-spi2-core) could not be started.
  bool ok() const { return ok_; }

 private:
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

// The accessible objects of the application of process `pid`, read over the accessibility bus
// (AccessibilityBus) by a program of the tests' own, the application first, then its objects
// depth first; web documents are listed without their content. Empty when the application is
// not on the bus (yet) or the reader did not answer within `limit`.
std::vector<AccessibleObject> accessibleTree(
    pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The first object of `tree` with state `state`, or null.
const AccessibleObject* findWithState(const std::vector<AccessibleObject>& tree,
                                      std::string_view state);
// The first object of `tree` named `name` (with role `role` unless it is empty), or null.
const AccessibleObject* findNamed(const std::vector<AccessibleObject>& tree, std::string_view name,
                                  std::string_view role = {});

// The tree as lines, for failure messages.
std::string describe(const std::vector<AccessibleObject>& tree);

}  // namespace portico::testing
