/*
 * Mutex-guarded bookkeeping: start times by key, taken out once by end(), and a bounded buffer of
 * events that drain() empties in order.
 */
#include "sdk/stats/TallyTimings.h"

namespace portico::sdk::stats {

TallyTimings::Begin TallyTimings::begin(const std::string& key, platform::MonotonicTime now,
                                        size_t limit) {
  std::lock_guard lock(mutex_);
  everBegun_ = true;
  // Checked before the limit, so a key already timed answers kDuplicate even when the map is full.
  if (starts_.count(key)) return Begin::kDuplicate;
  if (starts_.size() >= limit) return Begin::kFull;
  starts_[key] = now;
  return Begin::kStarted;
}

std::optional<platform::MonotonicTime> TallyTimings::end(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = starts_.find(key);
  if (found == starts_.end()) return std::nullopt;
  platform::MonotonicTime start = found->second;
  // Erasing frees a place under the limit and lets the key be timed again.
  starts_.erase(found);
  return start;
}

bool TallyTimings::everBegun() const {
  std::lock_guard lock(mutex_);
  return everBegun_;
}

bool TallyPendingEvents::add(std::shared_ptr<TallyEvent> event) {
  std::lock_guard lock(mutex_);
  if (events_.size() >= limit_) return false;
  events_.push_back(std::move(event));
  return true;
}

void TallyPendingEvents::drain(const std::function<void(std::shared_ptr<TallyEvent>)>& fn) {
  std::lock_guard lock(mutex_);
  for (auto& event : events_) fn(std::move(event));
  events_.clear();
}

}  // namespace portico::sdk::stats
