#pragma once

#include <chrono>

namespace portico::platform {

// Waits, at the end of the application, for the helper processes WebKit started for it (the
// network process, the web processes and the sandboxes they run in) to end: the children of this
// process that run WebKit's helper programs, bubblewrap or the D-Bus proxy. Once the last web view
// and its web context are gone, WebKit lets them go, and the network process writes what pages
// stored last (their local storage, cookies) before it ends; a process that ends before that (where
// the helpers end with the application, as in a sandbox) loses it. Turns only GTK's and WebKit's
// sources of GLib's default context (the main run loop is held, RunLoop::DispatchHold). Returns
// true once none is left, false (with one log line) when `limit` passed first. Main thread only.
bool waitForWebKitProcessesToEnd(std::chrono::milliseconds limit);

}  // namespace portico::platform
