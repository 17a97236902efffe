#pragma once

#include <functional>
#include <vector>

namespace portico::platform {

// SIGTERM and SIGINT, which end the run as closing the window does. Signals are the process's:
// the launch asks for them before any shell exists (catchAtLaunch), and a signal then is only
// noted (arrivedAtLaunch); once a shell shows its window, an object of this class watches them on
// the main loop and closes the window for each, a signal noted during the launch included. Main
// thread only.
class TerminationSignals {
 public:
  // Catches SIGTERM and SIGINT from now on (unblocking them), on watches of a context of their
  // own, so that asking for them runs nothing else. Safe to call again.
  static void catchAtLaunch();
  // True once a signal arrived since catchAtLaunch() (while no object of this class watches).
  static bool arrivedAtLaunch();

  // Watches the signals on the main loop from now on: `onSignal` is called from the main loop for
  // each, and once on the first loop turn for a signal noted during the launch, whose own
  // watches go.
  explicit TerminationSignals(std::function<void()> onSignal);
  // Stops watching: `onSignal` is not called after this.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  static int onTerminationSignal(void* data) noexcept;
  static int onNotedSignal(void* data) noexcept;

  std::function<void()> onSignal_;
  std::vector<unsigned> sources_;  // SIGTERM and SIGINT
  unsigned noted_ = 0;             // closes for a signal noted during the launch
};

}  // namespace portico::platform
