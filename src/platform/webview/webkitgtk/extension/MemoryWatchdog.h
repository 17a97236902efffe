#pragma once

#include <cstdint>

#include "platform/webview/webkitgtk/PageExtensionProtocol.h"

namespace portico::platform::page_extension {

// Ends the web process it runs in once the memory the process owns (its anonymous and
// shared-memory pages and its swap: processOwnedBytes(), not the files it maps, which are shared
// and which the kernel takes back first) passes its limit. It measures on a thread of its own, so
// that a page stuck in a script that allocates without ever yielding is measured all the same
// (WebKit's own check runs on the page's main thread), and only when the process works: the
// kernel wakes the thread each time the process has used kMemoryWatchCpuMs of CPU time, all its
// threads together (a timer of the process's CPU clock), since no page gets memory without the
// work of faulting it in and filling it. A page at rest uses none, so the watchdog neither wakes
// nor measures then. It also measures once as its grace time ends and whenever a view changes the
// limit. Right before the end (SIGKILL, which no page code can delay) it writes a MemoryOveruse to
// the socket of each of the process's pages, so that their views can tell the end from a crash. A
// process younger than `graceMs` is not ended (see PageExtensionProtocol.h).
//
// The limit starts at `limitBytes`; a view may set another one at any time by writing a
// MemoryLimitUpdate to its page's socket (the watchdog wakes for it and measures against the new
// limit at once; the last one read holds). Starts the watchdog once per process; false when it
// could not start (the process then has WebKit's own check only) or `limitBytes` is 0 (no limit).
// Main thread.
bool startMemoryWatchdog(uint64_t limitBytes, int graceMs = kMemoryWatchGraceMs);

// A new socket for the view of a page made in this process: returns the view's end (close-on-exec),
// which the caller hands over and then closes, so that nothing but the view holds it; the watchdog
// keeps the other end until the view closes its own. -1 without a watchdog, or when no socket can
// be made. Main thread.
int newMemoryWatchSocket();

// How many times the watchdog has compared what the process owns with its limit (after its grace
// time), for tests that wait for it to have looked, or that check it has not. Thread-safe.
uint64_t memoryWatchdogChecks();

}  // namespace portico::platform::page_extension
