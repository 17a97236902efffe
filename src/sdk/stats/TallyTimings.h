#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/Clock.h"

namespace portico::sdk::stats {

class TallyEvent;

// The start times of timed items (pages, or custom events) by key, on the monotonic clock so that
// a duration is the time that passed: one start per key, at most `limit` at once. Thread-safe.
class TallyTimings {
 public:
  enum class Begin {
    kStarted,    // the start time is kept
    kDuplicate,  // the key is already timed; its first start stays
    kFull,       // `limit` items are timed already
  };

  // Keeps `now` as the start of `key` unless the key is timed already or `limit` are.
  Begin begin(const std::string& key, platform::MonotonicTime now, size_t limit);
  // The start of `key`, which stops being timed; empty when it is not timed.
  std::optional<platform::MonotonicTime> end(const std::string& key);
  // True once begin() was called, whatever it answered.
  bool everBegun() const;

 private:
  mutable std::mutex mutex_;  // guards the two below
  std::map<std::string, platform::MonotonicTime> starts_;
  bool everBegun_ = false;
};

// The events committed before the SDK's start, in commit order, at most `limit`; the start hands
// them on oldest first. Thread-safe.
class TallyPendingEvents {
 public:
  explicit TallyPendingEvents(size_t limit) : limit_(limit) {}

  // Keeps `event` at the end; false (and nothing kept) when `limit` events wait already.
  bool add(std::shared_ptr<TallyEvent> event);
  // Hands every kept event to `fn`, oldest first, and empties the buffer. The lock is held
  // throughout, so that an event committed meanwhile cannot overtake them; `fn` must not call
  // back into this buffer.
  void drain(const std::function<void(std::shared_ptr<TallyEvent>)>& fn);

 private:
  const size_t limit_;
  std::mutex mutex_;  // guards events_
  std::vector<std::shared_ptr<TallyEvent>> events_;
};

}  // namespace portico::sdk::stats
