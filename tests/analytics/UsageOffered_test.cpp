/*
 * Drives a whole UsageAgent against the fixture's server and checks what the user and the archive
 * see of it: the update alert and the address it opens, the online configuration, single posts,
 * and the reposting of old events. start(0) gives an agent that sends events at once, start(1) one
 * that archives them until a batch goes out. Background work has to finish through waitUntilIdle
 * or the run loop before a test looks at its outcome. The last two tests hook into the server's
 * upload callback to act while a request waits for its answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/UsageAgent.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/fake/FakeURLOpener.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "tests/analytics/UsageFixture.h"

namespace portico::analytics {
namespace {

// Swaps in a fake URL opener, so that opening an address is recorded in a list.
class UsageOfferedTest : public UsageFixture {
 protected:
  UsageOfferedTest() {
    auto opener = std::make_unique<platform::FakeURLOpener>();
    // Taken before the move below hands the opener to the router, which owns it from then on;
    // opener_ only looks at it.
    opener_ = opener.get();
    platform().appRouter->setExternalOpener(std::move(opener));
  }
  std::string text(const testing::UsageUpload& upload, std::string_view key) {
    base::Value value = upload.content ? upload.content->get(key) : base::Value();
    return value.isString() ? std::string(*value.asString()) : std::string("<none>");
  }
  // Runs the update check with `fileurl` and presses `button` of the alert it shows.
  void updateAndPress(const std::string& fileurl, size_t button) {
    // fileurl is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
    server_.setReply("/usage/getApplicationUpdate",
                     {200,
                      "{\"flag\":1,\"msg\":\"ok\",\"description\":\"Better\",\"version\":"
                      "\"3.0\",\"fileurl\":\"" +
                          fileurl + "\"}"});
    agent().checkUpdate();
    platform::Application& application = *platform().application;
    // The alert may come after checkUpdate returns, hence the spin. A failed ASSERT leaves this
    // helper only, not the test that called it.
    ASSERT_TRUE(spinUntil([&] { return !application.alerts().empty(); }));
    auto alert = application.alerts().back();
    EXPECT_EQ(alert->title(), "New Update 3.0");
    EXPECT_EQ(alert->message(), "Better");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Confirm"}));
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_TRUE(application.pressAlertButton(*alert, button));
    // Lets work the press left on the loop finish before the caller looks at opener_.
    loop().runUntilIdle();
  }

  platform::FakeURLOpener* opener_ = nullptr;
};

TEST_F(UsageOfferedTest, AnUpdateIsOfferedAndConfirmOpensItsWebAddress) {
  start(0);
  updateAndPress("https://updates.example/app", 1);
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://updates.example/app"}));
  ASSERT_TRUE(agent().updateRet());
  EXPECT_EQ(*agent().updateRet()->version.asString(), "3.0");
  updateAndPress("https://updates.example/other", 0);  // Cancel
  updateAndPress("file:///etc/passwd", 1);             // not a web address
  // Still the one address from the first round: neither Cancel nor the file address added another.
  EXPECT_EQ(opener_->opened.size(), 1u);
  auto checks = server_.uploadsTo("/usage/getApplicationUpdate");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(text(checks[0], "version_code"), "1.0");

  // With flag 0 there is no update to offer, so no alert may appear.
  server_.setReply("/usage/getApplicationUpdate", {200, "{\"flag\":0}"});
  agent().checkUpdate();
  loop().runUntilIdle();
  EXPECT_TRUE(platform().application->alerts().empty());
}

TEST_F(UsageOfferedTest, TheOnlineConfigurationSetsPolicyAndSessionValues) {
  start(0);
  server_.setReply("/usage/getOnlineConfiguration",
                   {200,
                    "{\"flag\":1,\"sessionmillis\":\"60\",\"updateonlywifi\":\"0\","
                    "\"reportpolicy\":\"1\",\"autogetlocation\":\"1\"}"});
  ConfigPreference config = agent().updateOnlineConfig();
  EXPECT_EQ(*config.autogetlocation.asString(), "1");
  agent().setOnLineConfig(true);
  EXPECT_EQ(agent().policy(), 1);
  EXPECT_EQ(agent().sessionmillis(), "60");
  EXPECT_EQ(agent().updateOnlyWifi(), "0");
  // The agent started with policy 0; under the new policy 1 the event stays in the archive instead
  // of being sent.
  agent().postEvent("now-batched");
  EXPECT_EQ(archived("eventArray"), 1u);
}

TEST_F(UsageOfferedTest, UserCidTagAndErrorPosts) {
  UsageAgent& agent = start(0);
  agent.postUserIdentifier("u9");
  EXPECT_EQ(agent.getUserId(), "u9");
  auto users = server_.uploadsTo("/usage/getDeviceidUserid");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(text(users[0], "userid"), "u9");
  EXPECT_EQ(text(users[0], "deviceid"), agent.getUsageUDID());
  agent.postCID("c9");
  EXPECT_EQ(text(server_.uploadsTo("/usage/getDeviceidCid").at(0), "clientid"), "c9");

  agent.postTag("t9");
  // The tag is posted in the background, unlike the user and CID posts above, whose uploads are
  // looked up without waiting.
  agent.waitUntilIdle();
  auto tags = server_.uploadsTo("/usage/postTag");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(text(tags[0], "tags"), "t9");
  EXPECT_EQ(text(tags[0], "productkey"), kAppKey);
  EXPECT_EQ(text(tags[0], "deviceid"), agent.sharedUDIDValue());

  // The page traced last becomes the activity of the error log posted next.
  agent.tracePage("P");
  agent.waitUntilIdle();
  agent.postErrorLog("oops");
  auto errors = server_.uploadsTo("/usage/error.php");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(text(errors[0], "activity"), "P");
  EXPECT_EQ(archived("errorLog"), 0u);
  // Drops the connection: the error log that could not be delivered is archived, where the
  // delivered one was not.
  server_.setReply("/usage/error.php", {200, "", true});
  agent.postErrorLog("oops again");
  EXPECT_EQ(archived("errorLog"), 1u);
  EXPECT_TRUE(agent.getSystemLog().empty());
}

TEST_F(UsageOfferedTest, OldEventsAreRepostedOneByOne) {
  UsageAgent& agent = start(0);
  auto make = [](const char* id) {
    auto event = std::make_shared<Event>();
    event->event_id = id;
    return event;
  };
  std::vector<std::shared_ptr<Event>> events = {make("a"), make("b")};
  // With flag 0 the server refuses both events: they stay in the caller's vector and are archived
  // too. Once it accepts them, the second call clears both places.
  server_.setReply("/usage/event.php", {200, "{\"flag\":0}"});
  agent.postOldEventDataInBackGround(events);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(archived("eventArray"), 2u);
  server_.setReply("/usage/event.php", {});
  agent.postOldEventDataInBackGround(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(archived("eventArray"), 0u);
}

// The events of the archive, by id, in order.
std::vector<std::string> archivedEventIds(UsageAgent& agent) {
  std::vector<std::string> ids;
  for (const base::DictionaryRef& event : agent.getArchiveEvent()) {
    base::Value id = event->get("event_identifier");
    ids.push_back(id.isString() ? std::string(*id.asString()) : "<none>");
  }
  return ids;
}

std::shared_ptr<Event> eventNamed(const char* id) {
  auto event = std::make_shared<Event>();
  event->event_id = id;
  return event;
}

// Reposting takes from the archive exactly the events the server took: an event archived before
// and one archived while a post waits for its answer stay.
TEST_F(UsageOfferedTest, OldEventsLeaveTheArchiveAloneButForWhatWasSent) {
  UsageAgent& agent = start(1);
  agent.postEvent("early");
  // Runs while the post of "a" still waits for its answer, so "late" enters the archive in the
  // middle of the reposting.
  server_.setOnUpload([this](const testing::UsageUpload& upload) {
    if (upload.path == "/usage/event.php" && text(upload, "event_identifier") == "a") {
      agent_->postEvent("late");
    }
  });
  std::vector<std::shared_ptr<Event>> events = {eventNamed("a"), eventNamed("b")};
  agent.postOldEventDataInBackGround(events);
  agent.waitUntilIdle();
  EXPECT_TRUE(events.empty());
  // Clearing the whole archive, or its first two events, after the posts would lose "early" or
  // "late".
  EXPECT_EQ(archivedEventIds(agent), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(server_.uploadsTo("/usage/event.php").size(), 2u);
}

// Reposting waits for a batch upload in flight, as batches wait for each other: the batch then
// takes what it sent out of the archive, and nothing is sent twice.
TEST_F(UsageOfferedTest, OldEventsWaitForABatchInFlight) {
  UsageAgent& agent = start(1);
  agent.postEvent("batched");
  std::vector<std::shared_ptr<Event>> events = {eventNamed("old")};
  std::thread reposting;
  std::mutex mutex;
  std::condition_variable changed;
  bool repostArrived = false;
  bool repostDuringTheBatch = false;
  server_.setOnUpload([&](const testing::UsageUpload& upload) {
    // A reposted event has arrived; this wakes the batch's callback if it is still waiting below.
    if (upload.path == "/usage/event.php") {
      std::lock_guard lock(mutex);
      repostArrived = true;
      changed.notify_all();
      return;
    }
    // Starts one reposting thread, during the first batch. Assigning to a thread that is still
    // joinable would end the program.
    if (upload.path != "/usage/uploadlog.php" || reposting.joinable()) return;
    reposting = std::thread([&] { agent.postOldEventDataInBackGround(events); });
    // A repost that does not wait would arrive while the batch waits for this answer.
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so the branch above can set the flag. When reposting waits as
    // it should, this runs the full 500 ms and gives false.
    repostDuringTheBatch =
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return repostArrived; });
  });
  activate();
  // Shows that a batch went out and the callback ran; join on a thread never started would throw.
  ASSERT_TRUE(reposting.joinable());
  reposting.join();
  agent.waitUntilIdle();
  EXPECT_FALSE(repostDuringTheBatch);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(archivedEventIds(agent), std::vector<std::string>());
  // After the join, joinable() is false again, so the old callback would start a second thread at
  // the next batch, and nobody would join it.
  server_.setOnUpload({});
  activate();  // a batch of what is left: the batched event is not sent again
  size_t sentBatched = 0;
  for (const testing::UsageUpload& batch : server_.uploadsTo("/usage/uploadlog.php")) {
    // A batch without events gives a null array and adds nothing. The sum over all batches must be
    // 1: "batched" went out with the first and in no later one.
    base::ArrayRef sent = batch.content->get("eventInfo").asArray();
    if (sent) sentBatched += sent->count();
  }
  EXPECT_EQ(sentBatched, 1u);
}

}  // namespace
}  // namespace portico::analytics
