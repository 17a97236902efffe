#include "container/CommandBridge.h"

#include <exception>
#include <vector>

#include "base/Exception.h"
#include "container/ContainerLog.h"
#include "container/InvokedUrlCommand.h"
#include "container/PluginResult.h"
#include "platform/webview/WebView.h"

namespace portico::container {

CommandBridge::~CommandBridge() { alive_.invalidate(); }

void CommandBridge::flushCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                                      const std::shared_ptr<platform::RunLoop>& loop) {
  readsPage_ = true;
  startDrain(webView, loop);
}

void CommandBridge::receiveCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                                        const std::shared_ptr<platform::RunLoop>& loop,
                                        std::string_view queueText, uint64_t document) {
  // The page emptied its queue when it posted it. Calls it queues while the flag is set are
  // posted again when the flag is cleared.
  receivedQueues_.push_back({std::string(queueText), document});
  startDrain(webView, loop);
}

void CommandBridge::startDrain(const std::shared_ptr<platform::WebView>& webView,
                               const std::shared_ptr<platform::RunLoop>& loop) {
  if (draining_) return;  // the running drain takes it before it ends
  draining_ = true;
  // Nobody reads the flags' answers: they are not waited for, and keep their order with the
  // synchronous reads of the queue in between.
  webView->evaluateJavaScript("Portico.commandQueueFlushing = true", platform::ScriptSyntax::Valid);
  runSlice(webView, loop);
}

void CommandBridge::runSlice(const std::shared_ptr<platform::WebView>& webView,
                             const std::shared_ptr<platform::RunLoop>& loop) {
  platform::TimePoint end = loop->now() + limits_.time;
  for (size_t ran = 0; ran < limits_.commands && loop->now() < end; ++ran) {
    if (pending_.empty() && !refill(*webView)) {
      endDrain(webView.get());
      return;
    }
    QueuedCommand entry = std::move(pending_.front());
    pending_.pop_front();
    run(entry, *webView);
  }
  // The rest waits for the loop's next turn; the drain ends with the page or the bridge.
  std::weak_ptr<CommandBridge> alive = alive_.weak();
  std::weak_ptr<platform::WebView> weakView = webView;
  std::weak_ptr<platform::RunLoop> weakLoop = loop;
  loop->post([this, alive, weakView, weakLoop] {
    if (!alive.lock()) return;
    auto view = weakView.lock();
    auto nextLoop = weakLoop.lock();
    if (!view || !nextLoop) {
      endDrain(nullptr);
      return;
    }
    runSlice(view, nextLoop);
  });
}

bool CommandBridge::refill(platform::WebView& webView) {
  while (pending_.empty()) {
    if (!receivedQueues_.empty()) {
      ReceivedQueue queue = std::move(receivedQueues_.front());
      receivedQueues_.pop_front();
      (void)enqueue(queue.text, queue.document);
      continue;
    }
    if (!readsPage_) return false;
    QueueRead read = readQueue(webView);
    if (enqueue(read.text, read.document) == 0) return false;
  }
  return true;
}

CommandBridge::QueueRead CommandBridge::readQueue(platform::WebView& webView) {
  // The read waits for the page, and a document may commit meanwhile: the view says which
  // document answered.
  platform::WebView::PageAnswer answer = webView.evaluateJavaScriptInPage(kReadQueueScript);
  return {std::move(answer.text), answer.document};
}

size_t CommandBridge::enqueue(std::string_view queueText, uint64_t document) {
  std::string problem;
  std::vector<QueuedCommand> entries = decodeCommandQueue(queueText, &problem, document);
  if (!problem.empty()) containerLog("ERROR: " + problem);
  for (QueuedCommand& entry : entries) pending_.push_back(std::move(entry));
  return entries.size();
}

void CommandBridge::run(const QueuedCommand& entry, platform::WebView& webView) {
  ++callsTaken_;
  if (entry.command) {
    // A command naming no plug-in or action has been logged by execute(); the drain goes on.
    (void)execute_(*entry.command);
    return;
  }
  if (!entry.skipReason.empty()) containerLog("ERROR: " + entry.skipReason);
  if (entry.skippedCallbackId) {
    // The page would otherwise wait for an answer that never comes.
    answerPage(
        webView, *entry.skippedCallbackId,
        PluginResult::resultWithStatus(CommandStatus::JSONError, base::Value(entry.skipReason)),
        AnswerKind::Error, Answer::Now);
  }
}

void CommandBridge::endDrain(platform::WebView* webView) {
  if (webView != nullptr) {
    webView->evaluateJavaScript("Portico.commandQueueFlushing = false",
                                platform::ScriptSyntax::Valid);
  }
  draining_ = false;
  readsPage_ = false;
  pending_.clear();
  receivedQueues_.clear();
}

size_t CommandBridge::executeQueuedCommands(platform::WebView& webView) {
  std::string problem;
  QueueRead read = readQueue(webView);
  std::vector<QueuedCommand> entries = decodeCommandQueue(read.text, &problem, read.document);
  if (!problem.empty()) containerLog("ERROR: " + problem);
  for (const QueuedCommand& entry : entries) run(entry, webView);
  return entries.size();
}

void CommandBridge::callAction(const std::string& serviceName, const std::string& actionName,
                               Action action, base::Array& arguments, base::Dictionary& options) {
  // The action is a copy: it may change its plug-in's action table while it runs.
  try {
    action(arguments, options);
  } catch (const base::Exception& e) {
    containerLog("ERROR: Plugin '" + base::logField(serviceName) + "' action '" +
                 base::logField(actionName) + "' raised " + e.name() + ": " +
                 base::logField(e.reason()));
  } catch (const std::exception& e) {
    // A fault of the plug-in's own (a library exception on page input) ends its call only: let
    // through, it would leave the drain unfinished and the page's bridge blocked for good.
    containerLog("ERROR: Plugin '" + base::logField(serviceName) + "' action '" +
                 base::logField(actionName) + "' failed: " + base::logField(e.what()));
  }
}

}  // namespace portico::container
