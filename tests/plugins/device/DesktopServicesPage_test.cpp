#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/device/ProfileLocationService.h"
#include "platform/device/SystemSound.h"
#include "platform/device/dbus/Bus.h"
#include "platform/device/dbus/DesktopServices.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/BusPeer.h"
#include "tests/support/DesktopFakes.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::plugins {
namespace {

using portico::testing::kDBusMockInterface;
using portico::testing::kFakeCompassPath;
using portico::testing::kFakeSensorProxyName;

// The page's location, heading and vibration actions against the desktop's services, faked on
// a bus of the test's own (standing for the system and the session bus).
class DesktopServicesPageTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.running());
    useDesktopLocation();
    sounds = std::make_shared<platform::SystemSound>();
    platform::useDesktopVibration(*sounds, "com.portico.test");
    platform().systemSound = sounds;
  }
  // Installs a location service over the desktop's services.
  void useDesktopLocation() {
    auto made = platform::ProfileLocationService::fromProfile(
        platform::DeviceProfile("com.portico.test"), platform().mainRunLoop,
        platform::Clock::system()->now());
    ASSERT_TRUE(made.ok());
    // The fake GeoClue, a program of its own on a loaded machine, may answer late: it is given
    // far longer than the application's wait to start the client.
    platform::useDesktopLocation(**made, "com.portico.test", 60'000);
    platform().location = *made;
  }
  void start() {
    startPage(
        base::Dictionary::make({{"com.portico.geolocation", base::Value("PTLocation")},
                                {"com.portico.location", base::Value("ZFLocation")},
                                {"com.portico.notification", base::Value("PTNotification")}}));
  }
  // Turns the fake loop and GLib's default context (where D-Bus replies arrive) until `done`
  // holds, failing the test after 30 s.
  bool pump(const std::function<bool()>& done, const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    GSource* wake = g_timeout_source_new(100);
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    bool held = false;
    while (true) {
      loop().runUntilIdle();
      for (std::string& script : scripts()) seen.push_back(std::move(script));
      if ((held = done())) break;
      if (std::chrono::steady_clock::now() > end) break;
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_destroy(wake);
    g_source_unref(wake);
    EXPECT_TRUE(held) << "no " << what;
    return held;
  }
  bool sawScript(const std::string& text) const { return countScripts(text) > 0; }
  size_t countScripts(const std::string& text) const {
    return std::count_if(seen.begin(), seen.end(), [&](const std::string& script) {
      return script.find(text) != std::string::npos;
    });
  }

  portico::testing::PrivateBus bus;
  portico::testing::ScopedEnv systemBus{platform::kSystemBusAddressVariable, bus.address()};
  portico::testing::BusPeer peer{bus.address()};
  std::shared_ptr<platform::SystemSound> sounds;
  std::vector<std::string> seen;
};

// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(DesktopServicesPageTest);

TEST_F(DesktopServicesPageTest, GeoCluesPositionReachesThePage) {
  ASSERT_GT(portico::testing::startFakeGeoClue(bus), 0);
  ASSERT_TRUE(peer.call(portico::testing::kFakeGeoClueName, portico::testing::kFakeGeoClueManager,
                        portico::testing::kFakeGeoClueControl, "SetLocation",
                        "(31.5, 120.25, 20.0)"));
  start();
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])", R"({"desiredAccuracy":999})");
  pump([&] { return sawScript("navigator.geolocation.setLocation("); }, "position");
  EXPECT_TRUE(
      sawScript("coords: { latitude: 31.500000, longitude: 120.250000, altitude: 0.00, "
                "heading: -1.00, speed: -1.00, accuracy: 20.00, altitudeAccuracy: -1.00 }"));
  EXPECT_FALSE(sawScript("setError"));
}

// GeoClue may let the application in and still find no position (its web source unreachable).
// Once the wait for a first position is over, each page request hears once that the location is
// unknown: the geolocation updates stop, as after any failure, while the one-shot request goes on
// and still answers the position that comes later.
TEST_F(DesktopServicesPageTest, APositionThatNeverComesFailsOnceAndALaterOneStillAnswers) {
  ASSERT_GT(portico::testing::startFakeGeoClue(bus), 0);
  start();
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])");
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z1"])");
  pump(
      [&] {
        std::optional<std::string> active =
            peer.call(portico::testing::kFakeGeoClueName, "/org/freedesktop/GeoClue2/Client/1",
                      "org.freedesktop.DBus.Properties", "Get",
                      "('org.freedesktop.GeoClue2.Client', 'Active')");
        return active && active->find("true") != std::string::npos;
      },
      "started client");
  EXPECT_FALSE(sawScript("setError(") || sawScript("callbackError("));
  loop().advance(platform::seconds(platform::kLocationFixWaitSeconds));
  const std::string unknown = "The location is unknown: GeoClue found no position in 30 s";
  pump([&] { return sawScript("setError(") && sawScript("callbackError('z1'"); }, "failure");
  EXPECT_TRUE(sawScript("navigator.geolocation.setError({ code: 0, message: '" + unknown + "'})"));
  // The one-shot request hears the same description, and its callback waits for a fix.
  EXPECT_EQ(countScripts(unknown), 2u);
  EXPECT_TRUE(sawScript(unknown + R"(","keepCallback":true})"));
  ASSERT_TRUE(peer.call(portico::testing::kFakeGeoClueName, portico::testing::kFakeGeoClueManager,
                        portico::testing::kFakeGeoClueControl, "SetLocation",
                        "(31.5, 120.25, 20.0)"));
  pump([&] { return sawScript("callbackSuccess('z1'"); }, "later position");
  EXPECT_TRUE(sawScript("{result:{latitude:31.500000,longitude:120.250000}}"));
  EXPECT_EQ(countScripts("setError("), 1u);
  EXPECT_EQ(countScripts("callbackError('z1'"), 1u);
  EXPECT_FALSE(sawScript("setLocation("));
}

// Without GeoClue no position can come: the one-shot request's error is its final answer.
TEST_F(DesktopServicesPageTest, WithoutGeoClueTheOneShotErrorIsFinal) {
  start();
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z2"])");
  pump([&] { return sawScript("callbackError('z2'"); }, "failure");
  EXPECT_EQ(countScripts("callbackError('z2'"), 1u);
  EXPECT_FALSE(sawScript("keepCallback\":true"));
}

TEST_F(DesktopServicesPageTest, TheCompassHeadingReachesThePage) {
  ASSERT_GT(portico::testing::startFakeCompass(bus), 0);
  start();
  pump([&] { return platform().location->headingAvailable(); }, "compass");
  pageCalls("com.portico.geolocation", "getCurrentHeading", R"(["h1"])");
  pump([&] { return peer.count("ClaimCompass") == 1; }, "claim");
  ASSERT_TRUE(peer.call(kFakeSensorProxyName, kFakeCompassPath, kDBusMockInterface,
                        "UpdateProperties",
                        "('net.hadess.SensorProxy.Compass', {'CompassHeading': <270.0>})"));
  pump([&] { return sawScript("Portico.callbackSuccess('h1'"); }, "heading answer");
  EXPECT_TRUE(sawScript(R"("magneticHeading":270)"));
  EXPECT_TRUE(sawScript(R"("trueHeading":null)"));
  // A one-shot request stops the compass after its answer.
  pump([&] { return peer.count("ReleaseCompass") == 1; }, "release");
}

TEST_F(DesktopServicesPageTest, AVibrationReachesFeedbackd) {
  ASSERT_GT(portico::testing::startFakeFeedbackd(bus, peer), 0);
  start();
  pageCalls("com.portico.notification", "vibrate", R"(["v1"])");
  pump([&] { return peer.count("TriggerFeedback") == 1; }, "vibration");
  EXPECT_EQ(sounds->played(), std::vector<uint32_t>{platform::kSystemSoundIdVibrate});
}

}  // namespace
}  // namespace portico::plugins
