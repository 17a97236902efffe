/*
 * Launches python-dbusmock processes on the private bus and waits until each one's name appears.
 * The GeoClue and compass fakes get their behaviour from template files, while the feedback fake
 * starts bare and is given its method over the peer's connection. A failed step is recorded as a
 * test failure and answered with -1.
 */
#include "tests/support/DesktopFakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/BusPeer.h"
#include "tests/support/PrivateBus.h"

namespace portico::testing {
namespace {

pid_t startMock(PrivateBus& bus, const std::vector<std::string>& arguments, const char* name) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = bus.start(argv);
  if (pid <= 0 || !bus.waitForName(name)) {
    ADD_FAILURE() << "the fake " << name << " did not come up";
    return -1;
  }
  return pid;
}

// Only the presence of a reply counts, so a method returning nothing, "()", succeeds. A peer that
// never connected fails here with an empty error text.
bool setUp(BusPeer& peer, const char* name, const char* path, const char* method,
           const std::string& arguments) {
  std::string error;
  if (peer.call(name, path, kDBusMockInterface, method, arguments, &error)) return true;
  ADD_FAILURE() << name << ": " << method << " failed: " << error;
  return false;
}

// Without PORTICO_SOURCE_DIR the path is relative, so the test must then run from the source root.
std::string templatePath(const char* file) {
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/support/dbusmock/" + file;
}

}  // namespace

pid_t startFakeGeoClue(PrivateBus& bus) {
  return startMock(bus, {"--template", templatePath("geoclue2.py")}, kFakeGeoClueName);
}

pid_t startFakeCompass(PrivateBus& bus) {
  return startMock(bus, {"--template", templatePath("sensorproxy_compass.py")},
                   kFakeSensorProxyName);
}

pid_t startFakeFeedbackd(PrivateBus& bus, BusPeer& peer) {
  const pid_t pid =
      startMock(bus, {"org.sigxcpu.Feedback", "/org/sigxcpu/Feedback", "org.sigxcpu.Feedback"},
                "org.sigxcpu.Feedback");
  // The name is on the bus before TriggerFeedback exists, so code under test should call it only
  // after this returns. The added method takes ssa{sv}i and answers 1 every time.
  if (pid <= 0 || !setUp(peer, "org.sigxcpu.Feedback", "/org/sigxcpu/Feedback", "AddMethod",
                         "('org.sigxcpu.Feedback', 'TriggerFeedback', 'ssa{sv}i', 'u', "
                         "'ret = 1')")) {
    return -1;
  }
  return pid;
}

}  // namespace portico::testing
