// Runs the callback scripts of every native path that answers a page call in Node, with the
// page-side bridge script and callback ids a hostile page could choose: each id stays one string,
// nothing else in the script runs, and the call's callback is answered. Skipped where Node is not
// installed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "container/CommandBridge.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "container/json/JSON.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/container/ContainerFixture.h"
#include "tests/container/NodeScript.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::container {
namespace {

using base::Value;

// Gives a quoted literal that serves both as JSON in a queue record and as JavaScript source in
// the Node program. On failure the test is already marked as failed, and "null" keeps the text
// around it well formed.
std::string jsonText(const std::string& text) {
  base::Result<std::string> json = json::JSONString(Value(text));
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : "null";
}

class CallbackScriptsTest : public portico::testing::PlatformFixture {
 protected:
  CallbackScriptsTest() {
    // The bridge logs the call it cannot read; that is not what this test looks at.
    base::setLogSink([](std::string_view) {});
  }
  // The sink is global to the process, so it is reset here and does not swallow the log lines of
  // later tests.
  ~CallbackScriptsTest() override { base::setLogSink({}); }

  std::shared_ptr<platform::FakeWebView> webView = platform::FakeWebView::showingAPage();
  // Must stay below `webView`: members are built in the order of declaration, and this initializer
  // reads it.
  PTPlugin plugin{portico::testing::testPluginContext(webView)};
};

// Works in two stages. First each path answers each id natively and its one callback script is
// collected; then all scripts run in a single Node process, whose printed lines are compared with
// the expected ones. Two ids over eight paths make sixteen steps.
TEST_F(CallbackScriptsTest, HostileCallbackIdsStayStringsOnEveryPath) {
  std::optional<std::filesystem::path> node = testing::findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";

  // Each path writes one answer for `id` into the fake page; "success" or "error" is what the
  // page's callback must see.
  struct Path {
    const char* name;
    const char* kind;
    std::function<void(const std::string& id)> answer;
  };
  PluginResult text = PluginResult::resultWithStatus(CommandStatus::OK, Value("m"));
  // The status is OK although this result goes out through the error calls: the method chosen, not
  // the status, decides which page callback runs.
  PluginResult object = PluginResult::resultWithStatus(CommandStatus::OK, base::makeArray({1}));
  // castAll must match the global function that the Node program defines below; it returns the
  // result it is given.
  PluginResult cast = PluginResult::resultWithStatus(CommandStatus::OK, Value(1), "castAll");
  const Path paths[] = {
      {"text message", "success",
       [&](const std::string& id) { plugin.writeJavascript(text.toSuccessCallbackString(id)); }},
      {"other message", "error",
       [&](const std::string& id) { plugin.writeJavascript(object.toErrorCallbackString(id)); }},
      {"cast", "success",
       [&](const std::string& id) { plugin.writeJavascript(cast.toSuccessCallbackString(id)); }},
      {"plug-in success", "success", [&](const std::string& id) { plugin.success(text, id); }},
      {"plug-in error", "error", [&](const std::string& id) { plugin.error(object, id); }},
      {"plug-in answer to a call bound to its page", "success",
       [&](const std::string& id) {
         std::string queue = testing::queueOf({testing::call("s", "a", "[" + jsonText(id) + "]")});
         // Captures the queue by value, since the fake view keeps the handler after this function
         // and its locals are gone.
         webView->onScript(kReadQueueScript, [queue] { return queue; });
         std::string bound;
         CommandBridge bridge([&bound](const InvokedUrlCommand& command) {
           // Keeps the id as the bridge hands it over, bound to its page. Answering with it must
           // still reach the callback stored under the id the page wrote.
           bound = std::string(command.arguments()->at(0).asString().value_or(""));
           return true;
         });
         (void)bridge.executeQueuedCommands(*webView);
         plugin.success(text, bound);
       }},
      {"argument check", "error",
       [&](const std::string& id) {
         (void)plugin.verifyArguments(*base::Array::make(), 2, id, __FILE__, "f");
       }},
      {"unreadable call", "error",
       [&](const std::string& id) {
         // 600 levels exceed the JSON reader's limit of 512, so the call does not decode and the
         // handler below is not reached. The bridge itself answers with an error, to the id it
         // reads from the record's text.
         const std::string deep = std::string(600, '[') + std::string(600, ']');
         std::string queue =
             testing::queueOf({testing::call("s", "a", "[" + jsonText(id) + "," + deep + "]")});
         webView->onScript(kReadQueueScript, [queue] { return queue; });
         CommandBridge bridge([](const InvokedUrlCommand&) { return true; });
         (void)bridge.executeQueuedCommands(*webView);
       }},
  };
  // The first id would close the quoted argument and the call, run __inj and open a new string.
  // The second mixes both quote marks, backslashes, the line separators U+2028 and U+2029, a
  // newline, a closing script tag and a template placeholder.
  const std::string ids[] = {
      "');__inj('CB1');('",
      "q'uote \"double\" \\back\\' \xe2\x80\xa8 \xe2\x80\xa9 \n </script> ${x} \\u0041",
  };

  std::string steps;
  std::string expected;
  for (const std::string& id : ids) {
    for (const Path& path : paths) {
      // Drops the scripts of the previous path, so that the count below is about this one alone.
      webView->clearEvaluatedScripts();
      path.answer(id);
      std::vector<std::string> answers;
      for (const std::string& script : webView->evaluatedScripts()) {
        if (script.find("Portico.callback") != std::string::npos) answers.push_back(script);
      }
      // Stops the test when there is no answer or more than one; answers[0] below needs exactly
      // one.
      ASSERT_EQ(answers.size(), 1u) << path.name;
      steps += "  await step(" + jsonText(path.name) + ", " + jsonText(id) + ", " +
               jsonText(answers[0]) + ");\n";
      expected += std::string(path.name) + ": " + path.kind + "\n";
    }
  }

  // The indirect eval runs each script in the global scope, as a page would. A step then waits for
  // a zero timer before it reports, so a late answer is still seen, and a callback entry left in
  // place shows as "(still waiting)".
  std::string script = std::string(testing::kNodePage) + testing::bridgeScript() + R"JS(
const P = window.Portico;
// In a page the window is the global object.
global.Portico = P;
let injected = 0;
global.__inj = () => { injected++; };
global.castAll = (result) => result;
// Answers `id` with `script` as the page would run it, after the page's timers of this turn.
async function step(name, id, script) {
  const seen = [];
  P.callbacks[id] = { success: () => seen.push('success'), fail: () => seen.push('error') };
  try {
    (0, eval)(script);
  } catch (e) {
    seen.push('threw ' + e.name);
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  out.push(name + ': ' + seen.join(', ') + (P.callbacks[id] ? ' (still waiting)' : ''));
}
(async () => {
)JS" + steps + R"JS(
  out.push('injected ' + injected);
  done();
})();
)JS";
  std::optional<std::string> output = testing::runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  // "injected 0" proves that no id got its code to run; the step lines prove that each callback
  // was answered once and with the right kind.
  EXPECT_EQ(*output, expected + "injected 0\nhrefs 0\n");
}

}  // namespace
}  // namespace portico::container
