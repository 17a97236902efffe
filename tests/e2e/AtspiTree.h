#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace portico::testing {

// A D-Bus session bus of the test's own (dbus-daemon), behind which the desktop's accessibility
// bus starts on demand (at-spi-bus-launcher, through the session's service files). Programs the
// test starts with DBUS_SESSION_BUS_ADDRESS set to address() show their accessible objects there,
// and nobody else's do. Main (test) thread only.
class PrivateSessionBus {
 public:
  // Starts the bus (its output in `dir`/dbus.txt); ok() says whether it answered within a minute.
  explicit PrivateSessionBus(const std::filesystem::path& dir);
  // Ends the bus.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// One accessible object as a screen reader reads it over AT-SPI.
struct AccessibleNode {
  std::string role;  // AT-SPI's role name: "push button", "label", "text", "frame"...
  std::string name;
  bool focused = false;
  bool showing = false;
  bool sensitive = false;
  int depth = 0;  // 0: the application
  // Its place on the screen.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The accessible objects of the applications on the accessibility bus behind the session bus at
// `sessionAddress` whose name holds `application` (ASCII case ignored), depth first, read over
// AT-SPI's D-Bus interfaces as assistive technology reads them; empty when none is there. Reads
// at most a few thousand objects, each call with a deadline.
std::vector<AccessibleNode> readAccessibleTree(const std::string& sessionAddress,
                                               const std::string& application);

}  // namespace portico::testing
