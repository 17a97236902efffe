#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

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

// What one page may hold the main loop for. Rule: within one turn of the main loop (from one
// iteration of GLib's default main context outside every wait for WebKit to the next), the waits
// for the page's answers take at most perTurn() in all, however many the turn holds (a drain of
// the bridge, the load decisions of many frames held behind a wait); and once one of them has
// gone unanswered, the page is taken as not answering for the rest of the turn: it is not asked
// again until the next one. One per web view. Main thread only.
class PageWaitBudget {
 public:
  // `perTurn` is read at the first wait of each turn.
  explicit PageWaitBudget(std::function<std::chrono::milliseconds()> perTurn)
      : perTurn_(std::move(perTurn)) {}
  PageWaitBudget(const PageWaitBudget&) = delete;
  PageWaitBudget& operator=(const PageWaitBudget&) = delete;

  // Whether the page may still be asked in this turn: it has answered every wait of the turn so
  // far, and time is left.
  bool answering();
  // Waits as waitForWebKit() does, for at most what is left of the turn's time; false at once when
  // the page is not answering in this turn. A wait that ends without done() (its time ran out)
  // leaves the page not answering for the rest of the turn; one that `stop()` ended does not.
  bool wait(DelegateCallQueue& calls, const std::function<bool()>& done,
            const std::function<bool()>& stop);

 private:
  // Starts the turn's accounts afresh when a new turn has begun since the last wait.
  void enterTurn();

  std::function<std::chrono::milliseconds()> perTurn_;
  std::optional<uint64_t> turn_;  // the turn of the accounts below; none before the first wait
  std::chrono::steady_clock::duration left_{};
  bool unanswered_ = false;
};

}  // namespace portico::platform
