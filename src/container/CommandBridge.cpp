#include "container/CommandBridge.h"

#include <exception>
#include <vector>

#include "base/Exception.h"
#include "container/ContainerLog.h"
#include "container/InvokedUrlCommand.h"
#include "platform/webview/WebView.h"

namespace portico::container {

void CommandBridge::flushCommandQueue(platform::WebView& webView) {
  if (draining_) return;
  draining_ = true;
  // Nobody reads the flags' answers: they are not waited for, and keep their order with the
  // synchronous reads of the queue in between.
  webView.evaluateJavaScript("Portico.commandQueueFlushing = true");
  while (executeQueuedCommands(webView) != 0 || runReceivedQueues()) {
  }
  webView.evaluateJavaScript("Portico.commandQueueFlushing = false");
  draining_ = false;
}

void CommandBridge::receiveCommandQueue(platform::WebView& webView, std::string_view queueText) {
  receivedQueues_.emplace_back(queueText);
  if (draining_) return;  // the running drain takes it before it ends
  draining_ = true;
  // The page emptied its queue when it posted it. Calls it queues while the flag is set are
  // posted again when the flag is cleared.
  webView.evaluateJavaScript("Portico.commandQueueFlushing = true");
  while (runReceivedQueues()) {
  }
  webView.evaluateJavaScript("Portico.commandQueueFlushing = false");
  draining_ = false;
}

bool CommandBridge::runReceivedQueues() {
  if (receivedQueues_.empty()) return false;
  while (!receivedQueues_.empty()) {
    std::string queueText = std::move(receivedQueues_.front());
    receivedQueues_.pop_front();
    (void)runCommandQueue(queueText);
  }
  return true;
}

size_t CommandBridge::executeQueuedCommands(platform::WebView& webView) {
  return runCommandQueue(
      webView.stringByEvaluatingJavaScriptFromString("Portico.getAndClearQueuedCommands()"));
}

size_t CommandBridge::runCommandQueue(std::string_view queueText) {
  std::vector<QueuedCommand> entries = decodeCommandQueue(queueText);
  for (const QueuedCommand& entry : entries) {
    if (entry.command) {
      // A command naming no plug-in or action has been logged by execute(); the drain goes on.
      (void)execute_(*entry.command);
    } else if (!entry.skipReason.empty()) {
      containerLog("ERROR: " + entry.skipReason);
    }
  }
  return entries.size();
}

void CommandBridge::callAction(const std::string& serviceName, const std::string& actionName,
                               Action action, base::Array& arguments, base::Dictionary& options) {
  // The action is a copy: it may change its plug-in's action table while it runs.
  try {
    action(arguments, options);
  } catch (const base::Exception& e) {
    containerLog("ERROR: Plugin '" + serviceName + "' action '" + actionName + "' raised " +
                 e.name() + ": " + e.reason());
  } catch (const std::exception& e) {
    // A fault of the plug-in's own (a library exception on page input) ends its call only: let
    // through, it would leave the drain unfinished and the page's bridge blocked for good.
    containerLog("ERROR: Plugin '" + serviceName + "' action '" + actionName +
                 "' failed: " + e.what());
  }
}

}  // namespace portico::container
