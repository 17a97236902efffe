#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/LocationManager.h"
#include "platform/device/ProfileLocationService.h"
#include "platform/device/fake/FakeLocationService.h"
#include "platform/json/JSONSerialization.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/platform/device/LocationRecorder.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// 2026-01-01 00:00:00 UTC.
const WallTime kLaunch = WallTime(std::chrono::seconds(1767225600));

class LocationTest : public ::testing::Test, public testing::LocationRecorder {
 protected:
  std::shared_ptr<ProfileLocationService> serviceFor(base::DictionaryRef profile) {
    auto device = DeviceProfile::fromDictionary(*profile, "com.portico.test", dir.path());
    auto service = ProfileLocationService::fromProfile(*device, loop, kLaunch);
    EXPECT_TRUE(service.ok()) << service.error().localizedDescription();
    return service.ok() ? *service : nullptr;
  }

  portico::testing::TempDir dir;
  std::shared_ptr<FakeRunLoop> loop = std::make_shared<FakeRunLoop>();
};

TEST_F(LocationTest, TheProfileSourcesReplayOnTheClockAndAStartGetsTheLatestAtOnce) {
  std::ofstream(dir / "fixes.txt") << "# seconds lat lon alt course speed hacc vacc\n"
                                      "1 31.5 120.25 12.5 90 1.5 5 8\n"
                                      "\n"
                                      "3, 31.6, 120.3\n"
                                      "not a fix\n";
  std::ofstream(dir / "headings.txt") << "2 45 47 5\n";
  std::shared_ptr<ProfileLocationService> service =
      serviceFor(base::Dictionary::make({{"locationSource", base::Value("fixes.txt")},
                                         {"headingSource", base::Value("headings.txt")},
                                         {"locationAuthorization", base::Value(3)}}));
  EXPECT_TRUE(service->locationServicesEnabled());
  EXPECT_TRUE(service->headingAvailable());
  EXPECT_EQ(service->authorizationStatus(), LocationAuthorizationStatus::AuthorizedAlways);

  loop->advance(seconds(2.5));  // the first fix is due before anyone listens
  std::unique_ptr<LocationManager> manager = managerOn(service);
  manager->startUpdatingLocation();
  manager->startUpdatingHeading();
  loop->runUntilIdle();
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_DOUBLE_EQ(fixes[0].timestamp, 1767225601.0);
  EXPECT_DOUBLE_EQ(fixes[0].latitude, 31.5);
  EXPECT_DOUBLE_EQ(fixes[0].longitude, 120.25);
  EXPECT_DOUBLE_EQ(fixes[0].altitude, 12.5);
  EXPECT_DOUBLE_EQ(fixes[0].course, 90);
  EXPECT_DOUBLE_EQ(fixes[0].speed, 1.5);
  EXPECT_DOUBLE_EQ(fixes[0].horizontalAccuracy, 5);
  EXPECT_DOUBLE_EQ(fixes[0].verticalAccuracy, 8);
  ASSERT_EQ(headings.size(), 1u);
  EXPECT_DOUBLE_EQ(headings[0].trueHeading, 47);

  loop->advance(seconds(1));
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_DOUBLE_EQ(fixes[1].latitude, 31.6);
  EXPECT_DOUBLE_EQ(fixes[1].course, -1);  // not given: unknown
  manager->stopUpdatingLocation();
  EXPECT_FALSE(manager->isUpdatingLocation());
}

// A source whose time is negative, past 10^9 seconds or not a number refuses the service with the
// key and the line; a device or a folder named as a source is refused before it is read.
TEST_F(LocationTest, SourcesWithTimesOutOfRangeOrUnusableFilesAreRefused) {
  std::ofstream(dir / "far.txt") << "0 31.5 120.25\n1e12 31.5 120.25\n";
  std::ofstream(dir / "before.txt") << "-1 31.5 120.25\n";
  std::ofstream(dir / "inf.txt") << "5 31.5 inf\n";
  std::ofstream(dir / "headings.txt") << "# s magnetic true\n1 2 3\n1000000001 2 3\n";
  std::ofstream(dir / "edge.txt") << "1000000000 31.5 120.25\n";
  struct Case {
    const char* key;
    std::string file;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"locationSource", "far.txt",
       "locationSource: line 2: the time 1e+12 s is out of range (0 to 1000000000 s)"},
      {"locationSource", "before.txt",
       "locationSource: line 1: the time -1 s is out of range (0 to 1000000000 s)"},
      {"locationSource", "inf.txt", "locationSource: line 1: a number is not finite"},
      {"headingSource", "headings.txt",
       "headingSource: line 3: the time 1000000001 s is out of range (0 to 1000000000 s)"},
      {"locationSource", "/dev/zero", "locationSource: /dev/zero is a device, not a file"},
      {"headingSource", dir.str(), "headingSource: " + dir.str() + " is a folder, not a file"},
      {"locationSource", "edge.txt", ""},
  };
  for (const Case& c : cases) {
    auto device = DeviceProfile::fromDictionary(
        *base::Dictionary::make({{c.key, base::Value(c.file)}}), "com.portico.test", dir.path());
    auto service = ProfileLocationService::fromProfile(*device, loop, kLaunch);
    if (c.reason.empty()) {
      EXPECT_TRUE(service.ok()) << c.file;
      continue;
    }
    ASSERT_FALSE(service.ok()) << c.file;
    EXPECT_EQ(service.error().localizedDescription(), c.reason);
  }
}

// Entries handed to replay() directly that lie past the longest replay are never due, and the
// clock arithmetic does not overflow on them.
TEST_F(LocationTest, EntriesBeyondTheLongestReplayAreNeverDelivered) {
  auto service = std::make_shared<ProfileLocationService>(loop, kLaunch);
  ProfileLocationService::TimedFix soon{1, LocationFix{0, 31.5, 120.25, 0, -1, -1, 0, -1}};
  ProfileLocationService::TimedFix never{1e12, LocationFix{0, 1, 2, 0, -1, -1, 0, -1}};
  service->replay({soon, never}, {});
  std::unique_ptr<LocationManager> manager = managerOn(service);
  manager->startUpdatingLocation();
  loop->advance(seconds(2));
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_DOUBLE_EQ(fixes[0].latitude, 31.5);
  loop->runUntilIdle();
  EXPECT_EQ(fixes.size(), 1u);
}

TEST_F(LocationTest, ProfileSwitchesAndTheirDefaults) {
  std::shared_ptr<ProfileLocationService> plain = serviceFor(base::Dictionary::make());
  EXPECT_TRUE(plain->locationServicesEnabled());
  EXPECT_FALSE(plain->headingAvailable());
  EXPECT_EQ(plain->authorizationStatus(), LocationAuthorizationStatus::NotDetermined);
  std::shared_ptr<ProfileLocationService> off =
      serviceFor(base::Dictionary::make({{"locationServicesEnabled", base::Value(false)},
                                         {"locationAuthorization", base::Value(9)}}));
  EXPECT_FALSE(off->locationServicesEnabled());
  EXPECT_EQ(off->authorizationStatus(), LocationAuthorizationStatus::NotDetermined);

  // A request for use while in use answers 4, and managers are told.
  std::unique_ptr<LocationManager> manager = managerOn(plain);
  manager->requestWhenInUseAuthorization();
  loop->runUntilIdle();
  EXPECT_EQ(manager->authorizationStatus(), LocationAuthorizationStatus::AuthorizedWhenInUse);
  EXPECT_EQ(statuses, std::vector{LocationAuthorizationStatus::AuthorizedWhenInUse});
  std::shared_ptr<ProfileLocationService> denied =
      serviceFor(base::Dictionary::make({{"locationAuthorization", base::Value(2)}}));
  denied->requestWhenInUseAuthorization();
  EXPECT_EQ(denied->authorizationStatus(), LocationAuthorizationStatus::Denied);
}

TEST_F(LocationTest, DistanceAndHeadingFiltersHoldBackSmallMoves) {
  auto service = std::make_shared<FakeLocationService>(loop);
  std::unique_ptr<LocationManager> manager = managerOn(service);
  manager->setDistanceFilter(100);
  manager->setHeadingFilter(10);
  manager->startUpdatingLocation();
  manager->startUpdatingHeading();
  loop->runUntilIdle();
  // 0.0005 degrees of latitude are about 56 m; 0.001 about 111 m.
  for (double lat : {31.0, 31.0005, 31.001, 31.0015}) {
    service->deliverLocation(LocationFix{0, lat, 120});
  }
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_DOUBLE_EQ(fixes[1].latitude, 31.001);
  for (double degrees : {355.0, 3.0, 6.0, 20.0}) {
    service->deliverHeading(HeadingReading{0, degrees, degrees, 5});
  }
  ASSERT_EQ(headings.size(), 3u);  // 3 is 8 degrees from 355 across north: held back
  EXPECT_DOUBLE_EQ(headings[1].magneticHeading, 6.0);

  // A heading failure goes only to managers updating the heading.
  service->deliverError(base::Error(kLocationErrorDomain, kLocationErrorHeadingFailure));
  manager->stopUpdatingHeading();
  service->deliverError(base::Error(kLocationErrorDomain, kLocationErrorHeadingFailure));
  service->deliverError(base::Error(kLocationErrorDomain, kLocationErrorNetwork));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code(), kLocationErrorNetwork);
  // A manager destroyed inside its own report is safe.
  LocationManagerDelegate destroying;
  destroying.didUpdateToLocation = [&manager](LocationManager&, const LocationFix&,
                                              const std::optional<LocationFix>&) {
    manager.reset();
  };
  manager->setDelegate(std::move(destroying));
  service->deliverLocation(LocationFix{0, 40, 120});
  EXPECT_EQ(manager, nullptr);
}

// Position updates that have had neither a fix nor a failure of the position source
// kLocationFixWaitSeconds after they started hear once that the location is unknown for now, and
// go on; a fix (the latest one, handed over at the start, too) or such a failure answers the wait,
// and updates started again wait afresh.
TEST_F(LocationTest, UpdatesWithoutAFixHearOnceThatTheLocationIsUnknown) {
  struct Case {
    const char* what;
    bool fixBeforeStart;
    // What happens 29 s after the start.
    std::function<void(FakeLocationService&, LocationManager&)> at29;
    // The failures heard in the first 120 s: "code@seconds", "+" for one still looking.
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"nothing", false, {}, {"0@30+"}},
      {"a fix",
       false,
       [](FakeLocationService& s, LocationManager&) {
         s.deliverLocation({0, 31.5, 120.25});
       },
       {}},
      {"the latest fix", true, {}, {}},
      {"a failure",
       false,
       [](FakeLocationService& s, LocationManager&) {
         s.deliverError(base::Error(kLocationErrorDomain, kLocationErrorNetwork));
       },
       {"2@29"}},
      {"a heading failure",
       false,
       [](FakeLocationService& s, LocationManager&) {
         s.deliverError(base::Error(kLocationErrorDomain, kLocationErrorHeadingFailure));
       },
       {"3@29", "0@30+"}},
      {"a restart",
       false,
       [](FakeLocationService&, LocationManager& m) {
         m.stopUpdatingLocation();
         m.startUpdatingLocation();
       },
       {"0@59+"}},
  };
  for (const Case& c : cases) {
    auto service = std::make_shared<FakeLocationService>(loop);
    if (c.fixBeforeStart) service->deliverLocation({0, 31.5, 120.25});
    std::unique_ptr<LocationManager> manager = managerOn(service);
    const TimePoint start = loop->now();
    std::vector<std::string> heard;
    std::vector<std::string> texts;
    LocationManagerDelegate delegate;
    delegate.didFailWithError = [&](LocationManager&, const base::Error& error) {
      const bool stillLooking =
          error.userInfo() && error.userInfo()->get(kLocationErrorStillLookingKey).boolValue();
      const auto after = std::chrono::duration_cast<std::chrono::seconds>(loop->now() - start);
      heard.push_back(std::to_string(error.code()) + "@" + std::to_string(after.count()) +
                      (stillLooking ? "+" : ""));
      if (stillLooking) texts.push_back(error.localizedDescription());
    };
    manager->setDelegate(std::move(delegate));
    manager->startUpdatingLocation();
    manager->startUpdatingHeading();
    loop->advance(seconds(29));
    if (c.at29) c.at29(*service, *manager);
    loop->advance(seconds(91));
    EXPECT_EQ(heard, c.heard) << c.what;
    EXPECT_TRUE(manager->isUpdatingLocation()) << c.what;
    for (const std::string& text : texts) {
      EXPECT_EQ(text, "The location is unknown: the location source found no position in 30 s");
    }
  }
}

TEST_F(LocationTest, GpsdReportsTable) {
  const WallTime now = kLaunch;
  struct Case {
    const char* line;
    bool fix;
  };
  const Case cases[] = {
      {R"({"class":"TPV","mode":3,"lat":31.5,"lon":120.25,"altHAE":10,"track":45,"speed":2,"eph":4,"epv":6,"time":"2026-01-01T00:00:10.500Z"})",
       true},
      {R"({"class":"TPV","mode":1})", false},
      {R"({"class":"TPV","mode":2,"lat":91,"lon":0})", false},
      {R"({"class":"SKY","mode":3,"lat":1,"lon":2})", false},
      {R"({"class":"TPV","mode":"3","lat":1,"lon":2})", false},
      {R"([1,2])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<LocationFix> fix = ProfileLocationService::decodeGpsdReport(c.line, now);
    EXPECT_EQ(fix.has_value(), c.fix);
  }
  std::optional<LocationFix> fix = ProfileLocationService::decodeGpsdReport(cases[0].line, now);
  ASSERT_TRUE(fix);
  EXPECT_DOUBLE_EQ(fix->timestamp, 1767225610.5);
  EXPECT_DOUBLE_EQ(fix->altitude, 10);
  EXPECT_DOUBLE_EQ(fix->course, 45);
  EXPECT_DOUBLE_EQ(fix->horizontalAccuracy, 4);
  EXPECT_DOUBLE_EQ(fix->verticalAccuracy, 6);
  fix = ProfileLocationService::decodeGpsdReport(
      R"({"class":"TPV","mode":2,"lat":1,"lon":2,"alt":3,"epx":4,"epy":7,"epv":9})", now);
  ASSERT_TRUE(fix);
  EXPECT_DOUBLE_EQ(fix->timestamp, 1767225600.0);  // no time: now
  EXPECT_DOUBLE_EQ(fix->altitude, 3);
  EXPECT_DOUBLE_EQ(fix->horizontalAccuracy, 7);
  EXPECT_DOUBLE_EQ(fix->verticalAccuracy, -1);  // a 2D fix has no vertical accuracy

  for (const char* bad : {"192.168.1.1:2947", "example.com:2947", "127.0.0.1", "127.0.0.1:0",
                          "127.0.0.1:99999", ":2947", "127.0.0.1:29x7"}) {
    EXPECT_FALSE(ProfileLocationService::parseGpsdAddress(bad)) << bad;
  }
  EXPECT_EQ(ProfileLocationService::parseGpsdAddress("localhost:2947")->first, "127.0.0.1");
  EXPECT_EQ(ProfileLocationService::parseGpsdAddress("[::1]:2947")->second, 2947);
}

// gpsd's times keep their fraction of a second under a locale with a decimal comma.
TEST_F(LocationTest, GpsdTimesAreReadInTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  std::optional<LocationFix> fix = ProfileLocationService::decodeGpsdReport(
      R"({"class":"TPV","mode":2,"lat":1,"lon":2,"time":"2026-01-01T00:00:10.500Z"})", kLaunch);
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->timestamp, 1767225610.5);
}

TEST_F(LocationTest, AGpsdPeerOnLoopbackIsAskedToWatchAndItsTPVBecomesAFix) {
  // The peer's bytes cross a real socket from a thread of its own, which a loaded machine may run
  // late: the loop waits for them (the peer wakes it at each one) rather than jumping its clock to
  // the manager's time-outs after a short real wait, and the fix is awaited, not a moment.
  loop->setIdleRealWait(std::chrono::seconds(30));
  portico::testing::LoopbackTcpPeer gpsd(loop.get());
  const std::string version = R"({"class":"VERSION","release":"3.22"})";
  std::shared_ptr<ProfileLocationService> service = serviceFor(
      base::Dictionary::make({{"gpsd", base::Value("127.0.0.1:" + std::to_string(gpsd.port()))}}));
  std::unique_ptr<LocationManager> manager = managerOn(service);
  manager->startUpdatingLocation();

  // The peer reads the command it was sent as gpsd does: "?WATCH=" and a JSON object.
  ASSERT_TRUE(
      loop->runUntil([&] { return gpsd.received().find('\n') != std::string::npos; }, seconds(30)));
  const std::string command = gpsd.received();
  ASSERT_EQ(command.rfind("?WATCH=", 0), 0u) << command;
  base::Result<base::Value> watch = JSONSerialization::JSONObjectWithData(
      std::string_view(command).substr(7, command.size() - 8));
  ASSERT_TRUE(watch.ok()) << command;
  base::DictionaryRef options = watch->asDictionary();
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->get("enable").boolValue());
  EXPECT_TRUE(options->get("json").boolValue());

  gpsd.send(version + "\n" +
            R"({"class":"TPV","mode":3,"lat":31.5,"lon":)");  // split across writes
  gpsd.send("120.25,\"alt\":8,\"time\":\"2026-01-01T00:01:00.000Z\"}\n");
  ASSERT_TRUE(loop->runUntil([&] { return !fixes.empty(); }, seconds(30)));
  EXPECT_DOUBLE_EQ(fixes[0].latitude, 31.5);
  EXPECT_DOUBLE_EQ(fixes[0].longitude, 120.25);
  EXPECT_DOUBLE_EQ(fixes[0].timestamp, 1767225660.0);
  EXPECT_EQ(fixes.size(), 1u);
}

}  // namespace
}  // namespace portico::platform
