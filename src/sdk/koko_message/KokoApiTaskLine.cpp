/*
 * Keeps the slot of the one running task and the queue behind it; the atomic pointer says who
 * runs, while the shared pointers keep tasks alive.
 */
#include "sdk/koko_message/KokoApiTaskLine.h"

#include "sdk/koko_message/KokoApiTask.h"

namespace portico::sdk::koko_message {

bool KokoApiTaskLine::tryStart(const std::shared_ptr<KokoApiTask>& task) {
  const KokoApiTask* expected = nullptr;
  if (!running_.compare_exchange_strong(expected, task.get())) {
    waiting_.push_back(task);
    return false;
  }
  runningRef_ = task;
  return true;
}

std::shared_ptr<KokoApiTask> KokoApiTaskLine::finish(const KokoApiTask* task) {
  if (task == nullptr || running_.load() != task) return nullptr;
  release(task);
  // This may drop the last reference, so the caller must hold its own.
  if (runningRef_.get() == task) runningRef_.reset();
  if (waiting_.empty()) return nullptr;
  std::shared_ptr<KokoApiTask> next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

void KokoApiTaskLine::release(const KokoApiTask* task) {
  const KokoApiTask* expected = task;
  // The swap fails when another task holds the slot, which then stays taken.
  running_.compare_exchange_strong(expected, nullptr);
}

void KokoApiTaskLine::clear() {
  waiting_.clear();
  runningRef_.reset();
}

}  // namespace portico::sdk::koko_message
