#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "platform/webview/WebView.h"

namespace portico::platform {

// What a web view does when its page's process ends, the same for every implementation: load the
// page again, unless the page's process has ended kMaxEnds times within kEndsWindow (it keeps
// dying: it would be reloaded for ever), when it shows its error instead until the user tries
// again. Also the texts of that error and of the log line of each end. Plain data; main thread
// only, as its web view.
class WebProcessRecovery {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kEndsWindow{60};

  enum class Step {
    Reload,     // load the page again
    ShowError,  // show the error; load nothing until the user tries again
  };

  // Records an end at `now` (a steady clock's) and says what follows it.
  Step processEnded(TimePoint now);
  // The user asked to try again: the ends so far are forgotten.
  void tryAgain() { ends_.clear(); }

  // How an end is logged: "crashed", "exceeded its memory limit", "was terminated by the
  // application".
  static std::string_view reasonText(WebProcessEnd reason);
  // The log line of one end ("WebView: the page's process crashed; ...") with what follows it.
  static std::string logLine(WebProcessEnd reason, Step step, std::string_view pageURL);
  // The error the user sees, worded as the application's other alerts: a title, a message that
  // says why, and the one button, which loads the page again.
  static constexpr const char* kAlertTitle = "Page Stopped";
  static constexpr const char* kTryAgainTitle = "Try Again";
  static std::string alertMessage(WebProcessEnd reason);

 private:
  std::deque<TimePoint> ends_;  // within the last kEndsWindow, oldest first
};

}  // namespace portico::platform
