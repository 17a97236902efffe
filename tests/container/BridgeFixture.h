#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "container/PluginRegistry.h"
#include "container/PorticoDelegate.h"
#include "container/json/JSON.h"
#include "platform/webview/WebView.h"
#include "tests/container/ContainerFixture.h"

namespace portico::container::testing {

// One callback script the page received.
struct Answer {
  bool success = false;  // Portico.callbackSuccess, else Portico.callbackError
  std::string callbackId;
  int status = -1;
  base::Value message;
  bool keepCallback = false;
  std::string script;  // the callback script as written
};

// Runs a container with plug-ins over the fake web view: calls go through the page's command
// queue and the bridge, and the callback scripts the plug-ins write are decoded back into
// answers. Main (test) thread only.
class BridgeFixture : public ContainerFixture {
 protected:
  BridgeFixture() {
    writeText("www/index.html", "<html></html>");
    writeText("www/other.html", "<html></html>");
  }

  // Launches a container whose settings file maps `plugins` (service -> class) and holds `extra`
  // top-level entries, with the classes `registerPlugins` registers.
  void launchWith(base::Value plugins, const std::function<void(PluginRegistry&)>& registerPlugins,
                  std::initializer_list<std::pair<std::string_view, base::Value>> extra = {}) {
    base::DictionaryRef settings =
        base::Dictionary::make({{"Plugins", std::move(plugins)},
                                {"ExternalHosts", base::makeArray({"localhost", "127.0.0.1"})}});
    for (const auto& [key, value] : extra) settings->set(key, value);
    writeSettings(base::Value(settings));
    installPlatform();
    beforeLaunch();
    PluginRegistry registry;
    registerPlugins(registry);
    delegate = std::make_shared<PorticoDelegate>(std::move(registry), services);
    ASSERT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(nullptr));
    ASSERT_FALSE(webViews.empty());
    webView = webViews.front();
    webView->onScript(kReadQueueScript, [this] {
      if (batches.empty()) return std::string("[]");
      std::string next = batches.front();
      batches.pop_front();
      return next;
    });
    webView->finishLoad();
    webView->clearEvaluatedScripts();
  }

  // Services a test adds to the platform before the container launches.
  virtual void beforeLaunch() {}

  // Queues one call (callback id "cb" first in the arguments) and signals the bridge; returns
  // the answers written during the call.
  std::vector<Answer> call(std::string_view service, std::string_view action,
                           base::Value options = base::Value(base::Dictionary::make()),
                           base::Value arguments = base::makeArray({"cb"})) {
    queue(service, action, std::move(options), std::move(arguments));
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    return takeAnswers();
  }

  // The one answer of a call that must answer exactly once.
  Answer callOnce(std::string_view service, std::string_view action,
                  base::Value options = base::Value(base::Dictionary::make())) {
    std::vector<Answer> answers = call(service, action, std::move(options));
    EXPECT_EQ(answers.size(), 1u) << service << "." << action;
    return answers.empty() ? Answer{} : answers.front();
  }

  void queue(std::string_view service, std::string_view action, base::Value options,
             base::Value arguments) {
    base::Value record = base::makeDictionary({{"className", service},
                                               {"methodName", action},
                                               {"arguments", std::move(arguments)},
                                               {"options", std::move(options)}});
    auto recordText = json::JSONString(record);
    ASSERT_TRUE(recordText.ok());
    auto queueText = json::JSONString(base::makeArray({recordText.value()}));
    ASSERT_TRUE(queueText.ok());
    batches.push_back(queueText.value());
  }

  // Spins the loop until `count` answers have been written (answers that come later, from other
  // threads, included); missing ones are default answers after the time limit fails the test.
  std::vector<Answer> awaitAnswers(size_t count) {
    std::vector<Answer> answers;
    spinUntil(
        [&] {
          for (Answer& a : takeAnswers()) answers.push_back(std::move(a));
          return answers.size() >= count;
        },
        std::chrono::seconds(30), "the answers");
    answers.resize(std::max(answers.size(), count));
    return answers;
  }

  // The callback scripts written since the last call, decoded; other scripts are dropped.
  std::vector<Answer> takeAnswers() {
    std::vector<Answer> answers;
    for (const std::string& script : webView->evaluatedScripts()) {
      if (auto answer = decode(script)) answers.push_back(std::move(*answer));
    }
    webView->clearEvaluatedScripts();
    return answers;
  }

  // The scripts written since the last call that are not callbacks or bridge bookkeeping.
  std::vector<std::string> otherScripts() const {
    std::vector<std::string> scripts;
    for (const std::string& script : webView->evaluatedScripts()) {
      if (script.find("Portico.callback") == std::string::npos && script != kReadQueueScript &&
          script.find(kQueueTakenScriptHead) == std::string::npos &&
          script.find("Portico.commandQueueFlushing") == std::string::npos) {
        scripts.push_back(script);
      }
    }
    return scripts;
  }

  static std::optional<Answer> decode(std::string_view script) {
    Answer answer;
    answer.script = script;
    size_t at = script.find("Portico.callbackSuccess('");
    answer.success = at != std::string_view::npos;
    if (!answer.success) at = script.find("Portico.callbackError('");
    if (at == std::string_view::npos) return std::nullopt;
    at = script.find('\'', at) + 1;
    // The id is JavaScript string content: read up to the closing quote, undoing the escapes.
    size_t idEnd = at;
    for (; idEnd < script.size() && script[idEnd] != '\''; ++idEnd) {
      char c = script[idEnd];
      if (c != '\\' || idEnd + 1 >= script.size()) {
        answer.callbackId += c;
        continue;
      }
      char e = script[++idEnd];
      if (e == 'u' && idEnd + 4 < script.size()) {
        unsigned unit = std::stoul(std::string(script.substr(idEnd + 1, 4)), nullptr, 16);
        idEnd += 4;
        if (unit < 0x80) {
          answer.callbackId += static_cast<char>(unit);
        } else {  // U+2028, U+2029: the only escaped characters beyond ASCII
          answer.callbackId += static_cast<char>(0xE0 | (unit >> 12));
          answer.callbackId += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
          answer.callbackId += static_cast<char>(0x80 | (unit & 0x3F));
        }
      } else {
        answer.callbackId += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      }
    }
    if (script.substr(idEnd, 2) != "',") return std::nullopt;
    std::string_view rest = script.substr(idEnd + 2);
    size_t jsonEnd = rest.rfind(");");
    // "...);" alone, or wrapped as "setTimeout(function() { ...; }, 0);".
    if (rest.ends_with("; }, 0);")) jsonEnd = rest.rfind(");", rest.size() - 8);
    if (jsonEnd == std::string_view::npos) return std::nullopt;
    auto json = json::objectFromJSONString(rest.substr(0, jsonEnd), json::JCParseFlagLooseUnicode);
    EXPECT_TRUE(json.ok()) << script;
    if (!json.ok()) return std::nullopt;
    base::DictionaryRef object = json.value().asDictionary();
    if (!object) return std::nullopt;
    answer.status = static_cast<int>(object->get("status").intValue());
    answer.message = object->get("message");
    answer.keepCallback = object->get("keepCallback").boolValue();
    return answer;
  }

  // The SDK facades and services the next launch installs.
  Services services;
  std::shared_ptr<PorticoDelegate> delegate;
  std::shared_ptr<platform::FakeWebView> webView;
  std::deque<std::string> batches;
};

// Compact matchers of answers.
inline ::testing::AssertionResult isAnswer(const Answer& answer, bool success, int status,
                                           const base::Value& message) {
  if (answer.success == success && answer.status == status && answer.message == message) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << (answer.success ? "success " : "error ") << answer.status << " "
         << answer.message.debugDescription() << " (cb " << answer.callbackId << ")";
}

}  // namespace portico::container::testing
