#include "plugins/device/PTLocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/device/ProfileLocationService.h"
#include "platform/device/fake/FakeLocationService.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "plugins/device/ZFLocation.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/LoopbackTcpPeer.h"

namespace portico::plugins {
namespace {

using platform::LocationAuthorizationStatus;
using testing::Answer;

// A known fix: 2026-01-01 00:00:01.5 UTC.
const platform::LocationFix kFix{1767225601.5, 31.5, 120.25, 12.345, 90, 1.5, 5, 8};

class LocationPageTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    location = std::make_shared<platform::FakeLocationService>(platform().mainRunLoop);
    location->setHeadingAvailable(true);
    platform().location = location;
  }
  void start(base::DictionaryRef settings = nullptr) {
    startPage(base::Dictionary::make({{"com.portico.geolocation", base::Value("PTLocation")},
                                      {"com.portico.location", base::Value("ZFLocation")}}),
              std::move(settings));
  }
  std::shared_ptr<PTLocation> geolocation() {
    return std::dynamic_pointer_cast<PTLocation>(
        delegate->getCommandInstance("com.portico.geolocation"));
  }
  // The scripts the document `frame` received since the last look that call `function`.
  std::vector<std::string> frameCallsOf(uint64_t frame, const std::string& function) {
    std::vector<std::string> out;
    for (std::string& script : frameScripts(frame)) {
      if (script.find(function) != std::string::npos) out.push_back(script);
    }
    return out;
  }
  // The page scripts since the last look that call `function`.
  std::vector<std::string> calls(const std::string& function) {
    std::vector<std::string> out;
    for (std::string& script : scripts()) {
      if (script.find(function) != std::string::npos) out.push_back(script);
    }
    return out;
  }
  std::shared_ptr<platform::FakeLocationService> location;
};

TEST_F(LocationPageTest, AFixReachesThePageAsTheExactLiteral) {
  start();
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])", R"({"desiredAccuracy":999})");
  loop().runUntilIdle();
  location->deliverLocation(kFix);
  EXPECT_EQ(calls("setLocation"),
            std::vector<std::string>{
                "navigator.geolocation.setLocation({ timestamp: 1767225601500,                 "
                "coords: { latitude: 31.500000, longitude: 120.250000, altitude: 12.35, heading: "
                "90.00, speed: 1.50, accuracy: 5.00, altitudeAccuracy: 8.00 }               });"});
  pageCalls("com.portico.geolocation", "stopLocation", R"(["g"])");
  location->deliverLocation(kFix);
  EXPECT_TRUE(calls("setLocation").empty());
}

// The position updates the container starts at launch ("EnableLocation") are no document's: a
// document's start, stop and end leave them running, and each fix reaches the page shown once.
TEST_F(LocationPageTest, TheLaunchUpdatesSurviveEveryDocumentsStopAndEnd) {
  start(base::Dictionary::make({{"EnableLocation", base::Value(true)}}));
  ASSERT_TRUE(geolocation() && geolocation()->locationManager().isUpdatingLocation());
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"the page's start and stop",
       [&] {
         pageCalls("com.portico.geolocation", "startLocation", R"(["g1"])");
         pageCalls("com.portico.geolocation", "stopLocation", R"(["g2"])");
       }},
      {"a frame's start and its removal",
       [&] {
         const uint64_t frame = addFrame();
         frameCalls(frame, "com.portico.geolocation", "startLocation", R"(["f1"])");
         page->removeFrameDocument(frame);
       }},
      {"the page's start and a link",
       [&] {
         pageCalls("com.portico.geolocation", "startLocation", R"(["g3"])");
         followLink();
       }},
      {"the page's start and the end of its process",
       [&] {
         pageCalls("com.portico.geolocation", "startLocation", R"(["g4"])");
         page->endWebProcess(platform::WebProcessEnd::Crashed);
         page->finishLoad();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_TRUE(geolocation()->locationManager().isUpdatingLocation());
    scripts();
    location->deliverLocation(kFix);
    EXPECT_EQ(calls("setLocation").size(), 1u);
  }
}

// A frame's stops end no watch but its own, whatever its call holds: a call whose callback id is
// not a text (a number, null, none) is refused before the plug-in hears it, and one with a text id
// ends the frame's watch only. The page's watch and the container's launch-time updates go on, and
// a frame's stopHeading leaves the page's compass watch running.
TEST_F(LocationPageTest, AFramesStopEndsNoWatchButItsOwn) {
  start(base::Dictionary::make({{"EnableLocation", base::Value(true)}}));
  pageCalls("com.portico.geolocation", "startLocation", R"(["g1"])");
  pageCalls("com.portico.geolocation", "watchHeadingFilter", R"(["w1"])", R"({"filter":5})");
  const uint64_t frame = addFrame();
  frameCalls(frame, "com.portico.geolocation", "startLocation", R"(["f1"])");
  for (const char* arguments : {"[7]", "[null]", "[]", R"(["f2"])"}) {
    SCOPED_TRACE(arguments);
    frameCalls(frame, "com.portico.geolocation", "stopLocation", arguments);
    frameCalls(frame, "com.portico.geolocation", "stopHeading", arguments);
    EXPECT_TRUE(geolocation()->locationManager().isUpdatingLocation());
    EXPECT_TRUE(geolocation()->locationManager().isUpdatingHeading());
    scripts();
    location->deliverLocation(kFix);
    EXPECT_EQ(calls("setLocation").size(), 1u);
  }
  // The frame's own watch ended with its stop.
  frameScripts(frame);
  location->deliverLocation(kFix);
  EXPECT_TRUE(frameCallsOf(frame, "setLocation").empty());
  // The page's compass watch still hears each heading.
  scripts();
  location->deliverHeading({1767225600, 10, 12, 5});
  std::vector<Answer> headings = answers();
  ASSERT_EQ(headings.size(), 1u);
  EXPECT_EQ(headings[0].callbackId, "w1");
  // The page's stop leaves the container's updates: the page shown still hears each fix.
  pageCalls("com.portico.geolocation", "stopLocation", R"(["g2"])");
  EXPECT_TRUE(geolocation()->locationManager().isUpdatingLocation());
  scripts();
  location->deliverLocation(kFix);
  EXPECT_EQ(calls("setLocation").size(), 1u);
}

// Each document watches positions on its own: each fix reaches each watching document once, a
// document's end ends its own watch and compass requests only, and the updates stop with the
// last watch.
TEST_F(LocationPageTest, EachDocumentsWatchEndsWithItsDocumentOnly) {
  start();
  const uint64_t frame = addFrame();
  pageCalls("com.portico.geolocation", "startLocation", R"(["g1"])");
  frameCalls(frame, "com.portico.geolocation", "startLocation", R"(["f1"])");
  location->deliverLocation(kFix);
  EXPECT_EQ(calls("setLocation").size(), 1u);
  EXPECT_EQ(frameCallsOf(frame, "setLocation").size(), 1u);

  page->removeFrameDocument(frame);
  EXPECT_TRUE(geolocation()->locationManager().isUpdatingLocation());
  location->deliverLocation(kFix);
  EXPECT_EQ(calls("setLocation").size(), 1u);
  EXPECT_TRUE(page->scriptsForOtherPages().empty());

  // A frame's compass watch and one-shot request end with it; nobody else asks: the compass
  // stops.
  const uint64_t second = addFrame();
  frameCalls(second, "com.portico.geolocation", "getCurrentHeading", R"(["h1"])");
  frameCalls(second, "com.portico.geolocation", "watchHeadingFilter", R"(["w1"])",
             R"({"filter":5})");
  EXPECT_TRUE(geolocation()->locationManager().isUpdatingHeading());
  page->removeFrameDocument(second);
  EXPECT_FALSE(geolocation()->locationManager().isUpdatingHeading());
  EXPECT_EQ(geolocation()->headingData(), nullptr);
  location->deliverHeading({1767225600, 10, 12, 5});
  EXPECT_TRUE(page->scriptsForOtherPages().empty());

  // The page's end ends the last watch.
  followLink();
  EXPECT_FALSE(geolocation()->locationManager().isUpdatingLocation());
}

// A one-shot request waits with its document: a frame's ends with the frame while the page's goes
// on and is answered by the fix; the updates stop once no request waits.
TEST_F(LocationPageTest, ZFLocationRequestsWaitWithTheirDocuments) {
  start();
  auto plugin =
      std::dynamic_pointer_cast<ZFLocation>(delegate->getCommandInstance("com.portico.location"));
  ASSERT_TRUE(plugin);
  const uint64_t frame = addFrame();
  frameCalls(frame, "com.portico.location", "getCurrentLocation", R"(["z1"])");
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z2"])");
  page->removeFrameDocument(frame);
  ASSERT_TRUE(plugin->locationManager());
  EXPECT_TRUE(plugin->locationManager()->isUpdatingLocation());
  location->deliverLocation({0, 31.5, 120.25});
  std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "z2");
  EXPECT_TRUE(page->scriptsForOtherPages().empty());

  const uint64_t second = addFrame();
  frameCalls(second, "com.portico.location", "getCurrentLocation", R"(["z3"])");
  ASSERT_TRUE(plugin->locationManager());
  EXPECT_TRUE(plugin->locationManager()->isUpdatingLocation());
  page->removeFrameDocument(second);
  EXPECT_TRUE(!plugin->locationManager() || !plugin->locationManager()->isUpdatingLocation());
}

TEST_F(LocationPageTest, DesiredAccuracyTable) {
  start();
  auto plugin = std::dynamic_pointer_cast<PTLocation>(
      delegate->getCommandInstance("com.portico.geolocation"));
  ASSERT_TRUE(plugin);
  struct Case {
    const char* option;
    double accuracy;
  };
  const Case cases[] = {{"9", platform::kLocationAccuracyBest},
                        {"10", platform::kLocationAccuracyNearestTenMeters},
                        {"999", platform::kLocationAccuracyHundredMeters},
                        {"1000", platform::kLocationAccuracyKilometer},
                        {"2999", platform::kLocationAccuracyKilometer},
                        {"3000", platform::kLocationAccuracyThreeKilometers},
                        {"\"150\"", platform::kLocationAccuracyHundredMeters}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    pageCalls("com.portico.geolocation", "startLocation", R"(["g"])",
              std::string(R"({"desiredAccuracy":)") + c.option + R"(,"distanceFilter":25})");
    EXPECT_DOUBLE_EQ(plugin->locationManager().desiredAccuracy(), c.accuracy);
    EXPECT_DOUBLE_EQ(plugin->locationManager().distanceFilter(), 25);
  }
}

TEST_F(LocationPageTest, ServicesOffAndUnauthorizedGiveSetErrorWithoutStarting) {
  start();
  auto plugin = std::dynamic_pointer_cast<PTLocation>(
      delegate->getCommandInstance("com.portico.geolocation"));
  location->setLocationServicesEnabled(false);
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])");
  EXPECT_EQ(calls("setError"),
            std::vector<std::string>{"navigator.geolocation.setError({ code: 1, message: 'Location "
                                     "services is not enabled'});"});
  EXPECT_FALSE(plugin->locationManager().isUpdatingLocation());

  // "forcePrompt" goes on to the authorization check: denied (2) answers its status as the code.
  location->setAuthorizationStatus(LocationAuthorizationStatus::Denied);
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])", R"({"forcePrompt":true})");
  EXPECT_EQ(calls("setError"),
            std::vector<std::string>{"navigator.geolocation.setError({ code: 2, message: 'App is "
                                     "not authorized for Location Services'});"});
  EXPECT_FALSE(plugin->locationManager().isUpdatingLocation());

  // Authorized while in use counts as authorized.
  location->setAuthorizationStatus(LocationAuthorizationStatus::AuthorizedWhenInUse);
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])", R"({"forcePrompt":"YES"})");
  EXPECT_TRUE(calls("setError").empty());
  EXPECT_TRUE(plugin->locationManager().isUpdatingLocation());
}

TEST_F(LocationPageTest, PlatformErrorsAboveTwoArriveAsCodeZeroWithTheirEscapedDescription) {
  start();
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])");
  location->deliverError(
      base::Error::withDescription(platform::kLocationErrorDomain, 5, "The fix's range failed"));
  EXPECT_EQ(calls("setError"),
            std::vector<std::string>{"navigator.geolocation.setError({ code: 0, message: 'The "
                                     "fix\\'s range failed'});"});
  // Every failure stops the updates.
  location->deliverLocation(kFix);
  EXPECT_TRUE(calls("setLocation").empty());
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])");
  location->deliverError(base::Error::withDescription(platform::kLocationErrorDomain, 1, "no"));
  EXPECT_EQ(calls("setError"),
            std::vector<std::string>{"navigator.geolocation.setError({ code: 1, message: 'no'});"});
}

TEST_F(LocationPageTest, OneShotHeadingsRepeatsWatchesAndStop) {
  start();
  const platform::HeadingReading north{1767225600, 10, 12, 5};
  // One-shot: answered at the first heading, then the compass stops; trueHeading is null while
  // position updates are off.
  pageCalls("com.portico.geolocation", "getCurrentHeading", R"(["h1"])");
  loop().runUntilIdle();
  location->deliverHeading(north);
  std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "h1");
  EXPECT_TRUE(got[0].success);
  EXPECT_FALSE(got[0].keepCallback());
  EXPECT_EQ(
      got[0].message(),
      R"({"timestamp":1767225600000,"magneticHeading":10,"trueHeading":null,"headingAccuracy":5})");
  auto plugin = std::dynamic_pointer_cast<PTLocation>(
      delegate->getCommandInstance("com.portico.geolocation"));
  EXPECT_EQ(plugin->headingData(), nullptr);
  EXPECT_FALSE(plugin->locationManager().isUpdatingHeading());

  // "repeats" (even false) keeps the compass on; a request while running answers at once.
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])");
  pageCalls("com.portico.geolocation", "getCurrentHeading", R"(["h2"])", R"({"repeats":false})");
  loop().runUntilIdle();
  location->deliverHeading(north);
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].message().find(R"("trueHeading":12)"), std::string::npos);
  EXPECT_TRUE(plugin->locationManager().isUpdatingHeading());
  pageCalls("com.portico.geolocation", "getCurrentHeading", R"(["h3"])");
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "h3");

  // A watch keeps its callback; a second watch sends the first its final result.
  pageCalls("com.portico.geolocation", "watchHeadingFilter", R"(["w1"])", R"({"filter":5})");
  EXPECT_DOUBLE_EQ(plugin->locationManager().headingFilter(), 5);
  location->deliverHeading({1767225601, 20, 22, 5});
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "w1");
  EXPECT_TRUE(got[0].keepCallback());
  pageCalls("com.portico.geolocation", "watchHeadingFilter", R"(["w2"])", R"({"filter":1})");
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "w1");
  EXPECT_FALSE(got[0].keepCallback());
  location->deliverHeading({1767225602, 40, 42, 5});
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "w2");

  // Stop: the watch gets its final result and the compass state is gone.
  pageCalls("com.portico.geolocation", "stopHeading", R"(["h"])");
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "w2");
  EXPECT_FALSE(got[0].keepCallback());
  EXPECT_EQ(plugin->headingData(), nullptr);
  location->deliverHeading(north);
  EXPECT_TRUE(answers().empty());
}

TEST_F(LocationPageTest, NoCompassAndHeadingFailuresAnswerErrorObjects) {
  start();
  location->setHeadingAvailable(false);
  Answer none = answerTo("com.portico.geolocation", "getCurrentHeading", R"(["h1"])");
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.status(), 1);
  EXPECT_EQ(none.message(), R"({"code":20})");

  location->setHeadingAvailable(true);
  pageCalls("com.portico.geolocation", "getCurrentHeading", R"(["h2"])");
  location->deliverError(base::Error(platform::kLocationErrorDomain, 3));
  std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callbackId, "h2");
  EXPECT_EQ(got[0].message(), R"({"code":0})");
  // Failed: the next one-shot request is answered at once with the failure.
  Answer failed = answerTo("com.portico.geolocation", "getCurrentHeading", R"(["h3"])");
  EXPECT_EQ(failed.message(), R"({"code":0})");
}

TEST_F(LocationPageTest, ZFLocationAnswersOneFixAsTextAndStops) {
  start();
  Answer fix;
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z1"])");
  loop().runUntilIdle();
  auto plugin =
      std::dynamic_pointer_cast<ZFLocation>(delegate->getCommandInstance("com.portico.location"));
  ASSERT_TRUE(plugin && plugin->locationManager());
  // 8.4 asks for use while in use.
  EXPECT_EQ(location->authorizationStatus(), LocationAuthorizationStatus::AuthorizedWhenInUse);
  location->deliverLocation({0, 31.5, 120.25});
  std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].success);
  EXPECT_EQ(got[0].callbackId, "z1");
  EXPECT_EQ(got[0].message(), R"("{result:{latitude:31.500000,longitude:120.250000}}")");
  EXPECT_FALSE(plugin->locationManager()->isUpdatingLocation());
  location->deliverLocation({0, 1, 2});
  EXPECT_TRUE(answers().empty());

  // A failure answers the description; the manager keeps running.
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z2"])");
  location->deliverError(base::Error::withDescription(platform::kLocationErrorDomain, 0, "lost"));
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].success);
  EXPECT_EQ(got[0].status(), 9);
  EXPECT_EQ(got[0].message(), R"("lost")");
  EXPECT_TRUE(plugin->locationManager()->isUpdatingLocation());
  // That error was the request's one answer: a fix that comes later answers nobody.
  location->deliverLocation({0, 3, 4});
  EXPECT_TRUE(answers().empty());

  // Services off: the fixed text, and no manager is made.
  location->setLocationServicesEnabled(false);
  platform::LocationManager* before = plugin->locationManager();
  Answer off = answerTo("com.portico.location", "getCurrentLocation", R"(["z3"])");
  EXPECT_FALSE(off.success);
  EXPECT_EQ(off.message(), "\"用户未授权获取位置信息\"");
  EXPECT_EQ(plugin->locationManager(), before);
}

TEST_F(LocationPageTest, ZFLocationOnSevenOneMakesNoAuthorizationRequest) {
  platform().deviceProfile->setSystemVersion("7.1");
  start();
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z1"])");
  loop().runUntilIdle();
  EXPECT_EQ(location->authorizationStatus(), LocationAuthorizationStatus::NotDetermined);
  location->deliverLocation({0, -33.868820, 151.209296});
  std::vector<Answer> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message(), R"("{result:{latitude:-33.868820,longitude:151.209296}}")");
}

// A gpsd that reports without a fix (TPV mode 1, even with a stale position in it) gives the page
// no position: kLocationFixWaitSeconds after the requests started, the one-shot request hears
// that the location is unknown and keeps its callback, and the geolocation updates fail and
// stop; a fix that comes later still answers the one-shot request.
TEST_F(LocationPageTest, AGpsdWithoutAFixAnswersLocationUnknownAndALaterFixStillAnswers) {
  portico::testing::LoopbackTcpPeer gpsd(&loop());
  auto device = platform::DeviceProfile::fromDictionary(
      *base::Dictionary::make({{"gpsd", base::Value("127.0.0.1:" + std::to_string(gpsd.port()))}}),
      "com.portico.test", home());
  auto made = platform::ProfileLocationService::fromProfile(*device, platform().mainRunLoop, {});
  ASSERT_TRUE(made.ok());
  platform().location = *made;
  // What the two plug-ins told the page since the last look.
  auto told = [&] {
    std::vector<std::string> out;
    for (std::string& script : scripts()) {
      if (script.find("Portico.callback") != std::string::npos ||
          script.find("navigator.geolocation") != std::string::npos) {
        out.push_back(std::move(script));
      }
    }
    return out;
  };
  ASSERT_TRUE(spinUntil([&] { return gpsd.received().find('\n') != std::string::npos; }));
  const std::string noFix =
      R"({"class":"TPV","mode":1,"lat":1.5,"lon":2.5,"time":"2026-01-01T00:00:00.000Z"})"
      "\n";
  gpsd.send(noFix);
  start();
  pageCalls("com.portico.location", "getCurrentLocation", R"(["z1"])");
  pageCalls("com.portico.geolocation", "startLocation", R"(["g"])");
  loop().advance(platform::seconds(platform::kLocationFixWaitSeconds - 1));
  gpsd.send(noFix);
  EXPECT_TRUE(told().empty());

  loop().advance(platform::seconds(1));
  const std::string unknown = "The location is unknown: gpsd found no position in 30 s";
  std::vector<std::string> got = told();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("Portico.callbackError('z1'"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"("message":")" + unknown + R"(","keepCallback":true})"),
            std::string::npos)
      << got[0];
  EXPECT_EQ(got[1], "navigator.geolocation.setError({ code: 0, message: '" + unknown + "'});");
  // Once: the one-shot request goes on waiting without hearing it again.
  loop().advance(platform::seconds(2 * platform::kLocationFixWaitSeconds));
  EXPECT_TRUE(told().empty());

  gpsd.send(noFix + R"({"class":"TPV","mode":2,"lat":31.5,"lon":120.25})" + "\n");
  std::vector<Answer> fix;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& answer : answers()) fix.push_back(std::move(answer));
    return !fix.empty();
  }));
  ASSERT_EQ(fix.size(), 1u);
  EXPECT_TRUE(fix[0].success);
  EXPECT_EQ(fix[0].callbackId, "z1");
  EXPECT_EQ(fix[0].message(), R"("{result:{latitude:31.500000,longitude:120.250000}}")");
}

}  // namespace
}  // namespace portico::plugins
