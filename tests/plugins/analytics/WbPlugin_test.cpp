/*
 * Drives the plug-in's actions the way a page would and checks both ends of each: the callback
 * script handed to the fake web view, and the uploads that reach the loopback server. Every action
 * goes through call(), which waits for the agent to go idle, so a test can look at scripts and
 * uploads straight afterwards without sleeping. The plug-in, the adapter and agentRef_ share one
 * agent, which lets a test set a page or read the user id beside the plug-in. The tests of the
 * user identifier also read the preferences file, because an answer alone does not prove that
 * anything was stored.
 */
#include "plugins/analytics/WbPlugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analytics/UsageAgentAdapter.h"
#include "platform/storage/UserDefaults.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/analytics/UsageFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

// The plug-in on a fake web view, talking to a real agent (real time) that reports to the
// loopback analytics server.
class WbPluginTest : public analytics::UsageFixture {
 protected:
  WbPluginTest() {
    auto agent = std::make_shared<analytics::UsageAgent>(services());
    // Owns nothing: the local shared pointer ends with the constructor, so this pointer relies on
    // the adapter to keep the agent alive.
    agentRef_ = agent.get();
    adapter_ = std::make_shared<analytics::UsageAgentAdapter>(agent);
    adapter_->startWithAppKey(analytics::kAppKey, 0, server_.baseURL());
    // Lets the work begun by the start finish first, so that it does not mix with what a test
    // triggers.
    agent->waitUntilIdle();
    webView_ = std::make_shared<platform::FakeWebView>();
    container::PluginContext context = testing::testPluginContext(webView_);
    // Has to be set before the plug-in is built from this context.
    context.services.usageAgent = adapter_;
    plugin_ = std::make_unique<WbPlugin>(context);
  }
  // The plug-in goes before the adapter it was given, and both while the base fixture's server_
  // still exists. agentRef_ must not be used after this.
  ~WbPluginTest() override {
    plugin_.reset();
    adapter_.reset();
  }

  // Calls `action` with callback id "cb1" and `options`; returns the scripts the page got.
  std::vector<std::string> call(const std::string& action, base::DictionaryRef options) {
    // Drops the scripts of earlier calls, so a test that calls several times sees only the answer
    // to the last one.
    webView_->clearEvaluatedScripts();
    auto arguments = base::Array::make({base::Value("cb1")});
    (*plugin_->action(action))(*arguments, *options);
    agentRef_->waitUntilIdle();
    return webView_->evaluatedScripts();
  }

  static std::string text(const base::DictionaryRef& d, std::string_view key) {
    base::Value value = d ? d->get(key) : base::Value();
    return value.isString() ? std::string(*value.asString()) : std::string("<none>");
  }

  // Compared as a whole, so the order of the keys counts; 'cb1' must match the id that call()
  // passes.
  static constexpr const char* kOK =
      "Portico.callbackSuccess('cb1',{\"status\":1,\"message\":\"OK\",\"keepCallback\":false});";

  analytics::UsageAgent* agentRef_ = nullptr;
  std::shared_ptr<analytics::UsageAgentAdapter> adapter_;
  std::shared_ptr<platform::FakeWebView> webView_;
  std::unique_ptr<WbPlugin> plugin_;
};

TEST_F(WbPluginTest, OnEventPostsTheEventWithItsCountAndThePage) {
  agentRef_->tracePage("page%2Findex.html");
  agentRef_->waitUntilIdle();
  // For onEvent "value" holds the event's id and "key" its count; onEventJSON has them the other
  // way round, with the id in "key". The count goes in as the text "5" and must arrive as the
  // integer 5.
  auto scripts = call(
      "onEvent", base::Dictionary::make({{"value", base::Value("E")}, {"key", base::Value("5")}}));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], kOK);
  auto events = server_.uploadsTo("/usage/event.php");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0].content;
  EXPECT_EQ(text(event, "event_identifier"), "E");
  ASSERT_TRUE(event->get("acc").isInteger());
  EXPECT_EQ(event->get("acc").intValue(), 5);
  EXPECT_EQ(text(event, "activity"), "page%2Findex.html");
  EXPECT_TRUE(sdk::common::SharedUDID::isWellFormed(text(event, "deviceid")));
  EXPECT_EQ(text(event, "appkey"), analytics::kAppKey);
  EXPECT_EQ(plugin_->callbackId(), "cb1");
}

TEST_F(WbPluginTest, OnEventWithoutCountPostsOne) {
  // Must come before the call, whose log line is checked below.
  captureLog();
  EXPECT_EQ(call("onEvent", base::Dictionary::make({{"value", base::Value("E")}}))[0], kOK);
  EXPECT_TRUE(logged("nil"));
  auto events = server_.uploadsTo("/usage/event.php");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].content->get("acc").intValue(), 1);
}

TEST_F(WbPluginTest, OnEventJSONSendsThePayloadUnescaped) {
  auto scripts =
      call("onEventJSON",
           base::Dictionary::make(
               {{"key", base::Value("J")}, {"value", base::Value("%7B%22a%22%3A%221%2B1%22%7D")}}));
  EXPECT_EQ(scripts[0], kOK);
  auto events = server_.uploadsTo("/usage/event.php");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0].content, "event_identifier"), "J");
  // The percent escapes are decoded once: %7B and %7D give the braces, %22 the quotes, %3A the
  // colon and %2B the plus sign, which must not turn into a space.
  EXPECT_EQ(text(events[0].content, "attachment"), "{\"a\":\"1+1\"}");
}

TEST_F(WbPluginTest, AnEventWithoutIdPostsNothingAndAnswersTheErrorCallback) {
  for (const char* action : {"onEvent", "onEventJSON"}) {
    auto scripts = call(action, base::Dictionary::make({{"other", base::Value("x")}}));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0],
              "Portico.callbackError('cb1',{\"status\":9,\"message\":\"Error\",\"keepCallback\":"
              "false});");
  }
  // Checked after both actions, so a single upload from either would fail it.
  EXPECT_EQ(server_.uploadsTo("/usage/event.php").size(), 0u);
}

TEST_F(WbPluginTest, TheBoundUserTravelsWithTheNextDeviceData) {
  EXPECT_EQ(call("functiontest", base::Dictionary::make())[0], kOK);
  EXPECT_EQ(call("postUserIdentifier",
                 base::Dictionary::make({{"userIdentifier", base::Value("user-7")}}))[0],
            kOK);
  // Posted outside call(), so the wait for the agent has to be made by hand before the uploads are
  // read.
  platform().notificationCenter->post(platform::kApplicationWillEnterForegroundNotification);
  agentRef_->waitUntilIdle();
  auto clients = server_.uploadsTo("/usage/clientdata.php");
  ASSERT_EQ(clients.size(), 2u);
  // Index 1 is the later of the two uploads, the one that must carry the user bound above.
  EXPECT_EQ(text(clients[1].content, "userid"), "user-7");
}

TEST_F(WbPluginTest, APostWithoutAnIdentifierUnbindsTheStoredUser) {
  ASSERT_EQ(call("postUserIdentifier",
                 base::Dictionary::make({{"userIdentifier", base::Value("user-7")}}))[0],
            kOK);
  ASSERT_EQ(agentRef_->getUserId(), "user-7");
  // No identifier, and one that is no text: both unbind, as a page logging out does, and the
  // removal is on disk.
  for (base::DictionaryRef options :
       {base::Dictionary::make(), base::Dictionary::make({{"userIdentifier", base::Value()}})}) {
    // Binds again in each round; otherwise the second round would start with no user and pass
    // without unbinding anything.
    ASSERT_EQ(call("postUserIdentifier",
                   base::Dictionary::make({{"userIdentifier", base::Value("user-7")}}))[0],
              kOK);
    EXPECT_EQ(call("postUserIdentifier", options)[0], kOK);
    EXPECT_EQ(agentRef_->getUserId(), "");
    EXPECT_TRUE(
        platform::UserDefaults(platform().userDefaults->path()).objectForKey("userid").isNull());
  }
}

// After "user-7", each identifier given: a number is bound as its text; only a missing or null
// identifier unbinds; a boolean names nobody, so it is refused and the bound user stays.
TEST_F(WbPluginTest, TheIdentifierGivenIsBoundAsItsTextAndOnlyNoneUnbinds) {
  struct Case {
    const char* name;
    // An absent option and a null one are different inputs: std::nullopt leaves the key out, while
    // an empty base::Value is passed on as null.
    std::optional<base::Value> given;  // nothing: the option is missing
    bool ok;
    std::optional<std::string> bound;  // what "userid" holds afterwards; nothing: no value
  };
  const Case cases[] = {
      {"text", base::Value("user-9"), true, "user-9"},
      {"integer", base::Value(12345), true, "12345"},
      {"real", base::Value(12.5), true, "12.5"},
      {"boolean", base::Value(true), false, "user-7"},
      {"null", base::Value(), true, std::nullopt},
      {"missing", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("postUserIdentifier",
                   base::Dictionary::make({{"userIdentifier", base::Value("user-7")}}))[0],
              kOK);
    base::DictionaryRef options = base::Dictionary::make();
    if (c.given) options->set("userIdentifier", *c.given);
    std::vector<std::string> scripts = call("postUserIdentifier", options);
    ASSERT_EQ(scripts.size(), 1u);
    // Compares two booleans, so the refused case passes only when the answer is something other
    // than kOK.
    EXPECT_EQ(scripts[0] == kOK, c.ok) << scripts[0];
    base::Value stored =
        platform::UserDefaults(platform().userDefaults->path()).objectForKey("userid");
    if (c.bound) {
      // Compared as a string value: 12345 must be stored as the text "12345", not as a number.
      EXPECT_EQ(stored, base::Value(*c.bound));
    } else {
      EXPECT_TRUE(stored.isNull());
    }
  }
}

TEST_F(WbPluginTest, AUserIdentifierThatCannotBeStoredIsAnsweredWithTheError) {
  // A folder where the preferences file belongs: it can be neither read nor replaced.
  const std::filesystem::path& file = platform().userDefaults->path();
  // The file has to go first, since a folder cannot be made where a regular file stands. The
  // folder inside keeps the new one from being empty, so a plain remove cannot clear it away.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  auto scripts = call("postUserIdentifier",
                      base::Dictionary::make({{"userIdentifier", base::Value("user-8")}}));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "Portico.callbackError('cb1',{\"status\":9,\"message\":\"Error\",\"keepCallback\":"
            "false});");
  // The failed store must not have cleared the obstacle to make room for its file.
  EXPECT_TRUE(std::filesystem::exists(file / "in-the-way"));
}

}  // namespace
}  // namespace portico::plugins
