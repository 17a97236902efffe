#include "platform/webview/WebProcessRecovery.h"

namespace portico::platform {

WebProcessRecovery::Step WebProcessRecovery::processEnded(TimePoint now) {
  while (!ends_.empty() && now - ends_.front() >= kEndsWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() >= kMaxEnds ? Step::ShowError : Step::Reload;
}

std::string_view WebProcessRecovery::reasonText(WebProcessEnd reason) {
  switch (reason) {
    case WebProcessEnd::Crashed:
      return "crashed";
    case WebProcessEnd::ExceededMemoryLimit:
      return "exceeded its memory limit";
    case WebProcessEnd::TerminatedByAPI:
      return "was terminated by the application";
  }
  return "ended";
}

std::string WebProcessRecovery::logLine(WebProcessEnd reason, Step step, std::string_view pageURL) {
  std::string line = "WebView: the page's process ";
  line += reasonText(reason);
  line += step == Step::Reload ? "; loading the page again: "
                               : "; it ended too often, the page is not loaded again: ";
  line += pageURL.empty() ? std::string_view("(no page)") : pageURL;
  return line;
}

std::string WebProcessRecovery::alertMessage(WebProcessEnd reason) {
  switch (reason) {
    case WebProcessEnd::ExceededMemoryLimit:
      return "This page used too much memory and was closed several times.";
    case WebProcessEnd::Crashed:
      return "This page crashed several times and was closed.";
    case WebProcessEnd::TerminatedByAPI:
      break;
  }
  return "This page was closed several times.";
}

}  // namespace portico::platform
