#include <gtest/gtest.h>

#include "analytics/UsageAgent.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/fake/FakeURLOpener.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "tests/analytics/UsageFixture.h"

namespace portico::analytics {
namespace {

class UsageOfferedTest : public UsageFixture {
 protected:
  UsageOfferedTest() {
    auto opener = std::make_unique<platform::FakeURLOpener>();
    opener_ = opener.get();
    platform().appRouter->setExternalOpener(std::move(opener));
  }
  std::string text(const testing::UsageUpload& upload, std::string_view key) {
    base::Value value = upload.content ? upload.content->get(key) : base::Value();
    return value.isString() ? std::string(*value.asString()) : std::string("<none>");
  }
  // Runs the update check with `fileurl` and presses `button` of the alert it shows.
  void updateAndPress(const std::string& fileurl, size_t button) {
    server_.setReply("/usage/getApplicationUpdate",
                     {200,
                      "{\"flag\":1,\"msg\":\"ok\",\"description\":\"Better\",\"version\":"
                      "\"3.0\",\"fileurl\":\"" +
                          fileurl + "\"}"});
    agent().checkUpdate();
    platform::Application& application = *platform().application;
    ASSERT_TRUE(spinUntil([&] { return !application.alerts().empty(); }));
    auto alert = application.alerts().back();
    EXPECT_EQ(alert->title(), "New Update 3.0");
    EXPECT_EQ(alert->message(), "Better");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Confirm"}));
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_TRUE(application.pressAlertButton(*alert, button));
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
  EXPECT_EQ(opener_->opened.size(), 1u);
  auto checks = server_.uploadsTo("/usage/getApplicationUpdate");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(text(checks[0], "version_code"), "1.0");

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
  agent.waitUntilIdle();
  auto tags = server_.uploadsTo("/usage/postTag");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(text(tags[0], "tags"), "t9");
  EXPECT_EQ(text(tags[0], "productkey"), kAppKey);
  EXPECT_EQ(text(tags[0], "deviceid"), agent.sharedUDIDValue());

  agent.tracePage("P");
  agent.waitUntilIdle();
  agent.postErrorLog("oops");
  auto errors = server_.uploadsTo("/usage/error.php");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(text(errors[0], "activity"), "P");
  EXPECT_EQ(archived("errorLog"), 0u);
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
  server_.setReply("/usage/event.php", {200, "{\"flag\":0}"});
  agent.postOldEventDataInBackGround(events);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(archived("eventArray"), 2u);
  server_.setReply("/usage/event.php", {});
  agent.postOldEventDataInBackGround(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(archived("eventArray"), 0u);
}

}  // namespace
}  // namespace portico::analytics
