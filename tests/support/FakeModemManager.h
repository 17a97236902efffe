#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace portico::testing {

class PrivateBus;

// ModemManager as a test's peer: the python-dbusmock template tests/support/dbus/modemmanager.py
// running on `bus` under ModemManager's name, and the test's handle on it. The test adds and
// pulls out modems and reads what was sent, through the mock's own D-Bus interface. Calls block
// the calling thread until the mock answers; they never run the caller's loop. Test thread only.
class FakeModemManager {
 public:
  // Starts the mock and waits for its name; running() tells whether that worked.
  explicit FakeModemManager(PrivateBus& bus);
  ~FakeModemManager();
  FakeModemManager(const FakeModemManager&) = delete;
  FakeModemManager& operator=(const FakeModemManager&) = delete;

  bool running() const { return pid_ > 0; }
  // Ends the service (its name vanishes), as when ModemManager stops.
  void stop();

  // Adds a modem whose SIM has the text properties `sim` (OperatorName, OperatorIdentifier,
  // Imsi; empty: no SIM) and, when `messaging`, text messages. Returns its object path, or ""
  // when the mock refused.
  std::string addModem(const std::map<std::string, std::string>& sim, bool messaging);
  // Pulls the modem out.
  bool removeModem(const std::string& path);
  // Sets the modem's State (ModemManager's values: 3 disabled, 6 enabled, 8 registered), which
  // it announces; a modem below enabled refuses to make text messages.
  bool setModemState(const std::string& path, int state);
  // "" makes sends succeed; an error name makes them fail with that D-Bus error.
  bool setSendResult(const std::string& errorName);
  // (number, text) of every message sent so far.
  std::vector<std::pair<std::string, std::string>> sentMessages();

 private:
  PrivateBus& bus_;
  pid_t pid_ = -1;
  struct Connection;
  Connection* connection_ = nullptr;
};

}  // namespace portico::testing
