/*
 * Sends texts and events through the dispatcher and the real URL loader to a loopback server, then
 * compares what that server recorded with the outcome given to the callback. The cases cover the
 * wire format, the meaning of replies, and servers that stall, never end or trickle. A context
 * must exist before send() is called, since the helper dereferences it; start() makes one that
 * points at server_. The wait for idle comes before the outcome or the server's records are read.
 */
#include "sdk/stats/TallyDispatcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/stats/TallyEvent.h"
#include "tests/sdk/stats/StatsFixture.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::sdk::stats {
namespace {

class TallyDispatcherTest : public StatsFixture {
 protected:
  // Sends `texts` and waits for the outcome: true/false, or empty when no callback came.
  std::optional<bool> send(std::vector<std::string> texts) {
    // The value -1 stands until the callback stores 0 or 1, which tells a callback that never ran
    // from a failure. The callback refers to this local, so the wait for idle has to come before
    // the return.
    std::atomic<int> outcome{-1};
    context().dispatcher().send(std::move(texts), [&](bool ok) { outcome = ok ? 1 : 0; });
    context().waitUntilIdle();
    if (outcome < 0) return std::nullopt;
    return outcome == 1;
  }
  // A JSON object text whose array "[text]" is exactly `size` bytes.
  static std::string objectFor(size_t size) {
    // For size 255 the prefix takes 6 bytes, the closing quote and brace 2 and the array brackets
    // 2, leaving 245 fill characters. A size below 10 would wrap the unsigned subtraction.
    std::string prefix = R"({"p":")";
    return prefix + std::string(size - 2 - prefix.size() - 2, 'x') + R"("})";
  }
};

TEST_F(TallyDispatcherTest, SmallArraysGoEncipheredLargeOnesCompressedBehindTheirLength) {
  start();
  ASSERT_EQ(send({objectFor(255)}), true);
  ASSERT_EQ(send({objectFor(256)}), true);
  auto reports = server_.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(server_.problems().empty()) << server_.problems()[0];
  EXPECT_EQ(reports[0].encoding, "rc4");
  EXPECT_FALSE(reports[0].lengthPrefix);
  EXPECT_EQ(reports[0].json.size(), 255u);
  // RC4 is a stream cipher, so the enciphered body is as long as its JSON.
  EXPECT_EQ(reports[0].request.body.size(), 255u);
  EXPECT_EQ(reports[1].encoding, "rc4,gzip");
  // The prefix holds the length before compression.
  EXPECT_EQ(reports[1].lengthPrefix, 256u);
  EXPECT_EQ(reports[1].json, "[" + objectFor(256) + "]");
}

TEST_F(TallyDispatcherTest, TheRequestCarriesExactlyThreeHeadersOfItsOwn) {
  start();
  ASSERT_EQ(send({R"({"a":1})", R"({"b":2})"}), true);
  auto report = server_.reports().at(0);
  EXPECT_EQ(report.json, R"([{"a":1},{"b":2}])");
  EXPECT_EQ(report.request.method, "POST");
  std::vector<std::string> own;
  for (const auto& [name, value] : report.request.headers) {
    // What the HTTP transport itself adds.
    if (name == "Host" || name == "Content-Length" || name == "Accept" ||
        name == "Accept-Encoding") {
      continue;
    }
    own.push_back(name + ": " + value);
  }
  // Comparing whole vectors fixes order, values and count, so an extra or repeated header fails
  // the test.
  EXPECT_EQ(own, (std::vector<std::string>{"Connection: keep-alive", "Content-Type: json",
                                           "Content-Encoding: rc4"}));
}

TEST_F(TallyDispatcherTest, AChangedKeyIsTheOneTheServerNeeds) {
  testing::LoopbackStatsServer other("another key");
  TallyRegistrations registrations;
  registrations.reportURL = other.url();
  registrations.reportKey = "another key";
  context_ = std::make_unique<TallyContext>(services(), registrations);
  ASSERT_EQ(send({R"({"a":1})"}), true);
  EXPECT_EQ(other.reports().at(0).json, R"([{"a":1}])");
}

TEST_F(TallyDispatcherTest, EmptyBatchesAndOversizeEventsSendNothing) {
  start();
  EXPECT_EQ(send({}), std::nullopt);

  // The common keys alone take more than 50 bytes, so the custom event below is dropped. Its
  // callback still receives true: the outcome becomes 1 although the server has seen no report.
  context().config().setMaxReportEventLength(50);
  auto big = std::make_shared<TallyCustomEvent>(*clock_);
  big->eventID = "big";
  std::atomic<int> outcome{-1};
  context().dispatcher().sendEvent(big, [&](bool ok) { outcome = ok; });
  context().waitUntilIdle();
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(server_.reportCount(), 0u);

  // Error events are exempt from the length limit, so this one goes out under the same setting.
  auto error = std::make_shared<TallyErrorEvent>(*clock_);
  error->error = "too long but an error";
  context().dispatcher().sendEvent(error, [&](bool ok) { outcome = ok; });
  context().waitUntilIdle();
  ASSERT_EQ(server_.reportCount(), 1u);
  EXPECT_EQ(server_.events().at(0)->get("et"), base::Value(3));
  // The index starts at 1 and is raised before it is written: the dropped event took 2, so the
  // error carries 3.
  EXPECT_EQ(server_.events().at(0)->get("idx"), base::Value(3));  // the dropped one advanced it
}

// Among these replies the status alone settles the outcome: 500 fails, while 200 succeeds even
// with an empty or unparsable body. The body only changes what is logged.
TEST_F(TallyDispatcherTest, RepliesDecideTheOutcome) {
  start();
  captureLog();
  struct Case {
    const char* name;
    testing::LoopbackStatsServer::Reply reply;
    bool outcome;
    const char* logLine;
  };
  const Case cases[] = {
      {"status 500", {500, "busy"}, false, "Receive invalid response:500"},
      {"200 without body", {200, ""}, true, "Send stat request success"},
      {"200 not JSON", {200, "not json"}, true, "Decode JSON error"},
      {"200 JSON without rc4", {200, R"({"x":1})"}, true, "online cfg is"},
      {"200 JSON under rc4",
       {200, R"({"y":2})", true},
       true,
       "Report response content is {\"y\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setReply(c.reply);
    EXPECT_EQ(send({R"({"a":1})"}), c.outcome);
    EXPECT_TRUE(logged(c.logLine));
  }
  // The key is never written to the log.
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("7e41c0b9d25a8f36e1940bd7c25f8a13"), std::string::npos) << line;
  }
}

TEST_F(TallyDispatcherTest, AStalledServerFailsAtTheTenSecondTimeOut) {
  start();
  server_.setReply({200, "", false, true});
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(send({R"({"a":1})"}), false);
  auto waited = std::chrono::steady_clock::now() - began;
  // Ending before 9 seconds would mean that something other than the time-out failed the request;
  // the upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

// A reply that never ends fails the report as any failed request does (its events stay for a
// later one), however fast its bytes come.
TEST_F(TallyDispatcherTest, AnEndlessReplyFailsTheReport) {
  start();
  testing::LoopbackHttpServer peer;
  testing::ScriptedResponse endless = testing::ScriptedResponse::ok(std::string(64 * 1024, '{'));
  endless.action = testing::ScriptedResponse::Action::kEndless;
  peer.route("/mstat/report", endless);
  context().config().setStatReportURL(peer.url("/mstat/report"));
  EXPECT_EQ(send({R"({"a":1})"}), false);
  EXPECT_EQ(peer.requestCount(), 1u);
}

// Closing the SDK while a report waits on a server that trickles its answer (a byte every 5 s,
// so the time-out never fires) does not wait for that server: the report fails at once.
TEST_F(TallyDispatcherTest, ClosingDoesNotWaitOnATricklingServer) {
  start();
  auto peer = std::make_unique<testing::LoopbackHttpServer>();
  testing::ScriptedResponse trickle = testing::ScriptedResponse::ok(std::string(1000, ' '));
  trickle.trickle = std::chrono::seconds(5);
  trickle.trickleBodyOnly = true;
  peer->route("/mstat/report", trickle);
  context().config().setStatReportURL(peer->url("/mstat/report"));
  std::atomic<int> outcome{-1};
  context().dispatcher().send({R"({"a":1})"}, [&](bool ok) { outcome = ok ? 1 : 0; });
  // The request must have arrived before the close, or the test could pass with no report in
  // flight.
  ASSERT_TRUE(peer->waitForRequests(1, std::chrono::seconds(20)));

  // Should the close wait on the server, only stopping the server ends it.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false, prompt = true;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return closed; })) return;
    prompt = false;
    // Released before the server is stopped, because the main thread takes this mutex as soon as
    // its close returns.
    lock.unlock();
    peer.reset();
  });
  context_.reset();
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_TRUE(prompt);
  // Zero means the callback ran with false; -1 would mean that the report was dropped without an
  // answer.
  EXPECT_EQ(outcome, 0);
}

TEST_F(TallyDispatcherTest, HelpersFormatTimesAndSpeedHosts) {
  clock_->set(platform::WallTime(std::chrono::milliseconds(int64_t{kNoon} * 1000 + 42)));
  EXPECT_EQ(TallyDispatcher::GetCurTime(*clock_), "2026/03/10 12:00:00:042");
  // An entry is a host and a port separated by a comma; the doubled and the trailing semicolon
  // yield no entry.
  EXPECT_EQ(TallyDispatcher::splitSpeedString("a,80;;b.c,8080;"),
            (std::vector<std::string>{"http://a:80", "http://b.c:8080"}));
}

}  // namespace
}  // namespace portico::sdk::stats
