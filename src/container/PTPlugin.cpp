#include "container/PTPlugin.h"

#include <filesystem>

#include "container/ContainerLog.h"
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

void PTPlugin::writeCallback(const PluginResult& result, std::string_view callbackId,
                             bool success) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  if (!context_.webView) return;
  // A script built from parts known to parse need not be checked by the web view. The JSON
  // encoder writes only valid UTF-8 (an ill-formed sequence becomes "?"), the id is escaped as
  // string content and the cast is a name when they parse, so the script is valid UTF-8 too
  // (debug and sanitizer builds of the web view check every script marked valid).
  const platform::ScriptSyntax syntax = result.callbackStringsParse(callbackId)
                                            ? platform::ScriptSyntax::Valid
                                            : platform::ScriptSyntax::Unchecked;
  platform::WebView& webView = *context_.webView;
  result.useCallbackScript(
      success, callbackId, "setTimeout(function() { ", "; }, 0);",
      [&webView, syntax](std::string_view script) { webView.evaluateJavaScript(script, syntax); });
}

void PTPlugin::success(const PluginResult& result, std::string_view callbackId) {
  writeCallback(result, callbackId, true);
}

void PTPlugin::error(const PluginResult& result, std::string_view callbackId) {
  writeCallback(result, callbackId, false);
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
    PluginResult result = PluginResult::resultWithStatus(CommandStatus::Error, message);
    writeJavascript(result.toErrorCallbackString(*callbackId));
  } else {
    std::string file = std::filesystem::path(callerFileName).filename().string();
    containerLog(file + "::" + std::string(callerFunctionName) + " - Error: " + message);
  }
  return false;
}

}  // namespace portico::container
