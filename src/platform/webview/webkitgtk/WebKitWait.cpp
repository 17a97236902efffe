#include "platform/webview/webkitgtk/WebKitWait.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

bool waitForWebKit(DelegateCallQueue& calls, const std::function<bool()>& done,
                   const std::function<bool()>& stop, std::chrono::milliseconds limit) {
  if (done()) return true;
  DelegateCallQueue::Hold heldCalls(calls);
  RunLoop::DispatchHold hold(RunLoop::main());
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

}  // namespace portico::platform
