#include "container/PTPlugin.h"

#include <filesystem>

#include "container/ContainerLog.h"
#include "container/PageCallbackId.h"
#include "container/PorticoViewController.h"
#include "platform/net/URL.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/WebView.h"

namespace portico::container {

PTPlugin::PTPlugin(PluginContext context) : context_(std::move(context)) {
  // The tokens end the observations when the plug-in goes, so `this` is never called late.
  platform::NotificationCenter& center = context_.notificationCenter();
  observations_.push_back(
      center.addObserver(platform::kApplicationWillTerminateNotification, nullptr,
                         [this](const platform::Notification&) { onAppTerminate(); }));
  observations_.push_back(
      center.addObserver(platform::kApplicationDidReceiveMemoryWarningNotification, nullptr,
                         [this](const platform::Notification&) { onMemoryWarning(); }));
  observations_.push_back(center.addObserver(
      kPTPluginHandleOpenURLNotification, nullptr, [this](const platform::Notification& n) {
        if (!n.userInfo) return;
        const base::Value* value = n.userInfo->find(kPTPluginURLKey);
        std::optional<std::string_view> text = value != nullptr ? value->asString() : std::nullopt;
        if (!text) return;
        if (std::optional<platform::net::URL> url = platform::net::URL::parse(*text)) {
          handleOpenURL(*url);
        }
      }));
}

PTPlugin::~PTPlugin() = default;

const PTPlugin::Action* PTPlugin::action(std::string_view name) const {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : &it->second;
}

void PTPlugin::registerAction(std::string name, Action action) {
  actions_[std::move(name)] = std::move(action);
}

void PTPlugin::handleOpenURL(const platform::net::URL&) {}
void PTPlugin::onAppTerminate() {}
void PTPlugin::onMemoryWarning() {}

void PTPlugin::writeJavascript(std::string_view script) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  // The page's answer to a callback script means nothing to the plug-in, so the script is not
  // waited for; it still runs before anything evaluated after it.
  if (context_.webView) context_.webView->evaluateJavaScript(script);
}

std::shared_ptr<PageDocument> PTPlugin::callerDocument(std::string_view callbackId) const {
  const std::optional<uint64_t> document = readCallbackId(callbackId).document;
  if (!document || !context_.documents) return nullptr;
  return context_.documents->find(*document);
}

bool PTPlugin::callerEnded(std::string_view callbackId) const {
  const std::optional<uint64_t> document = readCallbackId(callbackId).document;
  return document && context_.documents && !context_.documents->find(*document);
}

DocumentTie PTPlugin::tieToCaller(std::string_view callbackId, std::function<void()> end) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  if (std::shared_ptr<PageDocument> caller = callerDocument(callbackId)) {
    return caller->onEnd(std::move(end));
  }
  // The caller has gone already: so does its work.
  if (callerEnded(callbackId) && end) end();
  return {};
}

void PTPlugin::writeJavascriptFor(std::string_view callbackId, std::string_view script) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  if (!context_.webView) return;
  const std::optional<uint64_t> document = readCallbackId(callbackId).document;
  if (document) {
    context_.webView->evaluateJavaScriptInDocument(*document, script);
  } else {
    context_.webView->evaluateJavaScript(script);
  }
}

void PTPlugin::answerCall(std::string_view callbackId, const PluginResult& result, AnswerKind kind,
                          Answer when, std::string_view lead) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  if (context_.webView) answerPage(*context_.webView, callbackId, result, kind, when, lead);
}

void PTPlugin::success(const PluginResult& result, std::string_view callbackId) {
  answerCall(callbackId, result, AnswerKind::Success, Answer::NextTurn);
}

void PTPlugin::error(const PluginResult& result, std::string_view callbackId) {
  answerCall(callbackId, result, AnswerKind::Error, Answer::NextTurn);
}

bool PTPlugin::verifyArguments(const base::Array& arguments, size_t expectedCount,
                               std::optional<std::string_view> callbackId,
                               std::string_view callerFileName,
                               std::string_view callerFunctionName) {
  if (arguments.count() >= expectedCount) return true;
  std::string message = "Incorrect no. of arguments for plugin: was " +
                        std::to_string(arguments.count()) + ", expected " +
                        std::to_string(expectedCount);
  if (callbackId) {
    answerCall(*callbackId, PluginResult::resultWithStatus(CommandStatus::Error, message),
               AnswerKind::Error, Answer::Now);
  } else {
    std::string file = std::filesystem::path(callerFileName).filename().string();
    containerLog(file + "::" + std::string(callerFunctionName) + " - Error: " + message);
  }
  return false;
}

}  // namespace portico::container
