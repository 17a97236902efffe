#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/device/DeviceProfile.h"
#include "platform/device/ProfileLocationService.h"
#include "platform/device/ReverseGeocoder.h"
#include "platform/device/dbus/Bus.h"
#include "platform/device/dbus/DesktopServices.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "sdk/account/OpAccount.h"
#include "tests/support/BusPeer.h"
#include "tests/support/DesktopFakes.h"
#include "tests/support/LoopReaper.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::sdk::account {
namespace {

using testing::kFakeGeoClueControl;
using testing::kFakeGeoClueManager;
using testing::kFakeGeoClueName;

// A Nominatim reverse answer naming a place with the address `address` (JSON members of the
// "address" object).
testing::ScriptedResponse nominatimPlace(const std::string& address) {
  return testing::ScriptedResponse::ok(
      R"({"place_id":104,"licence":"Data (c) OpenStreetMap contributors","osm_type":"way",)"
      R"("osm_id":2104,"lat":"31.5","lon":"120.25","display_name":"Lakeside Road",)"
      R"("address":{"road":"Lakeside Road",)" +
          address +
          R"(,"country":"China","country_code":"cn"},)"
          R"("boundingbox":["31.49","31.51","120.24","120.26"]})",
      "application/json");
}

// A new account finds the device's position through the desktop's location service (GeoClue,
// which asks its agent) and names its city through a Nominatim service: both are the test's own,
// on a private bus and on loopback.
class AccountLocationTest : public ::testing::Test {
 protected:
  AccountLocationTest() {
    auto glib = platform::GlibRunLoop::createForMainThread();
    loop = std::shared_ptr<platform::RunLoop>(std::move(glib));
    // The HTTP stack asks the desktop's settings for a proxy over the session bus, the test's
    // own here; that bus ends with the test, which must not end the process as GIO would.
    session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session != nullptr) g_dbus_connection_set_exit_on_close(session, FALSE);
  }
  ~AccountLocationTest() override {
    service.reset();
    if (session != nullptr) g_object_unref(session);
  }

  std::shared_ptr<OpAccount> accountUnderTest() {
    auto location = platform::ProfileLocationService::fromProfile(
        platform::DeviceProfile("com.portico.test"), loop, platform::Clock::system()->now());
    EXPECT_TRUE(location.ok());
    if (!location.ok()) return nullptr;
    service = *location;
    // The fake GeoClue, a program of its own on a loaded machine, may answer late: it is given
    // far longer than the application's wait to start the client.
    platform::useDesktopLocation(*service, "com.portico.test", 60'000);
    OpAccountServices services;
    services.mainRunLoop = loop;
    services.location = service;
    services.geocoder = platform::makeNominatimGeocoder(geocoder.url(""));
    return OpAccount::create(std::move(services), "1234567890", "secret", {});
  }

  testing::PrivateBus bus;
  GDBusConnection* session = nullptr;
  testing::ScopedEnv systemBus{platform::kSystemBusAddressVariable, bus.address()};
  testing::BusPeer peer{bus.address()};
  testing::LoopbackHttpServer geocoder;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<platform::ProfileLocationService> service;
};

// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(AccountLocationTest);

TEST_F(AccountLocationTest, TheFirstPositionAndItsCityAreKeptWithoutAskingFirst) {
  ASSERT_TRUE(bus.running());
  ASSERT_GT(testing::startFakeGeoClue(bus), 0);
  struct Case {
    const char* name;
    double latitude;
    double longitude;
    testing::ScriptedResponse answer;
    std::optional<std::string> city;
  };
  // geocode-glib's own cache, in the user's cache folder (outside the home), is never written.
  const std::filesystem::path cache =
      std::filesystem::path(g_get_user_cache_dir()) / "geocode-glib";
  auto cached = [&cache] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> cachedBefore = cached();
  // The last two at the same place: an answer is never taken from a cache of earlier ones.
  const Case cases[] = {
      {"a city", 31.51234, 120.25678, nominatimPlace(R"("city":"杭州市")"), "杭州市"},
      {"a village", 31.25, 120.75, nominatimPlace(R"("village":"Tongli")"), "Tongli"},
      // Nominatim's answer for a position where it finds no place.
      {"no place", 0.5, -150.25,
       testing::ScriptedResponse::ok(R"({"error":"Unable to geocode"})", "application/json"),
       std::nullopt},
      {"a place there now", 0.5, -150.25, nominatimPlace(R"("city":"Atoll")"), "Atoll"},
      // An answer past the size a reverse answer can need is not read.
      {"an answer too large", 1.5, 2.5,
       nominatimPlace(R"("city":"Big","note":")" + std::string(70'000, 'x') + "\""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.call(
        kFakeGeoClueName, kFakeGeoClueManager, kFakeGeoClueControl, "SetLocation",
        "(" + std::to_string(c.latitude) + ", " + std::to_string(c.longitude) + ", 50.0)"));
    const size_t asked = geocoder.requestCount();
    geocoder.route("/reverse", c.answer);
    std::shared_ptr<OpAccount> account = accountUnderTest();
    ASSERT_TRUE(account);
    // The application has not been allowed anything yet: GeoClue asks its agent.
    EXPECT_EQ(service->authorizationStatus(), platform::LocationAuthorizationStatus::NotDetermined);
    // Replaced by the look-up's answer, which an answer without a place leaves empty.
    const std::optional<std::string> before = "not looked up";
    account->setCityName(before);
    ASSERT_TRUE(testing::spinUntil(
        *loop, [&] { return account->cityName() != before; }, {}, "the look-up's answer"));
    EXPECT_EQ(account->cityName(), c.city);
    ASSERT_TRUE(account->checkinLocation().has_value());
    EXPECT_EQ(*account->checkinLocation(), std::make_pair(c.latitude, c.longitude));
    ASSERT_EQ(geocoder.requestCount(), asked + 1);
    const testing::RecordedRequest request = geocoder.requests().back();
    EXPECT_EQ(request.path(), "/reverse");
    // Only the town is wanted: the position asked about is rounded to about a kilometre.
    for (const char* coordinate : {"lat=", "lon="}) {
      const double expected =
          std::round((coordinate[1] == 'a' ? c.latitude : c.longitude) * 100) / 100;
      const size_t at = request.target.find(coordinate);
      ASSERT_NE(at, std::string::npos) << request.target;
      EXPECT_DOUBLE_EQ(std::strtod(request.target.c_str() + at + 4, nullptr), expected)
          << request.target;
    }
    account.reset();
    service.reset();
  }
  EXPECT_EQ(cached(), cachedBefore);
}

}  // namespace
}  // namespace portico::sdk::account
