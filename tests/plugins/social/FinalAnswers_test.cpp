#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/PageCallbackId.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "plugins/social/ParleyAccount.h"
#include "plugins/social/ParleyPay.h"
#include "plugins/social/PushNotification.h"
#include "plugins/social/RPushManager.h"
#include "sdk/parley/api/PYApiFacade.h"
#include "sdk/push/api/PushFacade.h"
#include "tests/plugins/social/SocialTestSupport.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

// A push service that keeps each tag/alias request's callback for the test to answer.
class HeldTagsPush : public sdk::push::InertPushFacade {
 public:
  void setTags(std::optional<sdk::push::TagSet>, std::optional<std::string>,
               sdk::push::TagAliasCallback callback, std::weak_ptr<void> target) override {
    requests.push_back([callback, target](int code) {
      if (target.lock()) callback(code, std::nullopt, std::nullopt);
    });
  }
  std::vector<std::function<void(int)>> requests;
};

class SwitchableParley : public sdk::parley::PYApiFacade {
 public:
  bool isPYAppInstalled() const override { return installed; }
  bool sendReq(const sdk::parley::api::PYReq&) override { return true; }
  bool registerApp(std::string_view) override { return true; }
  bool handleOpenURL(std::string_view, const sdk::parley::PYApiDelegate&) override { return false; }
  bool installed = true;
};

class FinalAnswersTest : public testing::PlatformFixture {
 public:
  using testing::PlatformFixture::loop;
  container::PluginContext context() {
    container::PluginContext c = testing::testPluginContext(page);
    c.services.push = push;
    c.services.parley = parley;
    return c;
  }
  template <typename Plugin>
  void call(Plugin& plugin, const char* action, const std::string& id,
            base::DictionaryRef options = base::Dictionary::make()) {
    base::ArrayRef arguments = base::Array::make({base::Value(id)});
    container::PTPlugin::CallerScope scope(plugin, testing::callerOfId(plugin, id));
    (*plugin.action(action))(*arguments, *options);
  }

  std::shared_ptr<platform::FakeWebView> page = std::make_shared<platform::FakeWebView>();
  std::shared_ptr<HeldTagsPush> push = std::make_shared<HeldTagsPush>();
  std::shared_ptr<SwitchableParley> parley = std::make_shared<SwitchableParley>();
};

// A plug-in that keeps one waiting call, replaced by a later one, gives no call a second final
// answer: the replaced call stays unanswered, the waiting call hears once, and results that come
// after it (or that belong to replaced calls) answer nobody. A refusal answers the refused call.
TEST_F(FinalAnswersTest, EachCallGetsAtMostOneFinalAnswer) {
  struct Case {
    const char* name;
    std::function<void(FinalAnswersTest&)> run;
    // Callback id → the answers it must get (ids not named must get none), in order.
    std::map<std::string, std::vector<std::string>> answers;
  };
  const Case cases[] = {
      {"tag/alias: each request's result goes to its own call, the replaced call hears nothing",
       [](FinalAnswersTest& t) {
         RPushManager plugin(t.context());
         t.call(plugin, "rpushSetTagAlias", "t1",
                base::Dictionary::make({{"alias", base::Value("a")}}));
         t.call(plugin, "rpushSetTagAlias", "t2",
                base::Dictionary::make({{"tags", base::Value("x")}}));
         plugin.setTags(sdk::push::TagSet{"n"}, std::nullopt);  // no page call waits on it
         t.push->requests[1](0);
         t.push->requests[0](6002);  // the replaced request times out
         t.push->requests[2](0);
         t.loop().runUntilIdle();
         // A later call waits afresh; the service's result for it arrives once.
         t.call(plugin, "rpushSetTagAlias", "t3",
                base::Dictionary::make({{"alias", base::Value("b")}}));
         t.push->requests[3](6003);
         t.loop().runUntilIdle();
       },
       {{"t2", {"success 0"}}, {"t3", {"success 6003"}}}},
      {"payment: two replies answer the waiting call once",
       [](FinalAnswersTest& t) {
         ParleyPay plugin(t.context());
         t.call(plugin, "doParleyPay", "p1");
         t.call(plugin, "doParleyPay", "p2");
         plugin.successCallBack("({responseCode:-2,responseMsg:'x'})");
         plugin.errorCallBack("({responseMsg:'y'})");
         plugin.successCallBack("({responseCode:0,responseMsg:'z'})");
       },
       {{"p2", {"success ({responseCode:-2,responseMsg:'x'})"}}}},
      {"payment: a refusal answers the refused call and the waiting payment still hears",
       [](FinalAnswersTest& t) {
         ParleyPay plugin(t.context());
         t.call(plugin, "doParleyPay", "w");
         t.parley->installed = false;
         t.call(plugin, "doParleyPay", "r");
         plugin.successCallBack("({responseCode:0,responseMsg:'ok'})");
         plugin.successCallBack("({responseCode:0,responseMsg:'again'})");
       },
       {{"r", {"error ({responseMsg:'使用畅聊支付需要安装畅聊，请安装'})"}},
        {"w", {"success ({responseCode:0,responseMsg:'ok'})"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page->clearEvaluatedScripts();
    push->requests.clear();
    parley->installed = true;
    c.run(*this);
    std::map<std::string, std::vector<std::string>> got;
    for (const PageAnswer& answer : pageAnswers(*page)) {
      got[answer.callbackId].push_back((answer.success ? "success " : "error ") + answer.text());
    }
    EXPECT_EQ(got, c.answers);
  }
}

// A call waiting for a late answer (a payment, a login, a registration, a tag request) belongs to
// the document that made it: when that document ends, nobody waits any more and the late answer
// reaches no document; the end of a frame leaves the page's waiting call alone, also when the
// page's call replaced the frame's.
TEST_F(FinalAnswersTest, AWaitingCallIsDroppedWithItsDocument) {
  auto view = platform::FakeWebView::showingAPage();
  page = view;
  struct Waiter {
    const char* name;
    std::shared_ptr<container::PTPlugin> plugin;
    const char* action;
    base::DictionaryRef options;
    std::function<std::string()> waiting;
    std::function<void()> reply;
  };
  auto pay = std::make_shared<ParleyPay>(context());
  auto tags = std::make_shared<RPushManager>(context());
  auto registration = std::make_shared<PushNotification>(context());
  auto login = std::make_shared<ParleyAccount>(context());
  const Waiter waiters[] = {
      {"payment", pay, "doParleyPay", base::Dictionary::make(), [&] { return pay->callbackId(); },
       [&] { pay->successCallBack("({responseCode:0,responseMsg:'ok'})"); }},
      {"tags", tags, "rpushSetTagAlias", base::Dictionary::make({{"alias", base::Value("a")}}),
       [&] { return tags->callbackId(); },
       [&] {
         push->requests.back()(0);
         loop().runUntilIdle();
       }},
      {"registration", registration, "registerAPN", base::Dictionary::make(),
       [&] { return registration->callbackId(); },
       [&] {
         registration->didRegisterForRemoteNotificationsWithDeviceToken({1, 2});
       }},
      {"login", login, "login", base::Dictionary::make(), [&] { return login->callBackId(); },
       [&] { login->callErrorResult("({responseCode:-2})"); }},
  };
  struct Case {
    const char* name;
    std::vector<bool> callers;  // in order: true for the frame, false for the page
    bool pageWaits;
  };
  const Case cases[] = {{"the frame's call", {true}, false},
                        {"the page's call", {false}, true},
                        {"the page's call after the frame's", {true, false}, true}};
  for (const Waiter& w : waiters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      const uint64_t document = view->pageDocument();
      const uint64_t frame =
          view->commitFrameDocument(document, "https://frame.test/", "https://frame.test");
      for (bool byFrame : c.callers) {
        call(*w.plugin, w.action,
             container::bindCallbackId(byFrame ? frame : document, byFrame ? "frame" : "page"),
             w.options->copy(base::Mutability::Mutable));
      }
      view->removeFrameDocument(frame);
      EXPECT_EQ(w.waiting(), c.pageWaits ? container::bindCallbackId(document, "page") : "");
      view->clearEvaluatedScripts();
      w.reply();
      std::vector<PageAnswer> answers = pageAnswers(*view);
      ASSERT_EQ(answers.size(), c.pageWaits ? 1u : 0u);
      if (c.pageWaits) {
        EXPECT_EQ(answers[0].callbackId, "page");
      }
      EXPECT_TRUE(view->scriptsForOtherPages().empty());
    }
  }
}

}  // namespace
}  // namespace portico::plugins
