#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>

#include "platform/webview/WebView.h"

namespace portico::platform {

// The hard memory limit of the web processes, kept by a watchdog in each of them. WebKit's own
// limit (the memory-pressure settings every web context is made with) is checked on the web
// process's main thread every few seconds: a page that allocates fast gets well past it between
// two checks, and one that allocates in a script that never yields is never checked at all. So
// the page extension, which every web process loads, runs a watchdog thread that measures the
// process every 100 ms and ends it past its limit (extension/MemoryWatchdog.h); WebKit reports
// that end as a crash, and this class, one per view, tells the view it was the memory.
//
// Main thread only.
class WebProcessMemoryWatch {
 public:
  // Makes every web process `context` starts from now on load the page extension, with the memory
  // limit `limitBytes` (0: none) and the allow-list data of the context's restricted pages
  // (WebViewAllowList::extensionData). Once per context, as it is made.
  static void setUpContext(WebKitWebContext* context, uint64_t limitBytes);

  // Listens for the watchdog's socket of each web process that shows `view`'s page; `view`
  // outlives this object.
  explicit WebProcessMemoryWatch(WebKitWebView* view);
  ~WebProcessMemoryWatch();
  WebProcessMemoryWatch(const WebProcessMemoryWatch&) = delete;
  WebProcessMemoryWatch& operator=(const WebProcessMemoryWatch&) = delete;

  // What to report for the end of the view's page process that WebKit reports as `reported`:
  // ExceededMemoryLimit when the process's watchdog ended it (with a log line giving the memory it
  // measured and the limit), else `reported`. Call it once per end: the ended process's socket is
  // let go.
  WebProcessEnd endOfProcess(WebProcessEnd reported);

 private:
  static gboolean onUserMessageReceived(WebKitWebView* view, WebKitUserMessage* message,
                                        gpointer data) noexcept;

  WebKitWebView* view_;  // not owned
  int socket_ = -1;      // the watchdog's socket of the view's current web process; owned
};

}  // namespace portico::platform
