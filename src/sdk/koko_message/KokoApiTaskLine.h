#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>

namespace portico::sdk::koko_message {

class KokoApiTask;

// The SDK's tasks run one at a time: a task that finds another running waits in line and starts,
// first in first out, when the one before it finishes. The line keeps the running task and the
// waiting ones alive. Main thread only, except release() and running(), which a task's destructor
// may call from wherever its last reference goes.
class KokoApiTaskLine {
 public:
  KokoApiTaskLine() = default;
  KokoApiTaskLine(const KokoApiTaskLine&) = delete;
  KokoApiTaskLine& operator=(const KokoApiTaskLine&) = delete;

  // Makes `task` the running one and returns true when none runs; otherwise puts it at the end of
  // the line and returns false.
  bool tryStart(const std::shared_ptr<KokoApiTask>& task);
  // Ends the run of `task` when it is the running one and returns the task first in line (out of
  // the line now), to be started by the caller; null when the line is empty or `task` does not
  // run.
  std::shared_ptr<KokoApiTask> finish(const KokoApiTask* task);
  // Frees the slot when `task` holds it, without touching the line (a task going away unfinished).
  void release(const KokoApiTask* task);
  // The running task; null when none runs.
  const KokoApiTask* running() const { return running_.load(); }
  // The number of tasks waiting in line.
  size_t waitingCount() const { return waiting_.size(); }
  // Drops the waiting tasks, then the running one's reference.
  void clear();

 private:
  std::atomic<const KokoApiTask*> running_{nullptr};
  std::shared_ptr<KokoApiTask> runningRef_;  // keeps the running task alive
  std::deque<std::shared_ptr<KokoApiTask>> waiting_;
};

}  // namespace portico::sdk::koko_message
