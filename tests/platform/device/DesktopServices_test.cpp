#include "platform/device/dbus/DesktopServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/device/LocationManager.h"
#include "platform/device/ProfileLocationService.h"
#include "platform/device/SystemSound.h"
#include "platform/device/dbus/Bus.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/platform/device/LocationRecorder.h"
#include "tests/support/BusPeer.h"
#include "tests/support/DesktopFakes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopReaper.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using testing::kDBusMockInterface;
using testing::kFakeCompassPath;
using testing::kFakeGeoClueControl;
using testing::kFakeGeoClueManager;
using testing::kFakeGeoClueName;
using testing::kFakeSensorProxyName;
constexpr const char* kAppId = "com.portico.test";

// The desktop's services as fakes on a bus of the test's own, which stands for both the system
// bus (PORTICO_SYSTEM_BUS_ADDRESS) and the session bus.
class DesktopServicesTest : public ::testing::Test, public testing::LocationRecorder {
 protected:
  DesktopServicesTest() {
    auto glib = GlibRunLoop::createForMainThread();
    loop = std::shared_ptr<RunLoop>(std::move(glib));
  }

  pid_t startGeoClue() { return testing::startFakeGeoClue(bus); }
  void setLocation(double latitude, double longitude, double accuracy) {
    ASSERT_TRUE(peer.call(kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, "SetLocation",
                          "(" + std::to_string(latitude) + ", " + std::to_string(longitude) + ", " +
                              std::to_string(accuracy) + ")"));
  }

  // The location service of `profile` with the desktop's sources, and one manager on it that
  // records what it is told.
  // How long GeoClue may take to start a client here unless a test says otherwise: far longer
  // than the application's wait (GeoClueClient::kDefaultAgentWaitMs), since the fake GeoClue, a
  // program of its own on a loaded machine, may answer late; an answer that comes late is no
  // fault.
  static constexpr int kAgentWaitMs = 60'000;

  void makeService(const DeviceProfile& profile, int agentWaitMs = kAgentWaitMs) {
    auto made = ProfileLocationService::fromProfile(profile, loop, Clock::system()->now());
    ASSERT_TRUE(made.ok());
    service = *made;
    useDesktopLocation(*service, kAppId, agentWaitMs);
    manager = managerOn(service);
  }
  bool spin(const std::function<bool()>& predicate, std::string_view what) {
    return testing::spinUntil(*loop, predicate, {}, what);
  }
  bool told(LocationAuthorizationStatus status) const {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }

  testing::PrivateBus bus;
  testing::ScopedEnv systemBus{kSystemBusAddressVariable, bus.address()};
  testing::BusPeer peer{bus.address()};
  testing::TempDir dir;
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<ProfileLocationService> service;
  std::unique_ptr<LocationManager> manager;
};

// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(DesktopServicesTest);

TEST_F(DesktopServicesTest, GeoClueFixesReachTheManagerAtTheAskedAccuracyWhileItUpdates) {
  ASSERT_TRUE(bus.running());
  startGeoClue();
  setLocation(31.5, 120.25, 20);
  makeService(DeviceProfile(kAppId));
  manager->setDesiredAccuracy(kLocationAccuracyHundredMeters);
  manager->startUpdatingLocation();
  ASSERT_TRUE(spin([&] { return !fixes.empty(); }, "GeoClue's fix"));
  EXPECT_DOUBLE_EQ(fixes[0].latitude, 31.5);
  EXPECT_DOUBLE_EQ(fixes[0].longitude, 120.25);
  EXPECT_DOUBLE_EQ(fixes[0].horizontalAccuracy, 20);
  EXPECT_DOUBLE_EQ(fixes[0].timestamp, 1767225600.5);
  // GeoClue's unknown altitude, speed and heading.
  EXPECT_DOUBLE_EQ(fixes[0].altitude, 0);
  EXPECT_DOUBLE_EQ(fixes[0].verticalAccuracy, -1);
  EXPECT_DOUBLE_EQ(fixes[0].speed, -1);
  EXPECT_DOUBLE_EQ(fixes[0].course, -1);
  EXPECT_TRUE(errors.empty());

  const std::string client = "/org/freedesktop/GeoClue2/Client/1";
  EXPECT_EQ(peer.call(kFakeGeoClueName, client, "org.freedesktop.DBus.Properties", "Get",
                      "('org.freedesktop.GeoClue2.Client', 'DesktopId')"),
            "(<'com.portico.test'>,)");
  EXPECT_EQ(peer.call(kFakeGeoClueName, client, "org.freedesktop.DBus.Properties", "Get",
                      "('org.freedesktop.GeoClue2.Client', 'RequestedAccuracyLevel')"),
            "(<uint32 6>,)");
  // GeoClue letting the application in is the user's permission.
  ASSERT_TRUE(spin([&] { return told(LocationAuthorizationStatus::AuthorizedWhenInUse); },
                   "the authorization"));

  setLocation(31.6, 120.3, 5);
  ASSERT_TRUE(spin([&] { return fixes.size() == 2; }, "the second fix"));
  EXPECT_DOUBLE_EQ(fixes[1].latitude, 31.6);

  manager->stopUpdatingLocation();
  ASSERT_TRUE(spin([&] { return peer.count("Stop") == 1; }, "GeoClue told to stop"));
  EXPECT_EQ(peer.count("Start"), 1u);
}

TEST_F(DesktopServicesTest, RefusedByGeoClueOrWithoutItTheUpdatesFail) {
  ASSERT_TRUE(bus.running());
  struct Case {
    const char* name;
    bool running;
    int64_t code;
    LocationAuthorizationStatus status;
  };
  for (const Case& c :
       {Case{"refused", true, kLocationErrorDenied, LocationAuthorizationStatus::Denied},
        Case{"absent", false, kLocationErrorLocationUnknown,
             LocationAuthorizationStatus::NotDetermined}}) {
    SCOPED_TRACE(c.name);
    pid_t geoclue = -1;
    if (c.running) {
      geoclue = startGeoClue();
      ASSERT_TRUE(peer.call(kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, "SetDenied",
                            "(true,)"));
    }
    errors.clear();
    statuses.clear();
    makeService(DeviceProfile(kAppId));
    manager->startUpdatingLocation();
    ASSERT_TRUE(spin([&] { return !errors.empty(); }, "the failure"));
    EXPECT_EQ(errors[0].domain(), kLocationErrorDomain);
    EXPECT_EQ(errors[0].code(), c.code);
    EXPECT_EQ(service->authorizationStatus(), c.status);
    manager.reset();
    service.reset();
    if (geoclue > 0) bus.stop(geoclue);
  }
}

TEST_F(DesktopServicesTest, ARestartedGeoClueIsAskedAgainWithoutAFailure) {
  ASSERT_TRUE(bus.running());
  pid_t first = startGeoClue();
  setLocation(1, 2, 3);
  makeService(DeviceProfile(kAppId));
  manager->startUpdatingLocation();
  ASSERT_TRUE(spin([&] { return fixes.size() == 1; }, "the first GeoClue's fix"));

  bus.stop(first);
  ASSERT_TRUE(bus.waitForNameGone(kFakeGeoClueName));
  startGeoClue();
  setLocation(4, 5, 6);
  ASSERT_TRUE(spin([&] { return fixes.size() == 2; }, "the second GeoClue's fix"));
  EXPECT_DOUBLE_EQ(fixes[1].latitude, 4);
  EXPECT_TRUE(errors.empty());
}

TEST_F(DesktopServicesTest, ASlowGeoClueNeverHoldsUpTheLoop) {
  ASSERT_TRUE(bus.running());
  startGeoClue();
  setLocation(31.5, 120.25, 20);
  ASSERT_TRUE(peer.call(kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, "SetStartDelay",
                        "(uint32 2000,)"));
  makeService(DeviceProfile(kAppId));
  manager->startUpdatingLocation();
  // Work posted after the start runs while GeoClue has not answered yet.
  bool ran = false;
  loop->post([&] { ran = true; });
  ASSERT_TRUE(spin([&] { return ran; }, "the posted work"));
  EXPECT_TRUE(fixes.empty());
  ASSERT_TRUE(spin([&] { return !fixes.empty(); }, "the late fix"));
}

// GeoClue waits for its agent before it answers a start; a desktop without an agent never lets
// it answer. The updates then fail within the wait given, with a position error the page knows
// and a message that says why, logged once however often the location is asked for.
TEST_F(DesktopServicesTest, WithoutAGeoClueAgentTheUpdatesFailWithinTheWait) {
  ASSERT_TRUE(bus.running());
  startGeoClue();
  setLocation(31.5, 120.25, 20);
  ASSERT_TRUE(
      peer.call(kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, "HoldStarts", "()"));
  testing::LogCapture log;
  log.start();
  makeService(DeviceProfile(kAppId), 300);
  // Well within the bus's own limit for an answer (25 s).
  const testing::SpinLimits limits{std::chrono::seconds(15), std::chrono::milliseconds(15000)};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    errors.clear();
    manager->startUpdatingLocation();
    ASSERT_TRUE(testing::spinUntil(
        *loop, [&] { return !errors.empty(); }, limits, "the failure"));
    EXPECT_EQ(errors[0].domain(), kLocationErrorDomain);
    EXPECT_EQ(errors[0].code(), kLocationErrorLocationUnknown);
    EXPECT_NE(errors[0].localizedDescription().find("no GeoClue agent answered"), std::string::npos)
        << errors[0].localizedDescription();
    manager->stopUpdatingLocation();
  }
  EXPECT_EQ(service->authorizationStatus(), LocationAuthorizationStatus::NotDetermined);
  EXPECT_TRUE(fixes.empty());
  size_t logged = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("no GeoClue agent answered") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1u);
}

// GeoClue waits for its agent before it answers GetClient too, and may quit while it waits (its
// idle minute). The wait given bounds the want from the page's request to its answer, whichever
// call GeoClue holds; GeoClue leaving the bus meanwhile fails the want at once, not at the end of
// the wait. Either way the page hears that no agent answered and how long it really waited.
TEST_F(DesktopServicesTest, AGeoClueThatHoldsItsClientOrLeavesFailsTheWantInTime) {
  ASSERT_TRUE(bus.running());
  struct Case {
    const char* name;
    const char* hold;  // the fake's control method that makes it hold a call...
    const char* held;  // ...and the one that counts the calls it holds
    bool leaves;
    int waitMs;
  };
  for (const Case& c : {Case{"GetClient unanswered", "HoldClients", "HeldClients", false, 300},
                        Case{"gone during GetClient", "HoldClients", "HeldClients", true, 600'000},
                        Case{"gone during Start", "HoldStarts", "HeldStarts", true, 600'000}}) {
    SCOPED_TRACE(c.name);
    pid_t geoclue = startGeoClue();
    ASSERT_TRUE(
        peer.call(kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, c.hold, "()"));
    errors.clear();
    makeService(DeviceProfile(kAppId), c.waitMs);
    manager->startUpdatingLocation();
    if (c.leaves) {
      // The fake says nothing when it holds the call: it is asked every 20 ms.
      std::unique_ptr<Timer> tick = loop->repeating(std::chrono::milliseconds(20), [] {});
      ASSERT_TRUE(spin(
          [&] {
            return peer.call(kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, c.held,
                             "()") == "(1,)";
          },
          "the held call"));
      bus.stop(geoclue);
      geoclue = -1;
    }
    // Well within the bus's own limit (25 s) and a wait of ten minutes: a failure this soon is
    // the vanishing's when GeoClue leaves.
    const testing::SpinLimits limits{std::chrono::seconds(15), std::chrono::milliseconds(15000)};
    ASSERT_TRUE(testing::spinUntil(
        *loop, [&] { return !errors.empty(); }, limits, "the failure"));
    EXPECT_EQ(errors[0].code(), kLocationErrorLocationUnknown);
    const std::string message = errors[0].localizedDescription();
    double waited = -1;
    const size_t at = message.find("no GeoClue agent answered in ");
    ASSERT_NE(at, std::string::npos) << message;
    ASSERT_EQ(std::sscanf(message.c_str() + at, "no GeoClue agent answered in %lf s", &waited), 1)
        << message;
    EXPECT_GE(waited, c.leaves ? 0.0 : 0.3) << message;
    EXPECT_LT(waited, 15.0) << message;
    EXPECT_EQ(message.find("GeoClue left the bus") != std::string::npos, c.leaves) << message;
    EXPECT_TRUE(fixes.empty());
    manager.reset();
    service.reset();
    if (geoclue > 0) bus.stop(geoclue);
    ASSERT_TRUE(bus.waitForNameGone(kFakeGeoClueName));
  }
}

// GeoClue marks an accuracy it does not know with 0; the platform's mark is a negative value,
// since 0 would read as exact.
TEST_F(DesktopServicesTest, AnAccuracyGeoClueDoesNotKnowIsNegative) {
  ASSERT_TRUE(bus.running());
  startGeoClue();
  setLocation(31.5, 120.25, 0);
  makeService(DeviceProfile(kAppId));
  manager->startUpdatingLocation();
  ASSERT_TRUE(spin([&] { return !fixes.empty(); }, "GeoClue's fix"));
  EXPECT_DOUBLE_EQ(fixes[0].horizontalAccuracy, -1);
}

TEST_F(DesktopServicesTest, AProfileSourceWinsOverGeoClue) {
  ASSERT_TRUE(bus.running());
  startGeoClue();
  setLocation(31.5, 120.25, 20);
  std::ofstream(dir / "fixes.txt") << "0 10 20\n";
  makeService(*DeviceProfile::fromDictionary(
      *base::Dictionary::make({{"locationSource", base::Value("fixes.txt")}}), kAppId, dir.path()));
  manager->startUpdatingLocation();
  ASSERT_TRUE(spin([&] { return !fixes.empty(); }, "the profile's fix"));
  EXPECT_DOUBLE_EQ(fixes[0].latitude, 10);
  EXPECT_EQ(peer.count("GetClient"), 0u);
}

TEST_F(DesktopServicesTest, TheSensorProxyCompassGivesHeadingsWhileClaimed) {
  ASSERT_TRUE(bus.running());
  pid_t proxy = testing::startFakeCompass(bus);
  ASSERT_GT(proxy, 0);
  makeService(DeviceProfile(kAppId));
  ASSERT_TRUE(spin([&] { return service->headingAvailable(); }, "the compass found"));

  manager->setHeadingFilter(kLocationFilterNone);
  manager->startUpdatingHeading();
  ASSERT_TRUE(spin([&] { return peer.count("ClaimCompass") == 1; }, "the compass claimed"));
  ASSERT_TRUE(peer.call(kFakeSensorProxyName, kFakeCompassPath, kDBusMockInterface,
                        "UpdateProperties",
                        "('net.hadess.SensorProxy.Compass', {'CompassHeading': <90.5>})"));
  ASSERT_TRUE(spin([&] { return !headings.empty(); }, "a heading"));
  EXPECT_DOUBLE_EQ(headings[0].magneticHeading, 90.5);
  // The compass knows neither the declination nor its own accuracy.
  EXPECT_DOUBLE_EQ(headings[0].trueHeading, -1);
  EXPECT_DOUBLE_EQ(headings[0].headingAccuracy, -1);

  manager->stopUpdatingHeading();
  ASSERT_TRUE(spin([&] { return peer.count("ReleaseCompass") == 1; }, "the compass released"));

  bus.stop(proxy);
  ASSERT_TRUE(spin([&] { return !service->headingAvailable(); }, "the compass gone"));
}

// iio-sensor-proxy restarting under a claimed compass: the heading watch goes on with the new
// instance, without a failure in between.
TEST_F(DesktopServicesTest, ARestartedSensorProxyResumesTheClaimedCompass) {
  ASSERT_TRUE(bus.running());
  pid_t first = testing::startFakeCompass(bus);
  ASSERT_GT(first, 0);
  makeService(DeviceProfile(kAppId));
  ASSERT_TRUE(spin([&] { return service->headingAvailable(); }, "the compass found"));
  manager->setHeadingFilter(kLocationFilterNone);
  manager->startUpdatingHeading();
  ASSERT_TRUE(spin([&] { return peer.count("ClaimCompass") == 1; }, "the compass claimed"));

  bus.stop(first);
  ASSERT_TRUE(bus.waitForNameGone(kFakeSensorProxyName));
  ASSERT_GT(testing::startFakeCompass(bus), 0);
  ASSERT_TRUE(spin([&] { return peer.count("ClaimCompass") == 2; }, "the compass claimed again"));
  ASSERT_TRUE(peer.call(kFakeSensorProxyName, kFakeCompassPath, kDBusMockInterface,
                        "UpdateProperties",
                        "('net.hadess.SensorProxy.Compass', {'CompassHeading': <180.0>})"));
  ASSERT_TRUE(spin([&] { return !headings.empty(); }, "a heading from the new instance"));
  EXPECT_DOUBLE_EQ(headings.back().magneticHeading, 180);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(service->headingAvailable());
}

TEST_F(DesktopServicesTest, TheVibrationSoundReachesFeedbackd) {
  ASSERT_TRUE(bus.running());
  ASSERT_GT(testing::startFakeFeedbackd(bus, peer), 0);
  SystemSound sound;
  useDesktopVibration(sound, kAppId);
  sound.play(1106);
  sound.play(kSystemSoundIdVibrate);
  ASSERT_TRUE(spin([&] { return peer.count("TriggerFeedback") == 1; }, "the vibration"));
  const std::string& call = peer.calls().back();
  EXPECT_NE(call.find("'com.portico.test'"), std::string::npos) << call;
  EXPECT_NE(call.find("'message-new-instant'"), std::string::npos) << call;
  EXPECT_NE(call.find("'quiet'"), std::string::npos) << call;
  EXPECT_EQ(sound.played(), (std::vector<uint32_t>{1106, kSystemSoundIdVibrate}));
}

}  // namespace
}  // namespace portico::platform
