/*
 * Connects a plug-in to the application's notifications and to its page. The constructor
 * subscribes to three notifications and forwards them to virtual hooks whose base versions are
 * empty, while action() finds the callables that registerAction() stored. Towards the page there
 * are two addressed routes: success(), error() and verifyArguments() go through answerCall(),
 * which aims at a callback id, and writeJavascriptFor() aims at a document id taken from a Caller.
 * Both drop their script silently when there is no web view.
 */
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
  // observations_ is the last member declared, so its tokens are destroyed first, while context_
  // and actions_ still exist.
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
        // A missing key and a value that is not text both end up as an empty optional, so one
        // check covers them.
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
  // The pointer survives later registrations, as a std::map does not move its entries; registering
  // the same name again replaces the callable behind it.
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

DocumentTie PTPlugin::tieToCaller(const Caller& caller, std::function<void()> end) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  // Tested before live(), so that the container's work can never fall through to the branch that
  // runs `end` at once.
  if (caller.isContainer()) return {};
  if (std::shared_ptr<PageDocument> document = caller.live()) {
    return document->onEnd(std::move(end));
  }
  // The caller has gone already: so does its work.
  if (end) end();
  return {};
}

void PTPlugin::writeJavascriptFor(const Caller& caller, std::string_view script) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  if (!context_.webView) return;
  // This id is final only for a page's caller; for the container it is replaced below by the id of
  // the page shown.
  uint64_t document = caller.document();
  if (caller.isContainer()) {
    if (!context_.documents) {
      context_.webView->evaluateJavaScript(script);
      return;
    }
    // The page's document shown now; between two pages nobody hears the container's work.
    std::shared_ptr<PageDocument> page = context_.documents->page();
    if (!page) return;
    document = page->id();
  } else if (caller.ended()) {
    return;
  }
  context_.webView->evaluateJavaScriptInDocument(document, script);
}

void PTPlugin::answerCall(std::string_view callbackId, const PluginResult& result, AnswerKind kind,
                          Answer when, std::string_view lead) {
  PORTICO_ASSERT_ON_LOOP(context_.mainRunLoop());
  // caller_ is not consulted: the answer may come long after the action returned, when caller_ no
  // longer names the document that asked.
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
  // Surplus arguments pass. When an action hands in its own array, the callback id at element 0
  // counts too: a call needing the id and two values expects 3, and with one value missing the
  // message reads "was 2, expected 3".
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
  // The failure has been answered or logged by now, so an action that gets false should return
  // without answering again.
  return false;
}

}  // namespace portico::container
