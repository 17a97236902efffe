#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/webview/WebView.h"

namespace portico::platform {

// The hard memory limit of the web processes, kept by a watchdog in each of them. WebKit's own
// limit (the memory-pressure settings every web context is made with) is checked on the web
// process's main thread every 30 seconds: a page that allocates fast gets far past it between two
// checks, and one that allocates in a script that never yields is never checked at all. So the
// page extension, which every web process loads, runs a watchdog thread that measures the memory
// the process owns each time the process has used a little more CPU time (no page gets memory
// without working for it; a page at rest is never measured) and ends it past its limit
// (extension/MemoryWatchdog.h); WebKit reports that end as a crash, and this class, one per view,
// tells the view it was the memory.
//
// In a cgroup with a memory limit (a systemd slice, a container) the page processes share what the
// cgroup leaves them (pageProcessLimitBytes()): each process's limit is set as it starts, and again
// for every live one whenever a page process starts or ends. A share smaller than a page needs
// (kPageProcessShareMinBytes) is not applied: the processes keep their context's limit, the
// cgroup's own limit acts, and the log says so once while it lasts. An end by the kernel's OOM
// killer (the cgroup's OOM-kill counter rose while the process ended) counts as an end for memory
// too.
//
// Main thread only.
class WebProcessMemoryWatch {
 public:
  // Makes every web process `context` starts from now on load the page extension, with the memory
  // limit `limitBytes` (0: none; within a cgroup, the process's share when smaller) and the
  // allow-list data of the context's restricted pages (WebViewAllowList::extensionData). Once per
  // context, as it is made.
  static void setUpContext(WebKitWebContext* context, uint64_t limitBytes);

  // Reads the cgroups of the process whose /proc folder is `folder` (its "cgroup" and "mountinfo"
  // files) from now on, rather than the application's own (none: its own again); a cgroup that
  // leaves too little is logged afresh. For tests.
  static void setProcSelf(std::optional<std::filesystem::path> folder);

  // Listens for the watchdog's socket of each web process that shows `view`'s page; `view`
  // outlives this object.
  explicit WebProcessMemoryWatch(WebKitWebView* view);
  ~WebProcessMemoryWatch();
  WebProcessMemoryWatch(const WebProcessMemoryWatch&) = delete;
  WebProcessMemoryWatch& operator=(const WebProcessMemoryWatch&) = delete;

  // What to report for the end of the view's page process that WebKit reports as `reported`:
  // ExceededMemoryLimit when the process's watchdog ended it (with a log line giving the memory it
  // measured and the limit), or when WebKit reports a crash and the kernel's OOM killer ended a
  // process of the application's cgroup meanwhile (with a log line saying so), else `reported`.
  // Call it once per end: the ended process's socket is let go, and the other page processes may
  // use more.
  WebProcessEnd endOfProcess(WebProcessEnd reported);

  // The limit of the view's page process as last set, in bytes; 0 before its process has handed
  // over its socket. For tests.
  uint64_t limitBytes() const { return sentLimit_; }

 private:
  static void onInitializeWebExtensions(WebKitWebContext* context, gpointer) noexcept;
  static gboolean onUserMessageReceived(WebKitWebView* view, WebKitUserMessage* message,
                                        gpointer data) noexcept;
  // Sets every live page process's limit to its share, counting `starting` processes that have
  // not handed over their sockets yet; returns the share of a process of `context`'s.
  static uint64_t shareLimits(WebKitWebContext* context, unsigned starting);
  // shareLimits() for the live processes after one came or went; a failure is logged.
  static void shareLimitsAfterChange() noexcept;
  // The view's socket is let go (its process has ended, or the view goes).
  void closeSocket();

  WebKitWebView* view_;     // not owned
  int socket_ = -1;         // the watchdog's socket of the view's current web process; owned
  pid_t process_ = 0;       // the web process at the other end of socket_, when known
  uint64_t sentLimit_ = 0;  // the limit last sent on socket_
  std::optional<uint64_t> oomKills_;  // the cgroup's OOM-kill count when the process started
};

}  // namespace portico::platform
