/*
 * Writes the log line for a refused message, comparing page numbers to skip repeats.
 */
#include "platform/webview/UnvouchedPosts.h"

#include <string>

#include "base/Log.h"

namespace portico::platform {

void UnvouchedPosts::refused(std::string_view name, uint64_t page, std::string_view origin) {
  // An empty `loggedFor_` equals no number, so a first refusal for page 0 is logged too; pages 5,
  // 5, 6 give two lines.
  if (loggedFor_ == page) return;
  loggedFor_ = page;
  base::log("WebView: refused a message to the handler " + base::logField(name) +
            " from a window of the page " +
            (origin.empty() ? std::string("shown") : base::logField(origin)) +
            ": no document the page extension vouched for posted it");
}

}  // namespace portico::platform
