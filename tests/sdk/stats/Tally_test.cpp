/*
 * Tests the SDK from the outside: events are reported through Tally, and the results are read from
 * a loopback server, the store and the current session. The reporting strategy decides whether an
 * event goes out at once, waits in the store or is dropped, and the session logic adds an event of
 * its own whenever a session opens, which many of the counts include. A controllable clock lets
 * the tests separate time that passes, time asleep and a mere change of the wall clock. Work is
 * queued, so each test drains it before looking at a result.
 */
#include "sdk/stats/Tally.h"

#include <algorithm>
#include <ostream>

#include "platform/ui/Application.h"
#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyStore.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::stats {
namespace {

class TallyTest : public StatsFixture {
 protected:
  // A started SDK with `strategy`, smart reporting as given and the settings `more` makes.
  TallyContext& launch(int32_t strategy, bool smart = false,
                       const std::function<void(TallyConfig&)>& more = {}) {
    // The settings have to be in place before startWithAppkey(), because starting opens a session
    // whose event is already handled by the chosen strategy.
    TallyContext& context = start();
    context.config().setReportStrategy(strategy);
    context.config().setSmartReporting(smart);
    // An empty std::function throws when called, so the default argument has to be tested first.
    if (more) more(context.config());
    context.tally().startWithAppkey("ITLYPapp");
    context.waitUntilIdle();
    return context;
  }
  Tally& tally() { return context().tally(); }

  // Reports the custom event `id` and waits until the SDK is idle.
  void report(const std::string& id, bool realTime = false) {
    // With `realTime` set, the event is treated as under strategy 1 whatever strategy is
    // configured.
    tally().trackCustomKeyValueEvent(id, nullptr, std::nullopt, realTime);
    context().waitUntilIdle();
  }
  // The custom events the server received, by id, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> ids;
    // Type 1000 leaves out session events (type 2) and page events (type 1), so the lists compared
    // in the tests hold only what was reported by id.
    for (auto& e : server_.eventsOfType(1000)) ids.emplace_back(*e->get("ei").asString());
    return ids;
  }
  uint32_t stored() { return context().store().getStoredEventsNum(); }
  void post(const char* name) {
    notifications().post(name);
    context().waitUntilIdle();
  }
  using Ids = std::vector<std::string>;
};

TEST_F(TallyTest, StartingStoresTheKeysJoinedAndOpensASession) {
  TallyContext& context = launch(1);
  EXPECT_EQ(context.config().appkey(), "ITLYPapp");
  // An empty key is ignored, while a further one is appended after a "|". Neither call opens
  // another session, and the session event already sent carries the first key alone.
  context.tally().startWithAppkey("");
  context.tally().startWithAppkey("second");
  EXPECT_EQ(context.config().appkey(), "ITLYPapp|second");
  auto sessions = server_.eventsOfType(2);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->get("ky"), base::Value("ITLYPapp"));
  EXPECT_EQ(sessions[0]->get("si"), base::Value(static_cast<int64_t>(tally().currentSessionId())));
}

TEST_F(TallyTest, CheckedVersionsAboveTheSdkSwitchStatisticsOff) {
  for (const char* version : {"1.4.1", "1.4", "1.3.9"}) {
    TallyContext& context = start();
    EXPECT_TRUE(context.tally().startWithAppkey("k", version)) << version;
    EXPECT_TRUE(context.tally().started());
  }
  // Parts are compared as numbers: 1.10 is above 1.4.1 because 10 > 4, although as text it would
  // sort below. A version newer than the SDK refuses the start and turns statistics off.
  for (const char* version : {"1.4.2", "1.10"}) {
    TallyContext& context = start();
    EXPECT_FALSE(context.tally().startWithAppkey("k", version)) << version;
    EXPECT_FALSE(context.config().statEnable());
    EXPECT_FALSE(context.tally().started());
  }
}

TEST_F(TallyTest, BackgroundEventOfParleyReachesTheServerAtOnceThroughTheFacade) {
  TallyContext& context = start();
  context.config().setSmartReporting(false);
  TallyHelperFacade& facade = context;
  facade.startWithAppkey(std::string(kParleyStatisticsKeyPrefix) + "app");
  // The real-time flag sends this event at once even though the default strategy 3 would keep it
  // for the next session.
  facade.trackCustomKeyValueEvent(kParleyBackgroundEvent, nullptr, std::nullopt, true);
  context.waitUntilIdle();
  EXPECT_TRUE(facade.debugEnable());
  auto events = server_.eventsOfType(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->get("ei"), base::Value("onBackground_PY"));
  EXPECT_EQ(events[0]->get("ky"), base::Value("ITLYPapp"));
  // Without key-values the field is left out altogether instead of being sent empty.
  EXPECT_FALSE(events[0]->contains("kv"));
  EXPECT_TRUE(server_.problems().empty());
}

TEST_F(TallyTest, StrategyOneSendsNowAndStoredEventsLeaveFirstInStoreOrder) {
  offline();
  launch(1);
  report("a");
  report("b");
  EXPECT_EQ(stored(), 3u);  // with the session's event
  onWiFi();
  // Connected again, this event triggers the sending of the waiting rows and goes out after them,
  // so the server sees the events in the order they were reported.
  report("c");
  EXPECT_EQ(sent(), (Ids{"a", "b", "c"}));
  EXPECT_EQ(stored(), 0u);
  report("d");
  EXPECT_EQ(sent(), (Ids{"a", "b", "c", "d"}));
  // The server is reachable but answers 500. The event must move to the store and not get lost.
  server_.setReply({500, ""});
  report("e");  // a failed direct send is stored
  EXPECT_EQ(stored(), 1u);
}

TEST_F(TallyTest, StrategyTwoSendsOnceABatchIsWaiting) {
  // The session's event counts towards the batch: with "a" there are two waiting, and "b" makes
  // three, which sends them all.
  launch(2, false, [](TallyConfig& config) { config.setMinBatchReportCount(3); });
  report("a");  // the session's event and "a"
  EXPECT_EQ(server_.reportCount(), 0u);
  report("b");
  EXPECT_EQ(sent(), (Ids{"a", "b"}));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(TallyTest, StrategyThreeSendsStoredEventsAtEachNewSession) {
  launch(3);
  report("a");
  report("b");
  EXPECT_EQ(server_.reportCount(), 0u);
  post(platform::kApplicationDidEnterBackgroundNotification);
  // Thirty seconds is exactly the default time-out, so returning to the foreground opens a new
  // session, and that starts the sending.
  clock_->advance(std::chrono::seconds(30));
  post(platform::kApplicationWillEnterForegroundNotification);
  EXPECT_EQ(sent(), (Ids{"a", "b"}));
  // The pass goes on until nothing waits, so the new session's event, stored meanwhile, follows.
  EXPECT_EQ(server_.eventsOfType(2).size(), 2u);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(TallyTest, StrategyFourSendsOnWiFiAndStoresOnCellular) {
  onCellular();
  launch(4);
  report("cellular");
  EXPECT_EQ(sent(), Ids{});
  onWiFi();
  // Wi-Fi alone sends nothing in this test; the next event does, and the stored "cellular" goes
  // ahead of it.
  report("wifi");
  EXPECT_EQ(sent(), (Ids{"cellular", "wifi"}));
}

TEST_F(TallyTest, StrategyFiveSendsEveryPeriodStampingFirst) {
  launch(5);
  report("a");
  // The first event finds no stamp, so it writes the present time and sends nothing. The period is
  // counted from there, not from a first send.
  EXPECT_EQ(defaults().integerForKey("TALLY_SDK_DATA_SENT_TS"), kNoon);
  EXPECT_EQ(server_.reportCount(), 0u);
  // One minute short of the 1440 that make up the period; the next minute completes it and sends
  // everything waiting.
  clock_->advance(std::chrono::minutes(1439));
  report("b");
  EXPECT_EQ(server_.reportCount(), 0u);
  clock_->advance(std::chrono::minutes(1));
  report("c");
  EXPECT_EQ(sent(), (Ids{"a", "b", "c"}));
  // The stamp moves on with the send, starting the next period: 1440 x 60 = 86400 seconds after
  // the first one.
  EXPECT_EQ(defaults().integerForKey("TALLY_SDK_DATA_SENT_TS"), kNoon + 1440 * 60);
}

TEST_F(TallyTest, StrategySixOnlyStores) {
  launch(6);
  report("a");
  post(platform::kApplicationDidEnterBackgroundNotification);
  clock_->advance(std::chrono::seconds(31));
  post(platform::kApplicationWillEnterForegroundNotification);
  EXPECT_EQ(server_.reportCount(), 0u);
  // Two session events and "a". Not even the new session, which sends under strategy 3, starts a
  // send here.
  EXPECT_EQ(stored(), 3u);
}

TEST_F(TallyTest, StrategySevenNeverStores) {
  launch(7);
  report("wifi");
  EXPECT_EQ(sent(), Ids{"wifi"});
  onCellular();
  report("cellular");  // discarded without Wi-Fi
  offline();
  report("offline");       // discarded as well
  report("urgent", true);  // a real-time event is strategy 1: stored without a network
  EXPECT_EQ(sent(), Ids{"wifi"});
  EXPECT_EQ(stored(), 1u);
  onWiFi();
  server_.setReply({500, ""});
  report("failed");
  // The row still there is "urgent"; had "failed" been stored, there would be two.
  EXPECT_EQ(stored(), 1u);  // a failed send under 7 is dropped, not stored
}

TEST_F(TallyTest, SmartReportingSendsOnWiFiOnly) {
  // Strategy 3 would keep the event until the next session, so its immediate arrival shows that
  // smart reporting takes over on Wi-Fi. On cellular the event is stored and not discarded.
  launch(3, true);
  report("wifi");
  EXPECT_EQ(sent(), Ids{"wifi"});
  onCellular();
  report("cellular");
  EXPECT_EQ(sent(), Ids{"wifi"});
  EXPECT_EQ(stored(), 1u);
}

TEST_F(TallyTest, SessionsFollowTheTimeOutTheClockAndMidnight) {
  launch(1);
  uint32_t first = tally().currentSessionId();
  post(platform::kApplicationDidEnterBackgroundNotification);
  // One second under the time-out keeps the session, and the thirty seconds tried next replace it.
  clock_->advance(std::chrono::seconds(29));
  post(platform::kApplicationWillEnterForegroundNotification);
  EXPECT_EQ(tally().currentSessionId(), first);
  EXPECT_EQ(server_.eventsOfType(2).size(), 1u);

  post(platform::kApplicationDidEnterBackgroundNotification);
  clock_->advance(std::chrono::seconds(30));
  post(platform::kApplicationWillEnterForegroundNotification);
  uint32_t second = tally().currentSessionId();
  EXPECT_NE(second, first);
  EXPECT_EQ(server_.eventsOfType(2).size(), 2u);

  // An hour back from shortly after noon is still the same day, so becoming active changes
  // nothing. Going back another 24 hours lands on a different day, which opens a session even
  // though the clock went backwards.
  clock_->step(std::chrono::seconds(-3600));  // the clock is set back within the day
  post(platform::kApplicationDidBecomeActiveNotification);
  EXPECT_EQ(tally().currentSessionId(), second);
  clock_->step(std::chrono::hours(-24));  // and to the day before
  post(platform::kApplicationDidBecomeActiveNotification);
  uint32_t third = tally().currentSessionId();
  EXPECT_NE(third, second);

  clock_->setUnixSeconds(kNoon + 12 * 3600);  // local midnight (UTC here)
  report("after midnight");
  auto events = server_.eventsOfType(1000);
  ASSERT_EQ(events.size(), 1u);
  // The first event after midnight must carry the new session's id, so the day has to be checked
  // before the event is given its session.
  EXPECT_NE(events[0]->get("si"), base::Value(static_cast<int64_t>(third)));
  EXPECT_EQ(events[0]->get("si"), base::Value(static_cast<int64_t>(tally().currentSessionId())));
}

// Setting the wall clock is no time passing: page and event durations, the session's time-out and
// the send period of strategy 5 follow the time that passed, whatever the clock says.
struct ClockStep {
  const char* name;
  std::chrono::seconds step;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter in failures; without
// it the output would be the raw bytes of the struct.
void PrintTo(const ClockStep& step, std::ostream* out) { *out << step.name; }

class TallyClockStepTest : public TallyTest, public ::testing::WithParamInterface<ClockStep> {};

// One step in each direction, both far larger than the durations measured, so a result taken from
// the wall clock cannot come out right by chance. The last argument supplies the test names, which
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, TallyClockStepTest,
                         ::testing::Values(ClockStep{"BackADay", std::chrono::hours(-24)},
                                           ClockStep{"ForwardAYear", std::chrono::hours(366 * 24)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TallyClockStepTest, PageAndEventDurationsAreTheTimeThatPassed) {
  launch(1);
  tally().trackPageViewBegin("home");
  tally().trackCustomEventBegin("timed", nullptr);
  // advance() lets time pass, whereas step() only sets the wall clock. The jump sits between two
  // stretches of three seconds, so the duration is 3 + 3 = 6; by wall clock a day back would give
  // 6 - 86400.
  clock_->advance(std::chrono::seconds(3));
  clock_->step(GetParam().step);
  clock_->advance(std::chrono::seconds(3));
  tally().trackPageViewEnd("home");
  tally().trackCustomEventEnd("timed", nullptr);
  context().waitUntilIdle();
  auto pages = server_.eventsOfType(1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->get("du"), base::Value(6));
  auto custom = server_.eventsOfType(1000);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]->get("du"), base::Value(6));
}

TEST_P(TallyClockStepTest, StrategyFivesPeriodIsTheTimeThatPassed) {
  launch(5);
  report("a");
  clock_->advance(std::chrono::minutes(600));
  clock_->step(GetParam().step);
  // 600 + 839 = 1439 minutes have passed, so nothing may be sent yet whatever date the clock
  // shows. One minute more completes the period.
  clock_->advance(std::chrono::minutes(839));
  report("b");
  EXPECT_EQ(server_.reportCount(), 0u);
  clock_->advance(std::chrono::minutes(1));
  report("c");
  Ids ids = sent();  // the store sends by date, which the clock's setting moved
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Ids{"a", "b", "c"}));
}

// A stamp an earlier run left after the clock was set back would hold the events until the clock
// reached it: the period starts again instead.
TEST_F(TallyTest, StrategyFiveRestartsThePeriodAtAStampInTheFuture) {
  defaults().setInteger("TALLY_SDK_DATA_SENT_TS", kNoon + 366 * 86400);
  // The stamp has to be saved before launch(), so that the SDK meets it as something an earlier
  // run left behind.
  ASSERT_OK(defaults().synchronize());
  launch(5);
  report("a");
  // The future stamp is replaced by the present time, so the wait is one ordinary period of 1440
  // minutes and not more than a year.
  EXPECT_EQ(defaults().integerForKey("TALLY_SDK_DATA_SENT_TS"), kNoon);
  clock_->advance(std::chrono::minutes(1440));
  report("b");
  EXPECT_EQ(sent(), (Ids{"a", "b"}));
}

// Within the session's day the clock may be set either way: only the time away counts.
TEST_F(TallyTest, TheSessionTimeOutIsTheTimeThatPassed) {
  launch(1);
  for (std::chrono::seconds step : {std::chrono::seconds(-3600), std::chrono::seconds(3600)}) {
    SCOPED_TRACE(step.count());
    uint32_t session = tally().currentSessionId();
    post(platform::kApplicationDidEnterBackgroundNotification);
    // Five seconds away must keep the session, although by wall clock the absence looks like 3605
    // seconds or like a negative time.
    clock_->advance(std::chrono::seconds(5));
    clock_->step(step);
    post(platform::kApplicationWillEnterForegroundNotification);
    EXPECT_EQ(tally().currentSessionId(), session);
    post(platform::kApplicationDidEnterBackgroundNotification);
    clock_->advance(std::chrono::seconds(30));
    // The opposite step brings the clock back, so both rounds stay within one day and midnight
    // cannot be what opens the session. With a step of -3600 seconds the thirty seconds away look
    // like 30 - 3600 = -3570, and they must still count.
    clock_->step(-step);
    post(platform::kApplicationWillEnterForegroundNotification);
    EXPECT_NE(tally().currentSessionId(), session);
  }
}

// A machine asleep (a laptop closed in the afternoon, still within the day) is time away: the
// session's time-out and strategy 5's send period count it. Time on a page or in a timed event
// does not: a page is not seen while the machine sleeps.
TEST_F(TallyTest, TimeAsleepCountsAsTimeAwayButNotAsTimeOnAPage) {
  launch(1);
  // The shorter sleep just reaches the time-out. Both together end around four in the afternoon,
  // so no new day is involved.
  for (std::chrono::seconds asleep : {std::chrono::seconds(30), std::chrono::seconds(2 * 3600)}) {
    SCOPED_TRACE(asleep.count());
    const uint32_t session = tally().currentSessionId();
    post(platform::kApplicationDidEnterBackgroundNotification);
    clock_->suspend(asleep);
    post(platform::kApplicationWillEnterForegroundNotification);
    EXPECT_NE(tally().currentSessionId(), session);
  }
  // The lid closed while a page is shown: the page's time is the time it was awake.
  tally().trackPageViewBegin("home");
  tally().trackCustomEventBegin("timed", nullptr);
  clock_->advance(std::chrono::seconds(3));
  // Two hours asleep between two stretches of three seconds: the duration must remain 6 and not
  // grow by 7200.
  clock_->suspend(std::chrono::hours(2));
  clock_->advance(std::chrono::seconds(3));
  tally().trackPageViewEnd("home");
  tally().trackCustomEventEnd("timed", nullptr);
  context().waitUntilIdle();
  auto pages = server_.eventsOfType(1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->get("du"), base::Value(6));
  auto custom = server_.eventsOfType(1000);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]->get("du"), base::Value(6));
}

TEST_F(TallyTest, StrategyFivesPeriodCountsTimeAsleep) {
  launch(5);
  report("a");
  clock_->advance(std::chrono::minutes(60));
  // Awake and asleep time add up: 60 + 600 + 779 = 1439 minutes, one short of the period.
  clock_->suspend(std::chrono::minutes(600));
  clock_->advance(std::chrono::minutes(779));
  report("b");
  EXPECT_EQ(server_.reportCount(), 0u);
  clock_->advance(std::chrono::minutes(1));
  report("c");
  EXPECT_EQ(sent(), (Ids{"a", "b", "c"}));
}

TEST_F(TallyTest, MidnightIsLocal) {
  clock_->setUtcOffset(2 * 3600);  // 14:00 local at kNoon
  launch(1);
  uint32_t first = tally().currentSessionId();
  // With local time two hours ahead, midnight falls ten hours after kNoon and not twelve. One
  // second earlier the session must still be the first.
  clock_->setUnixSeconds(kNoon + 10 * 3600 - 1);  // 23:59:59 local
  report("before");
  EXPECT_EQ(tally().currentSessionId(), first);
  clock_->advance(std::chrono::seconds(1));
  report("after");
  EXPECT_NE(tally().currentSessionId(), first);
}

TEST_F(TallyTest, SessionsOpenedInOneSecondShareTheirId) {
  launch(1);
  uint32_t first = tally().currentSessionId();
  tally().stopSession();
  tally().startNewSession();
  context().waitUntilIdle();
  // An id cannot tell apart two sessions opened in the same second, so the number of session
  // events is what shows that a second one was opened.
  EXPECT_EQ(tally().currentSessionId(), first);
  EXPECT_EQ(server_.eventsOfType(2).size(), 2u);
}

TEST_F(TallyTest, EventsBeforeTheStartWaitUpToAHundredAndTwentyEight) {
  TallyContext& context = start();
  captureLog();
  // 129 events for 128 places. The events already waiting are kept and the latest is refused, so
  // "early128" is the one missing below.
  for (int i = 0; i < 129; ++i) {
    auto event = std::make_shared<TallyCustomEvent>(*clock_);
    event->eventID = "early" + std::to_string(i);
    context.tally().commitEvent(event);
  }
  EXPECT_TRUE(logged("[ERROR]Too many cached sending events befor Tally started."));
  EXPECT_TRUE(logged("[WARN]Tally's init method is NOT invoked."));
  // Set before the start, because the waiting events are handed on at that moment and strategy 1
  // sends them at once.
  context.config().setReportStrategy(1);
  context.config().setSmartReporting(false);
  context.tally().startWithAppkey("ITLYPapp");
  context.waitUntilIdle();
  auto ids = sent();
  EXPECT_EQ(ids.size(), 128u);
  EXPECT_EQ(ids.front(), "early0");
  EXPECT_EQ(ids.back(), "early127");
}

TEST_F(TallyTest, ThePerSessionLimitDropsTheRest) {
  // The session's own event uses up the first of the two places, so "one" is the last to get
  // through. A new session starts the count afresh, and "three" takes the place after its session
  // event.
  launch(1, false, [](TallyConfig& config) { config.setMaxSessionStatReportCount(2); });
  report("one");
  report("two");
  EXPECT_EQ(sent(), Ids{"one"});
  post(platform::kApplicationDidEnterBackgroundNotification);
  clock_->advance(std::chrono::seconds(30));
  post(platform::kApplicationWillEnterForegroundNotification);
  report("three");
  EXPECT_EQ(sent(), (Ids{"one", "three"}));
}

TEST_F(TallyTest, PagesAndTimedEvents) {
  launch(1);
  tally().trackPageViewBegin("home");
  clock_->advance(std::chrono::seconds(4));
  tally().trackPageViewEnd("home");
  tally().trackPageViewBegin("list");
  // The page's time is reported as at least 1, even when no full second went by.
  tally().trackPageViewEnd("list");  // 0 seconds count as 1
  tally().trackPageViewEnd("never");
  // The beginning and the end are given two separate arrays with equal content, so the pair has to
  // be matched by value and not by object.
  tally().trackCustomEventBegin("timed", base::Array::make({base::Value("x")}));
  clock_->advance(std::chrono::seconds(2));
  tally().trackCustomEventEnd("timed", base::Array::make({base::Value("x")}));
  // An end without a beginning has no duration to report and is dropped, which leaves a single
  // custom event below.
  tally().trackCustomKeyValueEventEnd("unknown", nullptr);
  context().waitUntilIdle();
  auto pages = server_.eventsOfType(1);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->get("pi"), base::Value("home"));
  EXPECT_EQ(pages[0]->get("du"), base::Value(4));
  // The first page has no page before it, so the field is missing; the second names "home", the
  // page shown before it.
  EXPECT_FALSE(pages[0]->contains("rf"));
  EXPECT_EQ(pages[1]->get("pi"), base::Value("list"));
  EXPECT_EQ(pages[1]->get("du"), base::Value(1));
  EXPECT_EQ(pages[1]->get("rf"), base::Value("home"));
  auto custom = server_.eventsOfType(1000);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]->get("du"), base::Value(2));
}

TEST_F(TallyTest, TheEndOfAPageThatNeverBeganReportsNothing) {
  launch(1);
  const uint32_t session = tally().currentSessionId();
  const size_t reports = server_.reportCount();
  // Past midnight any session check would open a new session and report it.
  clock_->setUnixSeconds(kNoon + 12 * 3600);
  tally().trackPageViewEnd("never");
  tally().trackDirectPageViewEnd("never", std::nullopt, true);
  context().waitUntilIdle();
  // An unchanged id after midnight shows that an unmatched end returns before the session is
  // checked, in the plain call as well as in the direct one.
  EXPECT_EQ(tally().currentSessionId(), session);
  EXPECT_EQ(server_.reportCount(), reports);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(TallyTest, HibernatedStatisticsReportNothing) {
  launch(1);
  // Starting has already reported the session's event, so the comparison is with this count and
  // not with zero.
  size_t before = server_.reportCount();
  context().config().setStatEnable(false);
  // Even a real-time event, which otherwise overrides the strategy, must stop at the disabled
  // setting.
  report("a", true);
  tally().trackPageViewBegin("p");
  tally().trackPageViewEnd("p");
  context().waitUntilIdle();
  EXPECT_EQ(server_.reportCount(), before);
}

}  // namespace
}  // namespace portico::sdk::stats
