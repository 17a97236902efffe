/*
 * Drives PushNotification and RPushManager against a fake page, run loop, registrar and push
 * facade, and checks the callback scripts the page receives. A plugin call carries its callback id
 * as the first argument. Registration outcomes and tag results reach the page only after the loop
 * turns, so the tests act, turn the loop by hand and then read the scripts. The page and the push
 * facade are shared between the fixture and the plugin's context, which is how a test sees what
 * the plugin did.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/social/PushNotification.h"
#include "plugins/social/RPushManager.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

// A push facade that records the calls and answers tag/alias calls as scripted.
class RecordingPush : public sdk::push::PushFacade {
 public:
  void registerForRemoteNotificationTypes(int) override {}
  void setupWithOption(const base::DictionaryRef&) override {}
  void registerDeviceToken(const base::Bytes&) override {}
  void handleRemoteNotification(const base::DictionaryRef&) override {}
  std::string sharedUDID() override { return udid; }
  // Records the request but answers nothing by itself, so a test picks the result code and the
  // moment, and can answer requests out of order.
  void setTags(std::optional<sdk::push::TagSet> tags, std::optional<std::string> alias,
               sdk::push::TagAliasCallback callback, std::weak_ptr<void> target) override {
    calls.push_back({tags, alias});
    // Entry i here answers entry i of calls. The closure copies tags and alias but holds the
    // target weakly, so firing it after the target is gone does nothing.
    callbacks.push_back([callback, target, tags, alias](int code) {
      if (target.lock()) callback(code, tags, alias);
    });
  }

  struct Call {
    std::optional<sdk::push::TagSet> tags;
    std::optional<std::string> alias;
  };
  // Empty until a test sets it; RPushManager answers an empty one as "null".
  std::string udid;
  std::vector<Call> calls;
  std::vector<std::function<void(int)>> callbacks;
};

// A registrar that answers with a scripted token or failure on the next loop turn.
class ScriptedRegistrar : public platform::RemoteNotificationRegistrar {
 public:
  explicit ScriptedRegistrar(platform::RunLoop& loop) : loop_(loop) {}
  void registerDevice(std::function<void(base::Result<base::Bytes>)> done) override {
    // Copied at call time, so changing token later does not alter an answer already queued.
    // Posting it keeps done from running inside registerDevice, so callers see the outcome arrive
    // after their own call has returned.
    base::Result<base::Bytes> answer = token;
    loop_.post([done, answer] { done(answer); });
  }
  void unregisterDevice() override { ++unregistered; }
  // Holds either bytes or an error; assigning a base::Error makes later registrations fail.
  base::Result<base::Bytes> token = base::Bytes{};
  int unregistered = 0;

 private:
  // Only a reference, so the loop must outlive the registrar.
  platform::RunLoop& loop_;
};

class PushPluginsTest : public testing::PlatformFixture {
 protected:
  // Returns a context by value, so a test can change its copy, for instance drop the push service,
  // without touching the fixture.
  container::PluginContext context() {
    container::PluginContext c = testing::testPluginContext(page);
    c.services.push = push;
    return c;
  }
  std::vector<std::string> scripts() { return page->evaluatedScripts(); }

  std::shared_ptr<platform::FakeWebView> page = std::make_shared<platform::FakeWebView>();
  std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
};

TEST_F(PushPluginsTest, RegistrationAnswersTheLastCallWithTheTokenText) {
  auto registrar = std::make_shared<ScriptedRegistrar>(loop());
  // Six bytes show both formatting rules: two hex digits per byte with the leading zero kept, and
  // a space after the first four bytes, giving "0aff0102 0304".
  registrar->token = base::Bytes{0x0a, 0xff, 0x01, 0x02, 0x03, 0x04};
  platform().application->setRemoteNotificationRegistrar(registrar);
  PushNotification plugin(context());
  platform::ApplicationDelegate delegate;
  // The outcome goes to the application's delegate, so the test forwards it to the plugin. The
  // lambda holds the plugin by reference, so the loop must not deliver an outcome once the plugin
  // is gone.
  delegate.didRegisterForRemoteNotificationsWithDeviceToken = [&](const base::Bytes& token) {
    plugin.didRegisterForRemoteNotificationsWithDeviceToken(token);
  };
  platform().application->setDelegate(delegate);

  base::ArrayRef arguments = base::Array::make({base::Value("cb1")});
  base::DictionaryRef options = base::Dictionary::make();
  plugin.getDeviceToken(*arguments, *options);
  // Answered inside the call, before any loop turn: no token has arrived yet, so the page gets an
  // error.
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_NE(scripts()[0].find("Portico.callbackError('cb1'"), std::string::npos);
  EXPECT_NE(scripts()[0].find("No result"), std::string::npos);

  arguments = base::Array::make({base::Value("cb2")});
  plugin.registerAPN(*arguments, *options);
  EXPECT_EQ(platform().application->enabledRemoteNotificationTypes(), 7);
  loop().runUntilIdle();
  // One error for cb1 and one success for cb2; the arriving token does not answer cb1 a second
  // time.
  ASSERT_EQ(scripts().size(), 2u);
  EXPECT_NE(scripts()[1].find("Portico.callbackSuccess('cb2'"), std::string::npos);
  EXPECT_NE(scripts()[1].find("\"message\":\"0aff0102 0304\""), std::string::npos);
  EXPECT_EQ(plugin.deviceToken(), "0aff0102 0304");

  arguments = base::Array::make({base::Value("cb3")});
  plugin.getDeviceToken(*arguments, *options);
  // The token stays stored after registration, so this answer needs no loop turn.
  EXPECT_NE(scripts().back().find("0aff0102 0304"), std::string::npos);

  size_t before = scripts().size();
  plugin.unregisterAPN(*arguments, *options);
  EXPECT_EQ(registrar->unregistered, 1);
  // Unregistering reaches the registrar but sends the page nothing, not even a success for the id
  // it was given.
  EXPECT_EQ(scripts().size(), before);
}

// Each call gets at most one final answer: the registration outcome goes to the last call waiting
// (earlier ones were replaced and stay unanswered), and once answered nobody waits any more.
TEST_F(PushPluginsTest, QuickRegistrationsGiveEveryCallAtMostOneAnswer) {
  auto registrar = std::make_shared<ScriptedRegistrar>(loop());
  registrar->token = base::Bytes{0x01, 0x02, 0x03, 0x04};
  platform().application->setRemoteNotificationRegistrar(registrar);
  PushNotification plugin(context());
  platform::ApplicationDelegate delegate;
  delegate.didRegisterForRemoteNotificationsWithDeviceToken = [&](const base::Bytes& token) {
    plugin.didRegisterForRemoteNotificationsWithDeviceToken(token);
  };
  delegate.didFailToRegisterForRemoteNotificationsWithError = [&](const base::Error& error) {
    plugin.didFailToRegisterForRemoteNotificationsWithError(error);
  };
  platform().application->setDelegate(delegate);
  base::DictionaryRef options = base::Dictionary::make();
  // Takes a member pointer so that one helper can mix registerAPN and getDeviceToken; each call
  // gets a fresh argument array holding just its id.
  auto call = [&](void (PushNotification::*action)(base::Array&, base::Dictionary&),
                  const std::string& id) {
    base::ArrayRef arguments = base::Array::make({base::Value(id)});
    (plugin.*action)(*arguments, *options);
  };
  // The answers each callback id got.
  auto answersTo = [&](const std::string& id) {
    int count = 0;
    for (const std::string& script : scripts()) {
      for (const char* function : {"Portico.callbackSuccess('", "Portico.callbackError('"}) {
        // The closing quote belongs to the searched text, so counting "r2" does not also count
        // "r25".
        if (script.find(function + id + "'") != std::string::npos) ++count;
      }
    }
    return count;
  };

  // All 25 calls are made before the loop turns, so each id replaces the one before while the
  // outcomes are still queued. The first outcome answers r25, and any further one finds nobody
  // waiting.
  for (int i = 1; i <= 25; ++i) call(&PushNotification::registerAPN, "r" + std::to_string(i));
  loop().runUntilIdle();
  for (int i = 1; i <= 24; ++i) EXPECT_EQ(answersTo("r" + std::to_string(i)), 0) << i;
  EXPECT_EQ(answersTo("r25"), 1);

  // getDeviceToken is answered at once and is not answered again by a later outcome.
  call(&PushNotification::registerAPN, "a1");
  call(&PushNotification::getDeviceToken, "g1");
  loop().runUntilIdle();
  // g1 took a1's place as the last call and was answered from the stored token, so the outcome of
  // a1's registration has no one left to answer.
  EXPECT_EQ(answersTo("g1"), 1);
  EXPECT_EQ(answersTo("a1"), 0);

  // Failures too: one answer to the last call.
  registrar->token = base::Error::withDescription("PushTest", 1, "no");
  for (const char* id : {"f1", "f2", "f3"}) call(&PushNotification::registerAPN, id);
  loop().runUntilIdle();
  EXPECT_EQ(answersTo("f1") + answersTo("f2"), 0);
  EXPECT_EQ(answersTo("f3"), 1);
  // The failures must not reach back to a call that was answered long before.
  EXPECT_EQ(answersTo("r25"), 1);
}

TEST_F(PushPluginsTest, TwoNotificationsWithinHalfASecondGiveTwoScriptsInOrder) {
  PushNotification plugin(context());
  plugin.setNotificationMessage(base::Dictionary::make({{"title", base::Value("one")}}));
  plugin.notificationReceived();
  // Only 0.2 s have passed, so "one" is still pending when "two" is stored; a single shared slot
  // read at delivery time would lose "one".
  loop().advance(platform::seconds(0.2));
  plugin.setNotificationMessage(base::Dictionary::make({{"title", base::Value("two")}}));
  plugin.notificationReceived();
  plugin.notificationReceived();  // nothing stored any more
  EXPECT_TRUE(scripts().empty());
  // The clock now stands 0.8 s after the first notification and 0.6 s after the second, past the
  // half-second wait for both.
  loop().advance(platform::seconds(0.6));
  ASSERT_EQ(scripts().size(), 2u);
  EXPECT_NE(scripts()[0].find("one"), std::string::npos);
  EXPECT_NE(scripts()[1].find("two"), std::string::npos);
}

TEST_F(PushPluginsTest, TagsAliasSplitsTagsAndAnswersTheCodeAsText) {
  // The result is a set, so the repeated "a" collapses, while the empty piece between the two
  // commas is kept as a tag of its own.
  EXPECT_EQ(RPushManager::splitTags("a,a,,b"), (sdk::push::TagSet{"a", "", "b"}));
  RPushManager plugin(context());
  base::ArrayRef first = base::Array::make({base::Value("cb1")});
  base::DictionaryRef options =
      base::Dictionary::make({{"tags", base::Value("a,a,,b")}, {"alias", base::Value("me")}});
  plugin.rpushSetTagAlias(*first, *options);
  base::ArrayRef second = base::Array::make({base::Value("cb2")});
  base::DictionaryRef none = base::Dictionary::make();
  plugin.rpushSetTagAlias(*second, *none);
  ASSERT_EQ(push->calls.size(), 2u);
  EXPECT_EQ(push->calls[0].tags, (sdk::push::TagSet{"a", "", "b"}));
  EXPECT_EQ(push->calls[0].alias, "me");
  // The two missing options differ: absent tags are passed as an empty set, an absent alias as no
  // value at all.
  EXPECT_EQ(push->calls[1].tags, sdk::push::TagSet{});
  EXPECT_EQ(push->calls[1].alias, std::nullopt);

  // The waiting call hears its own request's code, on a later turn; the replaced call's result
  // answers nobody.
  push->callbacks[1](6002);
  // Request 1 was answered first, then request 0, whose call cb1 had been replaced by cb2. Neither
  // answer writes a script at once.
  push->callbacks[0](0);
  EXPECT_TRUE(scripts().empty());
  loop().runUntilIdle();
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_NE(scripts()[0].find("'cb2'"), std::string::npos);
  EXPECT_NE(scripts()[0].find("\"message\":\"6002\""), std::string::npos);
}

TEST_F(PushPluginsTest, TagsAliasWithoutAPushServiceIsAnsweredOnce) {
  container::PluginContext noPush = context();
  // With no facade to call back, the plugin must supply the answer itself, or the page would wait
  // forever.
  noPush.services.push = nullptr;
  RPushManager plugin(noPush);
  base::ArrayRef arguments = base::Array::make({base::Value("cb")});
  base::DictionaryRef options = base::Dictionary::make({{"alias", base::Value("me")}});
  plugin.rpushSetTagAlias(*arguments, *options);
  loop().runUntilIdle();
  // The code arrives as a success with status 1 and the code as its message text, not as an error.
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_NE(scripts()[0].find("callbackSuccess('cb',{\"status\":1,\"message\":\"6002\""),
            std::string::npos)
      << scripts()[0];
}

TEST_F(PushPluginsTest, DeviceIdAndTokenAnswerNullWithoutAValue) {
  RPushManager plugin(context());
  base::ArrayRef arguments = base::Array::make({base::Value("cb")});
  base::DictionaryRef options = base::Dictionary::make();
  plugin.getRPushUdid(*arguments, *options);
  plugin.getRPushToken(*arguments, *options);
  // Set between the calls to show that the plugin asks the facade each time instead of keeping the
  // first, empty result.
  push->udid = "iPhone0123456789abcdef01";
  plugin.getRPushUdid(*arguments, *options);
  ASSERT_EQ(scripts().size(), 3u);
  EXPECT_NE(scripts()[0].find("callbackError('cb',{\"status\":9,\"message\":\"null\""),
            std::string::npos);
  // No token was ever delivered to this plugin, so the token call also answers "null".
  EXPECT_NE(scripts()[1].find("\"null\""), std::string::npos);
  EXPECT_NE(scripts()[2].find("iPhone0123456789abcdef01"), std::string::npos);
}

}  // namespace
}  // namespace portico::plugins
