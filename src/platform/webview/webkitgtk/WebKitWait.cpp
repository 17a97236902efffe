#include "platform/webview/webkitgtk/WebKitWait.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

// The waits for WebKit under way (nested ones included).
int waiting = 0;
// The turns of the main loop so far: iterations of the default main context outside every wait
// for WebKit.
uint64_t turns = 0;

// Counts the turns: a source of the default context whose only part is its "prepare", which GLib
// calls at the start of every iteration of the context, a wait's own included. It never becomes
// ready and never makes the context wake up. Made once, on first use, and kept for the process.
uint64_t currentTurn() {
  static GSourceFuncs counter = {
      [](GSource*, gint* timeout) noexcept -> gboolean {
        *timeout = -1;
        if (waiting == 0) ++turns;
        return FALSE;
      },
      nullptr,
      [](GSource*, GSourceFunc, gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; },
      nullptr,
      nullptr,
      nullptr};
  static GSource* const source = [] {
    GSource* made = g_source_new(&counter, sizeof(GSource));
    g_source_set_name(made, "portico-main-loop-turns");
    g_source_attach(made, g_main_context_default());
    return made;
  }();
  (void)source;
  return turns;
}

}  // namespace

bool waitForWebKit(DelegateCallQueue& calls, const std::function<bool()>& done,
                   const std::function<bool()>& stop, std::chrono::milliseconds limit) {
  if (done()) return true;
  DelegateCallQueue::Hold heldCalls(calls);
  RunLoop::DispatchHold hold(RunLoop::main());
  struct Waiting {
    Waiting() { ++waiting; }
    ~Waiting() { --waiting; }
  } inWait;
  bool expired = false;
  GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(limit.count(), 0)));
  g_source_set_callback(
      wake,
      [](gpointer flag) noexcept -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(wake, g_main_context_default());
  while (!done() && !expired && !(stop && stop())) {
    g_main_context_iteration(g_main_context_default(), TRUE);
  }
  g_source_destroy(wake);
  g_source_unref(wake);
  return done();
}

void PageWaitBudget::enterTurn() {
  const uint64_t now = currentTurn();
  if (now == turn_) return;
  turn_ = now;
  left_ = perTurn_();
  unanswered_ = false;
}

bool PageWaitBudget::answering() {
  enterTurn();
  return !unanswered_ && left_ > std::chrono::steady_clock::duration::zero();
}

bool PageWaitBudget::wait(DelegateCallQueue& calls, const std::function<bool()>& done,
                          const std::function<bool()>& stop) {
  if (!answering()) return done();
  const auto start = std::chrono::steady_clock::now();
  // Whole milliseconds, rounded up: a wait never ends before the time left.
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(left_);
  const bool answered = waitForWebKit(calls, done, stop, limit);
  left_ -= std::chrono::steady_clock::now() - start;
  if (!answered && !(stop && stop())) unanswered_ = true;
  return answered;
}

}  // namespace portico::platform
