#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"

namespace portico::testing {

// A D-Bus session bus of the test's own: a dbus-daemon started for the life of the object, with
// DBUS_SESSION_BUS_ADDRESS pointing at it meanwhile, so code under test that looks services up on
// the session bus finds the test's fakes and never the machine's bus. Programs started through
// `start` (fake services, python-dbusmock, gnome-keyring-daemon) end with it. Test thread only.
class PrivateBus {
 public:
  // Who finds the bus as their session bus.
  enum class Reach {
    // This process (ScopedEnv: make the bus before the test's threads start) and the programs
    // the test starts.
    kThisProcessAndPrograms,
    // Only the programs the test starts (ScopedChildEnv) and those started through start(); code
    // of the test's own reaches the bus by its address().
    kProgramsOnly,
  };
  explicit PrivateBus(Reach reach = Reach::kThisProcessAndPrograms);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False when dbus-daemon could not be started; `address` is then empty.
  bool running() const { return daemon_ > 0; }
  const std::string& address() const { return address_; }

  // Starts `argv` (argv[0] looked up in PATH when it holds no '/') with the bus in its
  // environment. Returns its process id, or -1. It is killed when `stop` is called or the bus ends.
  pid_t start(const std::vector<std::string>& argv);
  // Ends a program `start` began (SIGTERM, then waits for it).
  void stop(pid_t program);

  // Waits until `name` has an owner on the bus, up to `limit`. Asks the bus itself
  // (NameHasOwner), so it waits on the service's registration rather than on a guess.
  bool waitForName(const std::string& name,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until `name` has no owner, up to `limit`.
  bool waitForNameGone(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  bool nameHasOwner(const std::string& name) const;

  std::filesystem::path folder_;
  pid_t daemon_ = -1;
  std::string address_;
  std::vector<pid_t> programs_;
  std::optional<ScopedEnv> env_;
  std::optional<ScopedChildEnv> childEnv_;
};

}  // namespace portico::testing
