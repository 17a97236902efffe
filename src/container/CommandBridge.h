#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

class InvokedUrlCommand;

// The message handler pages post their command queue to (window.webkit.messageHandlers.portico),
// where the web view offers one; the "portico:" navigation works everywhere.
inline constexpr const char* kCommandQueueMessageHandler = "portico";

// The native end of the command bridge: reads the page's command queue out of the web view,
// decodes it with the container's JSON codec and hands each call to `execute` (the container's
// PorticoDelegate::execute, which finds the plug-in and calls the action). Holds no plug-in and
// no page state beyond whether a drain runs. Main thread only.
class CommandBridge {
 public:
  // Runs one call; true when an action was called. Unknown services and actions are the
  // callee's to log.
  using Execute = std::function<bool(const InvokedUrlCommand& command)>;
  // A plug-in action as the bridge calls it.
  using Action = std::function<void(base::Array& arguments, base::Dictionary& options)>;

  explicit CommandBridge(Execute execute) : execute_(std::move(execute)) {}
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Drains the queue of `webView` completely, with "Portico.commandQueueFlushing" true on the
  // page exactly while it runs. A drain asked for while one runs (an action that makes the page
  // navigate to "portico:" again) is left to the running one.
  void flushCommandQueue(platform::WebView& webView);
  // Runs one batch of queued calls; returns the number of queued texts read (0 when the page
  // returned nothing usable).
  size_t executeQueuedCommands(platform::WebView& webView);
  // Runs the calls of a queue the page posted to the message handler kCommandQueueMessageHandler
  // (the queue's JSON text, as "Portico.getAndClearQueuedCommands()" returns it), with the flag
  // set on the page as in a drain; nothing is read back from the page. A queue posted while a
  // drain runs is run by that drain, before it ends.
  void receiveCommandQueue(platform::WebView& webView, std::string_view queueText);
  // True while a drain runs.
  bool isDraining() const { return draining_; }

  // Calls `action` of the plug-in behind `serviceName`; an exception it raises is logged and ends
  // only that call.
  static void callAction(const std::string& serviceName, const std::string& actionName,
                         Action action, base::Array& arguments, base::Dictionary& options);

 private:
  // Runs every posted queue not yet run; false when there was none.
  bool runReceivedQueues();
  // Runs the calls of one queue text; returns the number of queued texts in it.
  size_t runCommandQueue(std::string_view queueText);

  Execute execute_;
  bool draining_ = false;
  std::deque<std::string> receivedQueues_;  // posted queues not yet run
};

}  // namespace portico::container
