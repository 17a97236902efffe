#pragma once

#include <cstdint>

namespace portico::platform::page_extension {

// Ends the web process it runs in once the process's memory (resident and swapped out) passes
// `limitBytes`, measured every kMemoryWatchIntervalMs on a thread of its own: the page's main
// thread may be stuck in a script that allocates without ever yielding, and WebKit's own check
// runs there. Right before the end (SIGKILL, which no page code can delay) it writes a
// MemoryOveruse to its socket, so that the views of the process can tell the end from a crash. A
// process younger than kMemoryWatchGraceMs is not ended (see PageExtensionProtocol.h).
//
// start() starts the watchdog once per process and returns the descriptor of the socket's other
// end, to be handed to the process's views (the extension keeps it open for pages made later);
// -1 when it could not start (the process then has WebKit's own check only). Main thread.
int startMemoryWatchdog(uint64_t limitBytes);

}  // namespace portico::platform::page_extension
