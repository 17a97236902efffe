#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace portico::testing {

class PrivateBus;

// GNOME Keyring's Secret Service (gnome-keyring-daemon --components=secrets) on a test's private
// bus, as the independent peer keychain tests store items in. Its keyrings live under `folder`
// (its HOME and XDG folders), so a daemon started again on the same folder finds the items of
// the one before, as after a restart of the session. The login keyring is unlocked with a
// password of the test's. Test thread only.
class KeyringDaemon {
 public:
  KeyringDaemon(PrivateBus& bus, std::filesystem::path folder);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Starts the daemon and waits until its default collection is there and unlocked.
  bool start();
  // Ends the daemon and waits until its name has left the bus.
  void stop();
  bool running() const { return pid_ > 0; }
  // Stops the daemon's process (SIGSTOP) so that it holds every call until thaw(): a service
  // that is slow to answer. Its name stays on the bus meanwhile.
  void freeze();
  void thaw();

  // The items of `application`, read by a separate client (python-dbus over the Secret Service
  // API, not libsecret) as "service account label secret" lines, sorted.
  std::vector<std::string> items(const std::string& application) const;

 private:
  PrivateBus& bus_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace portico::testing
