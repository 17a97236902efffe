#include "container/CommandBridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "container/PageCallbackId.h"
#include "container/PluginResult.h"
#include "container/json/JSON.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/container/ContainerFixture.h"
#include "tests/support/PlatformFixture.h"

namespace portico::container {
namespace {

using testing::call;
using testing::queueOf;

// A bridge over a fake page whose queue the test supplies; the calls it runs are recorded as
// "<callback id> <first argument after it>".
class CommandBridgeTest : public portico::testing::PlatformFixture {
 protected:
  CommandBridgeTest() {
    base::setLogSink([this](std::string_view line) { logLines.emplace_back(line); });
    webView->onScript(kReadQueueScript, [this] {
      std::string next = std::move(queue);
      queue = "[]";
      return next;
    });
  }
  ~CommandBridgeTest() override { base::setLogSink({}); }

  // Runs the queue `text` as one batch.
  void runQueue(std::string text) {
    queue = std::move(text);
    bridge.executeQueuedCommands(*webView);
  }

  std::shared_ptr<platform::FakeWebView> webView = platform::FakeWebView::showingAPage();
  std::vector<std::string> calls;
  CommandBridge bridge{[this](const InvokedUrlCommand& command) {
    const base::Array& arguments = *command.arguments();
    // The callback id as the page wrote it (the bridge binds it to its page).
    std::string line(readCallbackId(arguments.at(0).asString().value_or("?")).id);
    if (arguments.count() > 1) line += " " + std::string(arguments.at(1).asString().value_or("?"));
    calls.push_back(line);
    return true;
  }};
  std::string queue = "[]";
  std::vector<std::string> logLines;
};

// The page's JSON.stringify writes noncharacters as they are and escapes lone surrogates and
// U+0000; none of them costs its own call or the calls queued with it.
TEST_F(CommandBridgeTest, OddTextArgumentsCostNoCall) {
  struct Case {
    std::string argument;  // JSON string content as the page writes it
    std::string received;  // the text the plug-in gets
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xef\xbf\xbe", "\xef\xbf\xbe"},                                     // U+FFFE
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},                                     // U+FFFF
      {"\xef\xb7\x90", "\xef\xb7\x90"},                                     // U+FDD0
      {"\xf0\x9f\xbf\xbe", "\xf0\x9f\xbf\xbe"},                             // U+1FFFE
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                             // U+10FFFF
      {"a\\ud800b", "a" + fffd + "b"},                                      // a lone surrogate
      {"\\udc00", fffd},                                                    // a lone low surrogate
      {"\\u0000", fffd},                                                    // U+0000
      {"bad \xff", "bad " + fffd},                                          // not UTF-8 at all
      {"\\ufffe and \\udbff\\udfff", "\xef\xbf\xbe and \xf4\x8f\xbf\xbf"},  // escaped noncharacters
  };
  std::vector<std::string> records;
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string id = "cb" + std::to_string(i);
    records.push_back(call("s", "a", "[\"" + id + "\",\"" + cases[i].argument + "\"]"));
    expected.push_back(id + " " + cases[i].received);
  }
  runQueue(queueOf(records));
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(logLines.empty()) << logLines.front();
}

// A callback id is the page's key for its answer: U+0000 and lone surrogates in it survive
// decoding (where other arguments get U+FFFD) and come back as the same escapes, so the page's
// callback is found; an id that is only ordinary text is left as decoded.
TEST_F(CommandBridgeTest, CallbackIdsComeBackExactly) {
  struct Case {
    std::string id;        // JSON string content as the page writes it
    std::string received;  // the id the plug-in gets
    std::string answered;  // the id in the answer script
  };
  const Case cases[] = {
      {"S\\u00001",
       std::string("S\0"
                   "1",
                   3),
       "S\\u00001"},
      {"\\ud800S2", "\xED\xA0\x80S2", "\\ud800S2"},
      {"S\\udfff3",
       "S\xED\xBF\xBF"
       "3",
       "S\\udfff3"},
      {"\\udbff\\udfffS4",
       "\xF4\x8F\xBF\xBF"
       "S4",
       "\xF4\x8F\xBF\xBF"
       "S4"},  // a pair
      {"\\ud800\\ud800S5", "\xED\xA0\x80\xED\xA0\x80S5", "\\ud800\\ud800S5"},
      {"\xEF\xBF\xBDS6", "\xEF\xBF\xBDS6", "\xEF\xBF\xBDS6"},  // a real U+FFFD
  };
  std::vector<std::string> records;
  for (const Case& c : cases) {
    records.push_back(call("s", "a", "[\"" + c.id + "\",\"\\u0000\"]"));
  }
  std::vector<std::string> ids;
  CommandBridge exact([&](const InvokedUrlCommand& command) {
    ids.emplace_back(command.arguments()->at(0).asString().value_or("?"));
    EXPECT_EQ(command.arguments()->at(1).asString(), "\xEF\xBF\xBD");
    return true;
  });
  queue = queueOf(records);
  exact.executeQueuedCommands(*webView);
  ASSERT_EQ(ids.size(), std::size(cases));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Bound to the page, the id reads back, and is answered, as the page wrote it.
    EXPECT_EQ(readCallbackId(ids[i]).id, cases[i].received) << i;
    PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value("m"));
    EXPECT_EQ(result.toSuccessCallbackString(ids[i]),
              "Portico.callbackSuccess('" + cases[i].answered +
                  "',{\"status\":1,\"message\":\"m\",\"keepCallback\":false});")
        << i;
    EXPECT_TRUE(result.callbackStringsParse(ids[i])) << i;
  }
  // A call that cannot run is answered to the exact id too.
  webView->clearEvaluatedScripts();
  runQueue(queueOf({call("s", "a", "[\"\\u0000S7\"]", "[]")}));
  std::vector<std::string> answers;
  for (const std::string& script : webView->evaluatedScripts()) {
    if (script.find("Portico.callback") != std::string::npos) answers.push_back(script);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("Portico.callbackError('\\u0000S7',", 0), 0u) << answers[0];
  EXPECT_EQ(logLines.size(), 1u);
}

// A call that still cannot be read is logged once with its reason and answered with an error
// when its callback id can be read; the calls around it run.
TEST_F(CommandBridgeTest, AnUnreadableCallIsLoggedOnceAndAnsweredWhenItsIdCanBeRead) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string record;
    const char* answeredId;  // null: nothing can be answered
    const char* reason;
  };
  const Case cases[] = {
      {call("s", "a", "[\"deep1\"," + deep + "]"), "deep1",
       "Skipping a queued command that does not decode: The maximum nesting depth of 512 was "
       "exceeded."},
      // Nesting before the arguments, and a second "arguments" that wins.
      {R"({"options":{"x":)" + deep + R"(},"className":"s","arguments":["early"],)" +
           R"("arguments":[ "deep2" , 1],"methodName":"a"})",
       "deep2", "does not decode: The maximum nesting depth"},
      {call("s", "a", "[\"cut\",1", "{}"), "cut", "does not decode"},
      {call("s", "a", "[\"numbers\",18446744073709551616]"), "numbers", "does not decode"},
      {call("s", "a", "[\"malformed\"]", "[]"), "malformed",
       "Skipping a malformed queued command: \"options\" is not an object."},
      {R"({"className":5,"arguments":["badName"]})", "badName", "\"className\" is not a text"},
      // No id to answer: none at all, not a text, not first.
      {call("s", "a", "[]", deep), nullptr, "does not decode"},
      {call("s", "a", "[7,\"x\"," + deep + "]"), nullptr, "does not decode"},
      {R"({"arguments":"cb"})", nullptr, "\"arguments\" is not an array"},
      {"not json at all", nullptr, "does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.substr(0, 120));
    calls.clear();
    logLines.clear();
    webView->clearEvaluatedScripts();
    runQueue(queueOf({call("s", "a", R"(["before"])"), c.record, call("s", "a", R"(["after"])")}));
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find(c.reason), std::string::npos) << logLines[0];
    std::vector<std::string> answers;
    for (const std::string& script : webView->evaluatedScripts()) {
      if (script.find("Portico.callback") != std::string::npos) answers.push_back(script);
    }
    if (c.answeredId == nullptr) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    auto message = json::JSONString(base::Value(logLines[0].substr(logLines[0].find("Skipping"))));
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(answers[0], std::string("Portico.callbackError('") + c.answeredId +
                              "',{\"status\":8,\"message\":" + *message +
                              ",\"keepCallback\":false});");
  }
}

// A page's call whose callback id is not a text (a number, null, none at all, an object) was not
// queued by the bridge script, and no answer could reach the page by it: it is refused before any
// plug-in runs, with one log line naming it, and answered nothing; the calls around it run.
TEST_F(CommandBridgeTest, ACallWhoseCallbackIdIsNotATextIsRefused) {
  const std::string records[] = {
      call("s", "refused", R"([7,"x"])"),
      call("s", "refused", R"([null,"x"])"),
      call("s", "refused", "[]"),
      call("s", "refused", R"([{"id":"cb"}])"),
      R"({"className":"s","methodName":"refused"})",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    calls.clear();
    logLines.clear();
    webView->clearEvaluatedScripts();
    runQueue(queueOf({call("s", "a", R"(["before"])"), record, call("s", "a", R"(["after"])")}));
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "ERROR: Refusing the call s.refused of a page: its callback id is not "
                            "a text."}));
    for (const std::string& script : webView->evaluatedScripts()) {
      EXPECT_EQ(script.find("Portico.callback"), std::string::npos) << script;
    }
  }
}

// The calls of a queue read from the page are bound to the document the web view says answered
// the read.
TEST_F(CommandBridgeTest, CallsReadFromThePageAreBoundToTheDocumentThatAnswered) {
  auto view = std::make_shared<platform::FakeWebView>();
  ASSERT_TRUE(view->navigate("file:///old.html", platform::NavigationType::LinkClicked));
  view->finishLoad();
  ASSERT_TRUE(view->navigate("file:///new.html", platform::NavigationType::LinkClicked));
  view->finishLoad();
  view->answerScript(kReadQueueScript, queueOf({call("s", "a", R"(["cb1"])")}));
  std::vector<std::optional<uint64_t>> documents;
  CommandBridge reader{[&](const InvokedUrlCommand& command) {
    documents.push_back(readCallbackId(*command.arguments()->at(0).asString()).document);
    return true;
  }};
  EXPECT_EQ(reader.executeQueuedCommands(*view), 1u);
  EXPECT_EQ(documents, (std::vector<std::optional<uint64_t>>{view->pageDocument()}));
}

// A call is bound to its document and read back as it was, whatever the page's own id holds; ids
// no bridge bound stay unbound.
TEST(PageCallbackIdTest, ACallIsBoundToItsDocumentAndReadBack) {
  struct Case {
    uint64_t document;
    const char* id;
  };
  const Case cases[] = {{7, "com.portico.x1"},
                        {18,
                         "\x1f"
                         "9\x1f"}};
  for (const Case& c : cases) {
    const std::string bound = bindCallbackId(c.document, c.id);
    PageCallbackId read = readCallbackId(bound);
    EXPECT_EQ(read.document, c.document);
    EXPECT_EQ(read.id, c.id);
  }
  EXPECT_EQ(bindCallbackId(7, "cb"),
            "\x1f"
            "7\x1f"
            "cb");
  for (const char* id : {"\x1f"
                         "7.\x1f"
                         "cb",
                         "\x1f"
                         "\x1f"
                         "cb",
                         "\x1f"
                         "x\x1f"
                         "cb",
                         "cb"}) {
    EXPECT_FALSE(readCallbackId(id).document) << id;
  }
}

TEST(CallbackIdOfRecordTextTest, ReadsTheFirstArgumentOnlyWhenItIsAText) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"arguments":["a\"b\\c\u00e9",1]})", "a\"b\\c\xc3\xa9"},
      {R"( { "x" : "}" , "arguments" : [ "id" ] } )", "id"},
      {R"({"x":["]",{"[":"\"}"}],"arguments":["id"]})", "id"},
      {R"({"arguments":["first"],"arguments":[2]})", std::nullopt},
      {R"({"arguments":["id")", "id"},
      {R"({"arguments":[)", std::nullopt},
      {R"({"arguments":"id"})", std::nullopt},
      {R"(["arguments",["id"]])", std::nullopt},
      {R"({"arguments)", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"a":"unterminated)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callbackIdOfRecordText(c.text), c.id) << c.text;
  }
}

}  // namespace
}  // namespace portico::container
