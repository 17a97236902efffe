#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/Value.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

class InvokedUrlCommand;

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
  // True while a drain runs.
  bool isDraining() const { return draining_; }

  // Calls `action` of the plug-in behind `serviceName`; an exception it raises is logged and ends
  // only that call.
  static void callAction(const std::string& serviceName, const std::string& actionName,
                         Action action, base::Array& arguments, base::Dictionary& options);

 private:
  Execute execute_;
  bool draining_ = false;
};

}  // namespace portico::container
