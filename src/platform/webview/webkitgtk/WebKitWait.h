#pragma once

#include <chrono>
#include <functional>

#include "platform/webview/DelegateCallQueue.h"

namespace portico::platform {

// A wait of a WebKit web view for WebKit (an evaluation, the host rules' compilation, a picture).
// Rule: it iterates GLib's default main context, blocking, with the main run loop held
// (RunLoop::DispatchHold): only GTK's and WebKit's own sources run inside it, never the
// application's posts, timers and watches, which run after it in their usual order (a callback of
// the application run inside the wait could find the objects of the code that waits half made: a
// plug-in asked for before the web view it writes to exists), and the delegate calls that arrive
// meanwhile are held by `calls` (see DelegateCallQueue). Returns done() once `done()` holds,
// `stop()` (when given) holds or `limit` has passed. Main thread only.
bool waitForWebKit(DelegateCallQueue& calls, const std::function<bool()>& done,
                   const std::function<bool()>& stop, std::chrono::milliseconds limit);

}  // namespace portico::platform
