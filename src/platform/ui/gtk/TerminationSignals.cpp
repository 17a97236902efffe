#include "platform/ui/gtk/TerminationSignals.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

namespace portico::platform {
namespace {

// The launch's watches of SIGTERM and SIGINT, on a context of their own so that asking for them
// runs nothing else; they are dropped once a shown shell watches the signals on the main loop.
struct LaunchSignals {
  GMainContext* context = nullptr;
  std::vector<GSource*> sources;
  bool arrived = false;

  static gboolean onSignal(gpointer data) noexcept {
    static_cast<LaunchSignals*>(data)->arrived = true;
    return G_SOURCE_CONTINUE;
  }
  // Notes a signal that arrived so far.
  bool poll() {
    if (context != nullptr) {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    return arrived;
  }
  void drop() {
    for (GSource* source : sources) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    sources.clear();
    if (context != nullptr) g_main_context_unref(context);
    context = nullptr;
  }
};

// Signals are the process's, and the launch asks for them through class methods before any shell
// exists, so the watches are the process's too.
LaunchSignals& launchSignals() {
  static LaunchSignals signals;
  return signals;
}

}  // namespace

void TerminationSignals::catchAtLaunch() {
  LaunchSignals& launch = launchSignals();
  if (launch.context != nullptr) return;
  launch.context = g_main_context_new();
  for (int signal : {SIGTERM, SIGINT}) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, &LaunchSignals::onSignal, &launch, nullptr);
    g_source_attach(source, launch.context);
    launch.sources.push_back(source);
  }
  // A mask inherited from the starting process would hold them back for good.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool TerminationSignals::arrivedAtLaunch() { return launchSignals().poll(); }

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  for (int signal : {SIGTERM, SIGINT}) {
    sources_.push_back(g_unix_signal_add(signal, &TerminationSignals::onTerminationSignal, this));
  }
  // The launch's own watches go now that these are in place; a signal they noted closes the
  // window on the first loop turn.
  if (launchSignals().poll()) noted_ = g_idle_add(&TerminationSignals::onNotedSignal, this);
  launchSignals().drop();
}

TerminationSignals::~TerminationSignals() {
  for (guint source : sources_) g_source_remove(source);
  if (noted_ != 0) g_source_remove(noted_);
}

gboolean TerminationSignals::onTerminationSignal(gpointer data) noexcept {
  static_cast<TerminationSignals*>(data)->onSignal_();
  return G_SOURCE_CONTINUE;
}

gboolean TerminationSignals::onNotedSignal(gpointer data) noexcept {
  auto* signals = static_cast<TerminationSignals*>(data);
  signals->noted_ = 0;
  signals->onSignal_();
  return G_SOURCE_REMOVE;
}

}  // namespace portico::platform
