#include "http/WireBandwidthThrottle.h"

#include <gtest/gtest.h>

#include <chrono>

#include "http/WireHTTPContext.h"
#include "http/WireInputStream.h"
#include "platform/net/Reachability.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "tests/http/WireHTTPRequestFixture.h"

namespace portico::http {
namespace {

using Clock = WireBandwidthThrottle::Clock;
using std::chrono::milliseconds;
using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

// A throttle on a clock the test moves.
struct DrivenThrottle {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  WireBandwidthThrottle throttle{[this] { return now; }};
  void advance(double seconds) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
};

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(WireBandwidthThrottleTest, WindowsSamplesAndAverages) {
  // Windows close lazily, at the first measurement after their second is over; a close drops one
  // old sample per whole or begun second it comes late, and an idle window empties the list.
  struct Step {
    uint64_t bytes;
    double advance;  // seconds before the measurement that follows
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> samples;
    uint64_t average;
  } cases[] = {
      {"the first measurement opens a window", {{50, 0}}, {50}, 50},
      {"a window still open is not closed", {{50, 0}, {70, 0.5}}, {50}, 50},
      {"a close just after the deadline replaces the oldest", {{50, 0}, {150, 1.001}}, {150}, 150},
      {"an idle window empties the samples", {{50, 0}, {0, 1.2}}, {0}, 0},
      {"a close 3.5 s late drops every older sample", {{50, 0}, {30, 1.0}, {70, 3.5}}, {100}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenThrottle d;
    for (const Step& step : c.steps) {
      d.advance(step.advance);
      d.throttle.incrementBandwidthUsedInLastSecond(step.bytes);
      if (step.advance == 0) d.throttle.measureBandwidthUsage();
    }
    d.advance(0);
    if (c.steps.size() > 1) d.throttle.measureBandwidthUsage();
    EXPECT_EQ(d.throttle.bandwidthUsageSamples(), c.samples);
    EXPECT_EQ(d.throttle.averageBandwidthUsedPerSecond(), c.average);
  }
}

TEST(WireBandwidthThrottleTest, ReadLengthsAndTheWakeUpTime) {
  DrivenThrottle d;
  // No limit: nothing is throttled, reads use the whole buffer, a stream is only (re)scheduled.
  EXPECT_FALSE(d.throttle.isBandwidthThrottled());
  EXPECT_EQ(d.throttle.downloadReadLength(16384), 16384u);
  EXPECT_EQ(d.throttle.throttle(false), WireBandwidthThrottle::Decision::kSchedule);
  EXPECT_EQ(d.throttle.throttle(true), WireBandwidthThrottle::Decision::kKeep);

  d.throttle.setMaxBandwidthPerSecond(14800);
  EXPECT_TRUE(d.throttle.isBandwidthThrottled());
  d.throttle.measureBandwidthUsage();
  const Clock::time_point start = d.now;
  // A read takes at most a quarter of the limit and what the window has made due by its time:
  // a sixteenth at once, the whole limit after fifteen sixteenths of a second. With nothing due
  // it takes nothing, and the wake-up time is when the next sixteenth is due (the window's end
  // once the limit is spent).
  struct Case {
    double at;  // seconds into the window
    uint64_t used;
    uint64_t share;
    std::optional<double> wakeUp;  // seconds into the window
  } cases[] = {{0, 0, 925, {}},         {0, 925, 0, 0.0625},    {0.5, 925, 3700, {}},
               {0.5, 7000, 1325, {}},   {0.5, 8325, 0, 0.5625}, {0.95, 10000, 3700, {}},
               {0.95, 12000, 2800, {}}, {0.95, 14800, 0, 1.0},  {0.95, 15000, 0, 1.0}};
  uint64_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " s, " + std::to_string(c.used) + " bytes");
    d.now =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.at));
    d.throttle.incrementBandwidthUsedInLastSecond(c.used - before);
    before = c.used;
    EXPECT_EQ(d.throttle.maxUploadReadLength(), c.share);
    EXPECT_EQ(d.throttle.downloadReadLength(16384), c.share);
    EXPECT_EQ(d.throttle.downloadReadLength(1000), std::min<uint64_t>(1000, c.share));
    if (c.wakeUp) {
      ASSERT_TRUE(d.throttle.wakeUpTime());
      EXPECT_NEAR(secondsBetween(start, *d.throttle.wakeUpTime()), *c.wakeUp, 1e-6);
      EXPECT_FALSE(d.throttle.mayScheduleNewConnection());
    }
  }
  Clock::time_point deadline = *d.throttle.measurementDeadline();
  EXPECT_EQ(d.throttle.wakeUpTime(), deadline);

  // An overshoot of 7400 over 14800 wakes up 0.5 s after the window; the stream is off the loop
  // until then and back on with the first check after it.
  d.throttle.incrementBandwidthUsedInLastSecond(22200 - 15000);
  EXPECT_EQ(d.throttle.throttle(true), WireBandwidthThrottle::Decision::kUnschedule);
  EXPECT_NEAR(secondsBetween(deadline, *d.throttle.wakeUpTime()), 0.5, 1e-6);
  EXPECT_FALSE(d.throttle.mayScheduleNewConnection());
  d.advance(0.45);  // 1.4 s after the first window opened
  EXPECT_EQ(d.throttle.throttle(false), WireBandwidthThrottle::Decision::kKeep);
  d.advance(0.2);
  EXPECT_EQ(d.throttle.throttle(false), WireBandwidthThrottle::Decision::kSchedule);
  EXPECT_TRUE(d.throttle.mayScheduleNewConnection());

  // A limit of 0 never throttles, also under the WWAN rule on WWAN.
  d.throttle.setWWANRule(true, 0);
  d.throttle.setThrottled(true);
  EXPECT_FALSE(d.throttle.isBandwidthThrottled());
  d.throttle.incrementBandwidthUsedInLastSecond(1000000);
  EXPECT_EQ(d.throttle.throttle(true), WireBandwidthThrottle::Decision::kKeep);
  EXPECT_EQ(d.throttle.downloadReadLength(16384), 16384u);
}

TEST(WireBandwidthThrottleTest, ASpentBudgetPausesTheBodyInsteadOfSendingAByte) {
  DrivenThrottle d;
  d.throttle.setMaxBandwidthPerSecond(16000);
  d.throttle.measureBandwidthUsage();
  auto data = std::make_shared<const base::Bytes>(20000, 'x');
  std::unique_ptr<WireInputStream> body =
      WireInputStream::inputStreamWithData(data, nullptr, d.throttle);
  std::vector<uint8_t> buffer(65536);
  auto read = [&] { return body->read(buffer.data(), buffer.size()).value(); };
  // Each step: seconds to move the clock, then the reads that follow (a sixteenth of the limit,
  // 1000 bytes, is due at once; more as the window's second passes).
  constexpr size_t kPaused = platform::net::kHTTPBodyPaused;
  struct Step {
    double advance;
    std::vector<size_t> reads;
  } steps[] = {
      {0, {1000, kPaused}},
      {0.25, {4000, kPaused}},              // 5000 due a quarter second in
      {0.75, {4000, 4000, 3000, kPaused}},  // the whole limit
      {0.3, {1000, kPaused}},               // a new window
      {0.5, {3000, 0}},                     // the rest, then the end
  };
  size_t total = 0;
  for (const Step& step : steps) {
    d.advance(step.advance);
    for (size_t expected : step.reads) {
      size_t n = read();
      EXPECT_EQ(n, expected);
      if (n != platform::net::kHTTPBodyPaused) total += n;
    }
  }
  EXPECT_EQ(total, data->size());
}

TEST_F(WireHTTPRequestTest, TheWWANRuleFollowsReachability) {
  auto reachability = std::make_shared<platform::net::FakeReachabilityProvider>();
  const uint32_t wifi = platform::net::kReachabilityFlagsReachable;
  const uint32_t wwan = wifi | platform::net::kReachabilityFlagsIsWWAN;
  reachability->setDefaultFlags(wifi);
  WireHTTPContext::Services services = context_->services();
  services.reachability = reachability;
  context_ = WireHTTPContext::create(services);
  WireHTTPContext::install(context_);

  WireHTTPRequest::setShouldThrottleBandwidthForWWAN(true);
  EXPECT_EQ(WireHTTPRequest::maxBandwidthPerSecond(), 14800u);
  EXPECT_FALSE(WireHTTPRequest::isBandwidthThrottled());  // on Wi-Fi
  reachability->setDefaultFlags(wwan);
  EXPECT_TRUE(spinUntil([] { return WireHTTPRequest::isBandwidthThrottled(); }));

  // Any sender's change notification re-reads reachability.
  reachability->setDefaultFlags(wifi);
  context_->services().notificationCenter->post(kWireReachabilityChangedNotification, this);
  EXPECT_FALSE(WireHTTPRequest::isBandwidthThrottled());
  reachability->setDefaultFlags(wwan);
  context_->services().notificationCenter->post(kWireReachabilityChangedNotification, nullptr);
  EXPECT_TRUE(WireHTTPRequest::isBandwidthThrottled());

  WireHTTPRequest::setShouldThrottleBandwidthForWWAN(false);
  EXPECT_FALSE(WireHTTPRequest::isBandwidthThrottled());
  EXPECT_EQ(WireHTTPRequest::maxBandwidthPerSecond(), 0u);
  context_->services().notificationCenter->post(kWireReachabilityChangedNotification, nullptr);
  EXPECT_FALSE(WireHTTPRequest::isBandwidthThrottled());
}

TEST_F(WireHTTPRequestTest, ThrottledDownloadAndUploadTakeTheirWindowsAndArriveIntact) {
  constexpr uint64_t kLimit = 16384;
  std::string payload;
  for (int i = 0; payload.size() < 3 * kLimit; ++i) payload += std::to_string(i) + ",";
  LoopbackHttpServer server;
  server.setHandler([&](const testing::RecordedRequest& r) {
    if (r.method == "POST") return ScriptedResponse::ok(r.body == payload ? "intact" : "damaged");
    return ScriptedResponse::ok(payload);
  });
  WireHTTPRequest::setMaxBandwidthPerSecond(kLimit);
  // Three windows' worth of bytes cannot take less than two whole windows. Not a fraction more:
  // a window may carry a byte over the limit, so the last bytes may come right as the third opens.
  const double lowerBound = 2.0;

  auto started = std::chrono::steady_clock::now();
  auto download = request(server.url("/get"));
  ASSERT_TRUE(runToEnd(download, 30));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(bodyText(download->responseData()), payload);
  EXPECT_GE(took, lowerBound);

  started = std::chrono::steady_clock::now();
  auto upload = request(server.url("/put"));
  upload->appendPostData(base::Bytes(payload.begin(), payload.end()));
  ASSERT_TRUE(runToEnd(upload, 30));
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(bodyText(upload->responseData()), "intact");
  EXPECT_GE(took, lowerBound);
  WireHTTPRequest::setMaxBandwidthPerSecond(0);
}

}  // namespace
}  // namespace portico::http
