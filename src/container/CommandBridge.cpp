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
  while (executeQueuedCommands(webView) != 0) {
  }
  webView.evaluateJavaScript("Portico.commandQueueFlushing = false");
  draining_ = false;
}

size_t CommandBridge::executeQueuedCommands(platform::WebView& webView) {
  std::string queueText =
      webView.stringByEvaluatingJavaScriptFromString("Portico.getAndClearQueuedCommands()");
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
