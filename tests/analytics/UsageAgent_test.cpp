/*
 * Drives a usage-reporting agent through starts, page traces, events, resigns and activations, and
 * checks what reaches a test server and what stays archived in the user defaults. Time comes from
 * a controllable clock that can pass normally, be set to another time or sleep, so sessions and
 * page durations can be worked out exactly. Policy 0 posts records as they are made, while
 * policies 1 and 2 keep them for a batch that goes out on activation. The agent's work isn't
 * finished when its calls return, so tests call waitUntilIdle() before they look at results or
 * move the clock.
 */
#include "analytics/UsageAgent.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>

#include "platform/device/fake/FakeTelephony.h"
#include "tests/analytics/UsageFixture.h"
#include "tests/support/CommaLocale.h"

namespace portico::analytics {
namespace {

using namespace std::chrono_literals;

// Adds ways to look at what the agent did. Uploads pile up on the server for the whole test, so
// tests that start the agent more than once compare counts or take the last entry.
class UsageAgentTest : public UsageFixture {
 protected:
  std::vector<testing::UsageUpload> to(const std::string& operation) {
    return server_.uploadsTo(operation);
  }
  static std::string text(const base::DictionaryRef& d, std::string_view key) {
    base::Value value = d ? d->get(key) : base::Value();
    return value.isString() ? std::string(*value.asString()) : std::string("<none>");
  }
  // Empty when no start is stored for the page, which is how tests see that a page is not being
  // timed.
  std::optional<base::Date> pageStart(const std::string& page) {
    return defaults().objectForKey(kUsagePageStartKeyPrefix + page).asDate();
  }
  // Seconds since the epoch with six decimals, the text a session id is made from. snprintf
  // follows the process locale, so a test that switches to a decimal comma must call this first.
  std::string timeText() {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f",
                  std::chrono::duration<double>(clock_->now().time_since_epoch()).count());
    return buffer;
  }
};

TEST_F(UsageAgentTest, StartPostsTheDeviceDataWithTheSessionOfTimeAndDevice) {
  // Taken before start(), because the agent builds the session id from the time at which it
  // starts.
  std::string sessionText = timeText();
  UsageAgent& agent = start(0);
  auto posts = to("/usage/clientdata.php");
  ASSERT_EQ(posts.size(), 1u);
  const auto& data = posts[0].content;
  std::string deviceId = text(data, "deviceid");
  EXPECT_EQ(deviceId.size(), 40u);
  EXPECT_EQ(agent.sessionId(), UsageAgent::md5(sessionText + deviceId));
  EXPECT_EQ(text(data, "platform"), "iOS");
  EXPECT_EQ(text(data, "devicename"), "iPhone7,2");
  EXPECT_EQ(text(data, "modulename"), "iPhone");
  EXPECT_EQ(text(data, "resolution"), "750x1334");
  EXPECT_EQ(text(data, "time"), "2026-03-10 12:00:00");
  EXPECT_EQ(text(data, "network"), "WIFI");
  EXPECT_EQ(text(data, "isjailbroken"), "0");
  EXPECT_EQ(text(data, "mccmnc"), "");
  EXPECT_EQ(text(data, "userid"), "");
  EXPECT_EQ(text(data, "version"), "2.5");
  EXPECT_EQ(text(data, "appkey"), kAppKey);
  EXPECT_EQ(to("/usage/uploadlog.php").size(), 0u);  // nothing archived: no batch
  // The known MD5 of abc, which fixes that the digest is written in upper-case hex; session ids
  // are compared in that form.
  EXPECT_EQ(UsageAgent::md5("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

// The device record's codes come from the modem's SIM, unless the profile names a carrier.
TEST_F(UsageAgentTest, TheDeviceDataCarriesTheSimsCodes) {
  auto modem = std::make_shared<platform::FakeTelephony>(platform().mainRunLoop);
  // The two codes are joined into one field, so 460 and 03 are sent as 46003.
  modem->setCarrier(platform::CarrierInfo{"Carrovia", "460", "03", std::nullopt});
  telephony_ = modem;
  start(0);
  auto posts = to("/usage/clientdata.php");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(text(posts[0].content, "mccmnc"), "46003");

  // The modem still reports 46003, so seeing 46000 after the next start shows that the device
  // profile's carrier takes precedence.
  device_->setCarrier(platform::CarrierInfo{"Quennet", "460", "00", std::nullopt});
  start(0);
  posts = to("/usage/clientdata.php");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(text(posts[1].content, "mccmnc"), "46000");
}

TEST_F(UsageAgentTest, TracingKeepsTheOpenPageAndPostsItsUsageWhenAnotherStarts) {
  UsageAgent& agent = start(0);
  agent.tracePage("A");
  // The stored start must be in place before the clock moves, otherwise the page could be timed
  // from a later moment.
  agent.waitUntilIdle();
  std::optional<base::Date> first = pageStart("A");
  ASSERT_TRUE(first);
  clock_->advance(1500ms);
  // Tracing the page that is already open must neither restart its timing nor post anything.
  agent.tracePage("A");
  agent.waitUntilIdle();
  EXPECT_EQ(pageStart("A"), first);
  EXPECT_EQ(to("/usage/usinglog.php").size(), 0u);
  // Opening B closes A. A's duration is in milliseconds, so 1.5 s is sent as 1500.000000, while
  // its end at 12:00:01.5 is cut to whole seconds and shown as 12:00:01.
  agent.tracePage("B");
  agent.waitUntilIdle();
  auto usage = to("/usage/usinglog.php");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(text(usage[0].content, "activities"), "A");
  EXPECT_EQ(text(usage[0].content, "duration"), "1500.000000");
  EXPECT_EQ(text(usage[0].content, "start_millis"), "2026-03-10 12:00:00");
  EXPECT_EQ(text(usage[0].content, "end_millis"), "2026-03-10 12:00:01");
  EXPECT_EQ(text(usage[0].content, "session_id"), *agent.sessionId());
  EXPECT_FALSE(pageStart("A"));
  EXPECT_TRUE(pageStart("B"));
  EXPECT_EQ(agent.pageName(), "B");
}

// Under a locale with a decimal comma (as GTK leaves the process for a German user) the usage
// server still gets a page's duration, and the session is still made from the time, in the C form.
TEST_F(UsageAgentTest, DurationsAndTheSessionKeepTheCFormUnderACommaLocale) {
  // Made while the decimal point is still in force; after the locale change the same helper would
  // print a comma and the expected session would be wrong.
  const std::string sessionText = timeText();
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  UsageAgent& agent = start(0);
  auto posts = to("/usage/clientdata.php");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(agent.sessionId(), UsageAgent::md5(sessionText + text(posts[0].content, "deviceid")));
  agent.tracePage("A");
  agent.waitUntilIdle();
  // 2069844007 ns is 2069.844007 ms, which uses all six decimals, so a comma or a lost digit would
  // show in the comparison.
  clock_->advance(2069844007ns);
  agent.tracePage("B");
  agent.waitUntilIdle();
  auto usage = to("/usage/usinglog.php");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(text(usage[0].content, "duration"), "2069.844007");
}

TEST_F(UsageAgentTest, ResignPostsOrArchivesTheOpenPageByPolicy) {
  for (int32_t policy : {0, 2}) {
    SCOPED_TRACE(policy);
    UsageAgent& agent = start(policy);
    // The server still holds the previous round's uploads, so the check below looks for growth
    // from this count instead of a fixed total.
    size_t posted = to("/usage/usinglog.php").size();
    agent.tracePage("P");
    agent.waitUntilIdle();
    clock_->advance(2s);
    // Leaving the app ends the open page's timing: policy 0 posts the usage at once, and policy 2
    // puts it in the activity archive.
    resign();
    EXPECT_EQ(to("/usage/usinglog.php").size(), posted + (policy == 0 ? 1 : 0));
    EXPECT_EQ(archived("activityLog"), policy == 0 ? 0u : 1u);
    EXPECT_EQ(agent.pageName(), "P");  // the name stays after a resign
  }
}

TEST_F(UsageAgentTest, ReturningWithin30SecondsKeepsTheSession) {
  UsageAgent& agent = start(0);
  captureLog();
  agent.setIsLogEnabled(true);
  agent.tracePage("P");
  agent.waitUntilIdle();
  resign();
  std::optional<std::string> session = agent.sessionId();
  // Each activation posts the device data once, whether or not the session continues, so the count
  // grows by one both times.
  size_t clients = to("/usage/clientdata.php").size();

  clock_->advance(29s);
  activate();
  EXPECT_EQ(agent.sessionId(), session);
  EXPECT_TRUE(logged("Stop session less than 30 seconds, so consider as old session."));
  // Resigning closed the page, and a return that continues the session doesn't open it again. Only
  // a new session starts its timing anew, as checked further down.
  EXPECT_FALSE(pageStart("P"));  // not timed again
  EXPECT_EQ(to("/usage/clientdata.php").size(), clients + 1);

  resign();
  clock_->advance(31s);
  // Computed after the clock has moved but before activate(), to match the time the agent will
  // use. A session renewed on return is made from the time alone, while the one made at start also
  // includes the device id.
  std::string expected = UsageAgent::md5(timeText());
  activate();
  EXPECT_EQ(agent.sessionId(), expected);
  EXPECT_TRUE(pageStart("P"));  // timed anew in the new session
  EXPECT_EQ(to("/usage/clientdata.php").size(), clients + 2);
}

// Reads a duration the agent reported: a decimal number of milliseconds.
double milliseconds(const std::string& text) {
  // Stays at -1 if the parse fails, which no expected duration equals. from_chars ignores the
  // locale, and the check on end rejects anything left over after the number.
  double value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(error, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return value;
}

// A page's duration is the time that passed while it was shown, whatever is done to the wall
// clock meanwhile; its start is the date it began and its end that date plus its duration.
TEST_F(UsageAgentTest, APagesDurationIsTheTimeThatPassedWhenTheClockIsSet) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;
  };
  const Case cases[] = {{"back a day", -24h}, {"forward a year", 366 * 24h}, {"unset", 0s}};
  for (int32_t policy : {0, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", policy " + std::to_string(policy));
      // The previous case may have moved the clock by a day or a year, so each round goes back to
      // the same noon that the expected dates are based on.
      clock_->setUnixSeconds(kNoon);
      UsageAgent& agent = start(policy);
      agent.tracePage("A");
      agent.waitUntilIdle();
      clock_->advance(3s);
      // The change falls in the middle of the page's time: 3 s before it and 3.3 s after it must
      // add up to 6300 ms, whichever way the clock was set.
      clock_->step(c.step);
      clock_->advance(3300ms);
      agent.tracePage("B");
      agent.waitUntilIdle();
      base::DictionaryRef report;
      // Policy 0 sends the page on its own. Under policy 2 it sits in the archive until activate()
      // uploads a batch, where it appears under activityInfo.
      if (policy == 0) {
        auto usage = to("/usage/usinglog.php");
        ASSERT_FALSE(usage.empty());
        report = usage.back().content;
      } else {
        activate();  // uploads the batch
        auto batches = to("/usage/uploadlog.php");
        ASSERT_FALSE(batches.empty());
        base::ArrayRef activities = batches.back().content->get("activityInfo").asArray();
        ASSERT_TRUE(activities);
        // B is still open and so isn't in the batch. Exactly one entry also shows that no page
        // from an earlier round was carried over.
        ASSERT_EQ(activities->count(), 1u);
        report = activities->at(0).asDictionary();
      }
      EXPECT_EQ(text(report, "activities"), "A");
      EXPECT_DOUBLE_EQ(milliseconds(text(report, "duration")), 6300.0);
      EXPECT_EQ(text(report, "start_millis"), "2026-03-10 12:00:00");
      // Counted as the start plus 6.3 s and cut to whole seconds. Taking the end from the changed
      // clock would put it a day or a year off.
      EXPECT_EQ(text(report, "end_millis"), "2026-03-10 12:00:06");
    }
  }
}

// The machine sleeps while a page is shown (a laptop's lid closed for an hour): the page's
// duration is the time it was shown, awake; its end is when it was left.
TEST_F(UsageAgentTest, APagesDurationLeavesOutTimeAsleepAndItsEndIsWhenItWasLeft) {
  UsageAgent& agent = start(0);
  agent.tracePage("A");
  agent.waitUntilIdle();
  clock_->advance(3s);
  // Sleep moves the date on but adds nothing to the time the page was shown. The duration stays 3
  // s + 3.3 s = 6300 ms, while the end moves to 12:00:00 + 1 h + 6.3 s, shown as 13:00:06. Sleep
  // therefore has to be told apart from a clock that was merely set, which must not move the end.
  clock_->suspend(1h);
  clock_->advance(3300ms);
  agent.tracePage("B");
  agent.waitUntilIdle();
  auto usage = to("/usage/usinglog.php");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_DOUBLE_EQ(milliseconds(text(usage[0].content, "duration")), 6300.0);
  EXPECT_EQ(text(usage[0].content, "start_millis"), "2026-03-10 12:00:00");
  EXPECT_EQ(text(usage[0].content, "end_millis"), "2026-03-10 13:00:06");
}

// A page whose start an earlier run left in the user defaults has no monotonic time in this
// process: when the clock now reads before that start, its duration is 0, never negative.
TEST_F(UsageAgentTest, APageLeftByAnEarlierRunAfterTheClockWentBackLastsNothing) {
  UsageAgent& agent = start(0);
  // Writes the stored start directly, one day (86400 s) ahead of the clock, without tracing the
  // page. A plain subtraction would give -86400000 ms, and the end would fall before the start.
  defaults().setObject(std::string(kUsagePageStartKeyPrefix) + "Old",
                       base::Value(base::Date{static_cast<double>(kNoon + 86400)}));
  agent.endTracPage("Old");
  agent.waitUntilIdle();
  auto usage = to("/usage/usinglog.php");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(milliseconds(text(usage[0].content, "duration")), 0.0);
  EXPECT_EQ(text(usage[0].content, "start_millis"), "2026-03-11 12:00:00");
  EXPECT_EQ(text(usage[0].content, "end_millis"), "2026-03-11 12:00:00");
}

// Whether a return continues the session depends on the time that passed away from the app, the
// machine asleep or awake, not on what the wall clock says.
TEST_F(UsageAgentTest, TheSessionsTimeOutIgnoresTheClockBeingSetAndCountsTimeAsleep) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds away;
    std::chrono::nanoseconds step;
    std::chrono::nanoseconds asleep;
    bool sameSession;
  };
  // Awake and asleep time are added together and compared with the 30-second limit: 10 s + 10 s =
  // 20 s keeps the session, while 35 s of sleep alone ends it. The clock changes of a day or a
  // year in the first two cases must not affect the outcome.
  const Case cases[] = {
      {"5 s away, clock forward a year", 5s, 366 * 24h, 0s, true},
      {"31 s away, clock back a day", 31s, -24h, 0s, false},
      {"35 s asleep", 0s, 0s, 35s, false},
      {"a night asleep", 0s, 0s, 10h, false},
      {"10 s awake and 10 s asleep", 10s, 0s, 10s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageAgent& agent = start(0);
    resign();
    std::optional<std::string> session = agent.sessionId();
    // All three kinds of time pass between resign() and activate(), so the agent can only learn of
    // them by comparing its clocks on return.
    clock_->advance(c.away);
    clock_->suspend(c.asleep);
    clock_->step(c.step);
    activate();
    EXPECT_EQ(agent.sessionId() == session, c.sameSession);
  }
}

TEST_F(UsageAgentTest, APageNamedLikeAnotherValueLeavesItAlone) {
  UsageAgent& agent = start(0);
  agent.bindUserIdentifier("u1");
  // These page names are also the names of stored values. The prefix on page start keys keeps a
  // trace from overwriting the bound user or the SharedUDID dictionary.
  agent.tracePage("userid");
  agent.tracePage("SharedUDID");
  agent.tracePage("next");
  agent.waitUntilIdle();
  EXPECT_EQ(agent.getUserId(), "u1");
  EXPECT_TRUE(defaults().dictionaryForKey("SharedUDID"));
  // Each new page closes the one before it, so userid and SharedUDID are posted and next is still
  // open.
  EXPECT_EQ(to("/usage/usinglog.php").size(), 2u);
  activate();
  auto clients = to("/usage/clientdata.php");
  EXPECT_EQ(text(clients.back().content, "userid"), "u1");
}

TEST_F(UsageAgentTest, EventsCarryTheTimedPageAndTheirPayloadUnescaped) {
  UsageAgent& agent = start(0);
  // Sent before any page is timed, so its activity falls back to com.portico.demo, and without a
  // given count its acc is 1. Waiting here also keeps it first in the list of uploads.
  agent.postEvent("E0");
  agent.waitUntilIdle();
  agent.tracePage("P");
  agent.waitUntilIdle();
  // The payload arrives percent-encoded and is decoded before sending: %7B, %22, %3A and %7D
  // become the brace, quote, colon and closing brace of {"a":1}.
  agent.postEventJSON("E1", "%7B%22a%22%3A1%7D");
  agent.postEvent("E2", int64_t{7});
  agent.waitUntilIdle();
  auto events = to("/usage/event.php");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text(events[0].content, "activity"), "com.portico.demo");
  EXPECT_EQ(events[0].content->get("acc").intValue(), 1);
  // E1 and E2 are posted without a wait between them, so they are looked up by identifier and the
  // test doesn't depend on which arrives first.
  std::map<std::string, base::DictionaryRef> byId;
  for (const auto& e : events) byId[text(e.content, "event_identifier")] = e.content;
  EXPECT_EQ(text(byId["E1"], "activity"), "P");
  EXPECT_EQ(text(byId["E1"], "attachment"), "{\"a\":1}");
  EXPECT_EQ(byId["E2"]->get("acc").intValue(), 7);
  EXPECT_EQ(text(byId["E2"], "label"), "");
}

TEST_F(UsageAgentTest, WhatCouldNotBeSentWaitsForTheNextBatch) {
  server_.setReply("", {200, "", true});  // the server drops every connection
  UsageAgent& agent = start(0);
  agent.postEvent("E");
  agent.waitUntilIdle();
  EXPECT_EQ(archived("eventArray"), 1u);
  EXPECT_EQ(archived("clientDataArray"), 1u);

  server_.setReply("", {});
  // A record made while the batch is in flight stays for the next one.
  server_.setOnUpload([this](const testing::UsageUpload& upload) {
    // Runs while the batch is being uploaded. Clearing the archives afterwards must remove only
    // what the batch contained, or this record would be lost without ever being sent.
    if (upload.path == "/usage/uploadlog.php") agent_->saveErrorLog("late");
  });
  activate();
  auto batches = to("/usage/uploadlog.php");
  ASSERT_EQ(batches.size(), 2u);  // the start's was dropped as well
  const auto& batch = batches[1].content;
  // There is no errorInfo in the batch, because the late entry was made after its contents had
  // been gathered.
  EXPECT_EQ(batch->keys(), (std::vector<std::string>{"appkey", "eventInfo", "clientData"}));
  base::ArrayRef events = batch->get("eventInfo").asArray();
  ASSERT_EQ(events->count(), 1u);
  EXPECT_EQ(text(events->at(0).asDictionary(), "event_identifier"), "E");
  EXPECT_EQ(events->at(0).asDictionary()->get("acc").intValue(), 1);
  EXPECT_EQ(batch->get("clientData").asArray()->count(), 1u);
  EXPECT_EQ(archived("eventArray"), 0u);
  EXPECT_EQ(archived("clientDataArray"), 0u);
  EXPECT_EQ(archived("errorLog"), 1u);
}

TEST_F(UsageAgentTest, ARefusedBatchKeepsAllFiveArchives) {
  // The request itself succeeds with status 200, but flag 0 in the reply means the server didn't
  // accept the batch, so nothing may be removed from the archives.
  server_.setReply("/usage/uploadlog.php", {200, "{\"flag\":0,\"msg\":\"no\"}"});
  UsageAgent& agent = start(1);
  agent.postEvent("E");
  agent.postTag("T");
  agent.saveErrorLog("boom");
  agent.tracePage("A");
  // Closes A, which puts one finished page in the activity archive; B is still open and adds
  // nothing.
  agent.tracePage("B");
  agent.waitUntilIdle();
  activate();
  auto batches = to("/usage/uploadlog.php");
  ASSERT_EQ(batches.size(), 2u);  // the start's (device data only) and the activation's
  EXPECT_EQ(batches[1].content->keys(),
            (std::vector<std::string>{"appkey", "eventInfo", "tagInfo", "activityInfo", "errorInfo",
                                      "clientData"}));
  for (const char* key : {"eventArray", "tagArray", "activityLog", "errorLog"}) {
    EXPECT_EQ(archived(key), 1u) << key;
  }
  // One record comes from the start and one from the activation, and both are kept because both
  // batches were refused.
  EXPECT_EQ(archived("clientDataArray"), 2u);
  EXPECT_EQ(to("/usage/event.php").size(), 0u);
}

TEST_F(UsageAgentTest, BatchPolicyUploadsEventsInTheOrderTheyWereMade) {
  UsageAgent& agent = start(1);
  // No wait follows these calls, so the activation must still include all three events, in the
  // order they were posted.
  for (const char* id : {"one", "two", "three"}) agent.postEvent(id);
  EXPECT_EQ(to("/usage/event.php").size(), 0u);
  activate();
  auto batches = to("/usage/uploadlog.php");
  // The first batch is the one uploaded at start, so the events are looked for in the second.
  ASSERT_EQ(batches.size(), 2u);
  base::ArrayRef events = batches[1].content->get("eventInfo").asArray();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->count(), 3u);
  EXPECT_EQ(text(events->at(0).asDictionary(), "event_identifier"), "one");
  EXPECT_EQ(text(events->at(2).asDictionary(), "event_identifier"), "three");
  EXPECT_EQ(archived("eventArray"), 0u);
}

TEST_F(UsageAgentTest, AnUnreadableArchiveCountsAsEmpty) {
  UsageAgent& agent = make();
  // These bytes stand where an archived list is expected. Reading them must give an empty list,
  // and the damage must not keep records from being saved in another archive.
  defaults().setObject("eventArray", base::Value(base::Bytes{'j', 'u', 'n', 'k'}));
  EXPECT_EQ(agent.getArchiveEvent().size(), 0u);
  agent.saveErrorLog("x");
  EXPECT_EQ(archived("errorLog"), 1u);
}

}  // namespace
}  // namespace portico::analytics
