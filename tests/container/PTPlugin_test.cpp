/*
 * Checks how a PTPlugin answers the page and how calls and application events reach it. Answers go
 * out as scripts through a fake web view, whose evaluatedScripts() are compared byte for byte,
 * since the page runs exactly that text. success, error, answerCall and a failed verifyArguments
 * with a callback id all end there, and answerPage must write the same bytes without a plug-in.
 * The remaining tests cover the action table, the notification hooks and the rule that a plug-in
 * answers only on its own thread.
 */
#include "container/PTPlugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "platform/net/URL.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::container {
namespace {

using base::Value;

class CountingPlugin : public PTPlugin {
 public:
  explicit CountingPlugin(const PluginContext& context) : PTPlugin(context) {
    registerAction("count", &CountingPlugin::count);
  }
  // Adds the number of arguments, not one per call, so the total also shows that the handler
  // received the caller's array.
  void count(base::Array& arguments, base::Dictionary&) { calls += arguments.count(); }
  size_t calls = 0;
};

// Records the hooks in one list as they arrive, so a test can check both their content and their
// sequence.
class HookPlugin : public PTPlugin {
 public:
  using PTPlugin::PTPlugin;
  void handleOpenURL(const platform::net::URL& url) override {
    events.push_back(url.absoluteString());
  }
  void onAppTerminate() override { events.push_back("terminate"); }
  void onMemoryWarning() override { events.push_back("memory"); }
  std::vector<std::string> events;
};

class PTPluginTest : public portico::testing::PlatformFixture {
 protected:
  PTPluginTest() {
    base::setLogSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  // The sink captures this and writes to logLines, so it has to be removed before the members are
  // destroyed.
  ~PTPluginTest() override { base::setLogSink({}); }

  // Declared before plugin, whose initializer uses it: members are initialized in declaration
  // order, so swapping the two would hand over a pointer not yet set.
  std::shared_ptr<platform::FakeWebView> webView = platform::FakeWebView::showingAPage();
  CountingPlugin plugin{portico::testing::testPluginContext(webView)};
  std::vector<std::string> logLines;
};

// success and error wrap the call in a zero timeout, so the page's callback runs after the script
// that delivered it has returned. The inner statement keeps its own semicolon, which is why two
// stand before the closing brace.
TEST_F(PTPluginTest, AnswersAreDeferredToThePagesNextTurn) {
  plugin.success(PluginResult::resultWithStatus(CommandStatus::OK, Value("abc")), "X1");
  plugin.error(PluginResult::resultWithStatus(CommandStatus::Error, Value("no")), "X2");
  EXPECT_EQ(
      webView->evaluatedScripts(),
      (std::vector<std::string>{
          R"(setTimeout(function() { Portico.callbackSuccess('X1',{"status":1,"message":"abc","keepCallback":false});; }, 0);)",
          R"(setTimeout(function() { Portico.callbackError('X2',{"status":9,"message":"no","keepCallback":false});; }, 0);)"}));
}

// Every way of answering writes its bytes through the one answer path; the page sees exactly
// these, whatever the id and the message hold.
TEST_F(PTPluginTest, EveryAnswerKindHasItsBytes) {
  struct Case {
    const char* name;
    std::string callbackId;
    PluginResult result;
    AnswerKind kind;
    Answer when;
    // Script text placed before the callback, inside the same timeout when the answer is deferred.
    std::string lead;
    std::string expected;
  };
  PluginResult kept = PluginResult::resultWithStatus(CommandStatus::OK, Value(42));
  kept.setKeepCallbackAsBool(true);
  PluginResult keptError = PluginResult::resultWithStatus(CommandStatus::Error, Value("again"));
  keptError.setKeepCallbackAsBool(true);
  const PluginResult text = PluginResult::resultWithStatus(CommandStatus::OK, Value("abc"));
  const Case cases[] = {
      {"success now", "X1", text, AnswerKind::Success, Answer::Now, "",
       R"(Portico.callbackSuccess('X1',{"status":1,"message":"abc","keepCallback":false});)"},
      {"error now, kept", "X1", keptError, AnswerKind::Error, Answer::Now, "",
       R"(Portico.callbackError('X1',{"status":9,"message":"again","keepCallback":true});)"},
      {"success next turn, kept", "X1", kept, AnswerKind::Success, Answer::NextTurn, "",
       R"(setTimeout(function() { Portico.callbackSuccess('X1',{"status":1,"message":42,"keepCallback":true});; }, 0);)"},
      {"error next turn", "X1", PluginResult(), AnswerKind::Error, Answer::NextTurn, "",
       R"(setTimeout(function() { Portico.callbackError('X1',{"status":0,"message":null,"keepCallback":false});; }, 0);)"},
      {"success status, error callback", "X1", text, AnswerKind::Error, Answer::Now, "",
       R"(Portico.callbackError('X1',{"status":1,"message":"abc","keepCallback":false});)"},
      {"cast, now", "X1",
       PluginResult::resultWithStatus(CommandStatus::OK, base::makeArray({true, 0.1}), "a.cast"),
       AnswerKind::Success, Answer::Now, "",
       "var temp = a.cast("
       R"({"status":1,"message":[true,0.10000000000000001],"keepCallback":false});)"
       "\nPortico.callbackSuccess('X1',temp);"},
      {"cast, next turn", "X1",
       PluginResult::resultWithStatus(CommandStatus::Error, Value(-1.5), "f"), AnswerKind::Error,
       Answer::NextTurn, "",
       "setTimeout(function() { var temp = "
       R"(f({"status":9,"message":-1.5,"keepCallback":false});)"
       "\nPortico.callbackError('X1',temp);; }, 0);"},
      {"scalar messages", "X1", PluginResult::resultWithStatus(CommandStatus::OK, Value(false)),
       AnswerKind::Success, Answer::Now, "",
       R"(Portico.callbackSuccess('X1',{"status":1,"message":false,"keepCallback":false});)"},
      {"quotes in the id", R"(a'b"c\d</e)", text, AnswerKind::Success, Answer::Now, "",
       R"(Portico.callbackSuccess('a\'b\"c\\d<\/e',{"status":1,"message":"abc","keepCallback":false});)"},
      {"line breaks and a lone surrogate in the id",
       "a\xe2\x80\xa8"
       "b\n\xed\xa0\x80",
       text, AnswerKind::Error, Answer::NextTurn, "",
       R"(setTimeout(function() { Portico.callbackError('a\u2028b\n\ud800',{"status":1,"message":"abc","keepCallback":false});; }, 0);)"},
      {"U+2028 and U+0000 in the message", "X1",
       PluginResult::resultWithStatus(CommandStatus::OK, Value(std::string("a\xe2\x80\xa8"
                                                                           "b\0c'\"",
                                                                           9))),
       AnswerKind::Success, Answer::Now, "",
       "Portico.callbackSuccess('X1',{\"status\":1,\"message\":\"a\xe2\x80\xa8"
       R"(b\u0000c'\"","keepCallback":false});)"},
      {"a lone surrogate in the message", "X1",
       PluginResult::resultWithStatus(CommandStatus::OK,
                                      base::makeArray({Value("x\xed\xa0\x80y")})),
       AnswerKind::Success, Answer::Now, "",
       R"(Portico.callbackSuccess('X1',{"status":1,"message":["x?y"],"keepCallback":false});)"},
      {"lead, now", "X1", text, AnswerKind::Success, Answer::Now, "lead();\n",
       "lead();\n"
       R"(Portico.callbackSuccess('X1',{"status":1,"message":"abc","keepCallback":false});)"},
      {"lead, next turn", "X1", text, AnswerKind::Success, Answer::NextTurn, "lead();\n",
       "setTimeout(function() { lead();\n"
       R"(Portico.callbackSuccess('X1',{"status":1,"message":"abc","keepCallback":false});; }, 0);)"},
  };
  for (const Case& c : cases) {
    webView->clearEvaluatedScripts();
    plugin.answerCall(c.callbackId, c.result, c.kind, c.when, c.lead);
    EXPECT_EQ(webView->evaluatedScripts(), (std::vector<std::string>{c.expected})) << c.name;
    // The bridge's own answers and the plug-in's are the same bytes.
    webView->clearEvaluatedScripts();
    answerPage(*webView, c.callbackId, c.result, c.kind, c.when, c.lead);
    EXPECT_EQ(webView->evaluatedScripts(), (std::vector<std::string>{c.expected})) << c.name;
    // And the result object in them is the result's JSON text.
    if (c.result.cast().empty() && c.lead.empty() && c.when == Answer::Now) {
      // Looks for the JSON between the comma after the quoted id and the closing parenthesis, so
      // the whole second argument must equal toJSONString(). Rows with a cast are left out because
      // their callback receives temp instead.
      EXPECT_NE(c.expected.find("'," + c.result.toJSONString() + ");"), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(PTPluginTest, ArgumentCheckAnswersTheCallbackIdWithStatus9) {
  struct Case {
    Value arguments;
    const char* expected;
  } cases[] = {
      {base::makeArray({"C"}),
       R"(Portico.callbackError('C',{"status":9,"message":"Incorrect no. of arguments for plugin: was 1, expected 2","keepCallback":false});)"},
      {base::makeArray({}),
       R"(Portico.callbackError('C',{"status":9,"message":"Incorrect no. of arguments for plugin: was 0, expected 2","keepCallback":false});)"},
  };
  for (const auto& c : cases) {
    webView->clearEvaluatedScripts();
    // The id is passed separately, so even the empty array has somewhere to send its error. The
    // array is counted as given: one element reads as "was 1, expected 2". The file and method
    // names don't appear in the page's answer.
    EXPECT_FALSE(plugin.verifyArguments(*c.arguments.asArray(), 2, "C", __FILE__, "getPicture"));
    EXPECT_EQ(webView->evaluatedScripts(), (std::vector<std::string>{c.expected}));
  }
}

TEST_F(PTPluginTest, ArgumentCheckWithoutCallbackIdLogs) {
  // With no id there is no callback to answer, so the error goes to the log, with the path cut to
  // its last part: /src/plugins/PTCamera.cpp is logged as PTCamera.cpp.
  EXPECT_FALSE(plugin.verifyArguments(*base::Array::make(), 1, std::nullopt,
                                      "/src/plugins/PTCamera.cpp", "getPicture"));
  EXPECT_TRUE(webView->evaluatedScripts().empty());
  ASSERT_FALSE(logLines.empty());
  EXPECT_EQ(logLines.back(),
            "PTCamera.cpp::getPicture - Error: Incorrect no. of arguments for plugin: was 0, "
            "expected 1");

  // The count matches, so the check returns true and writes nothing to the page, even with an id
  // to answer.
  EXPECT_TRUE(plugin.verifyArguments(*base::makeArray({"a", "b"}).asArray(), 2, "C", "f", "g"));
  EXPECT_TRUE(webView->evaluatedScripts().empty());
}

TEST_F(PTPluginTest, HooksFollowTheApplicationsNotifications) {
  platform::NotificationCenter& center = notifications();
  {
    // The block ends this plug-in's life early, so the post after it would call into a destroyed
    // object if its observers were still registered.
    HookPlugin hooked(portico::testing::testPluginContext(webView));
    center.post(platform::kApplicationDidReceiveMemoryWarningNotification);
    center.post(kPTPluginHandleOpenURLNotification, nullptr,
                base::Dictionary::make({{kPTPluginURLKey, Value("peer://reply?x=1")}}));
    center.post(kPTPluginHandleOpenURLNotification, nullptr,
                base::Dictionary::make({{kPTPluginURLKey, Value(5)}}));  // not a URL: dropped
    // A post without any user info has to be tolerated as well; it adds no event, as the three
    // entries below show.
    center.post(kPTPluginHandleOpenURLNotification);
    center.post(platform::kApplicationWillTerminateNotification);
    EXPECT_EQ(hooked.events, (std::vector<std::string>{"memory", "peer://reply?x=1", "terminate"}));
  }
  // A plug-in that is gone observes nothing.
  center.post(platform::kApplicationWillTerminateNotification);
}

TEST_F(PTPluginTest, ActionTable) {
  ASSERT_NE(plugin.action("count"), nullptr);
  EXPECT_EQ(plugin.action("Count"), nullptr);  // action names are exact
  base::ArrayRef arguments = base::makeArray({"cb", 1, 2}).asArray();
  base::DictionaryRef options = base::Dictionary::make();
  (*plugin.action("count"))(*arguments, *options);
  // The array holds cb, 1 and 2, so a single call adds 3.
  EXPECT_EQ(plugin.calls, 3u);
}

// A plug-in belongs to the main thread: an answer written from another thread is a fault that
// debug and sanitizer builds stop at once.
TEST_F(PTPluginTest, AnAnswerFromAnotherThreadAborts) {
  // Without the checks nothing would stop the call and EXPECT_DEATH would fail, so such builds
  // skip the whole test.
  if (!PORTICO_THREAD_CHECKS) GTEST_SKIP() << "thread checks are off in this build";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process, and that is the one that aborts; nothing it does
  // reaches this process's webView. That is why exactly one script is counted at the end.
  EXPECT_DEATH(
      {
        std::thread other(
            [this] { plugin.success(PluginResult::resultWithStatus(CommandStatus::OK), "X1"); });
        other.join();
      },
      "called on a thread that does not run the object's loop");
  // On its own thread the same answer is written.
  plugin.success(PluginResult::resultWithStatus(CommandStatus::OK), "X1");
  EXPECT_EQ(webView->evaluatedScripts().size(), 1u);
}

}  // namespace
}  // namespace portico::container
