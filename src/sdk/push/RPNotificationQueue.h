#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Value.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
class NotificationCenter;
}

namespace portico::sdk::push {

// Carries the session's notifications from the push worker to the main loop, in the order given.
// At most kCapacity messages and kCapacity other notifications wait; past that a post is refused,
// whoever makes it, so what waits for the main loop is bounded even for a caller that does not
// stop. The worker stops taking messages from the server once the messages fill the queue, and
// hears through the room callback when half of it is free again; the session's other
// notifications are few (a handful per connection), so in normal use nothing is refused. The main
// loop takes a slice per turn, at most kSlice notifications and about kSliceTime of its
// observers' time, then gives the loop back to its other work. Thread-safe; made on the worker,
// shared with the main loop's deliveries.
class RPNotificationQueue : public std::enable_shared_from_this<RPNotificationQueue> {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr size_t kSlice = 8;
  static constexpr platform::Duration kSliceTime = std::chrono::milliseconds(4);

  RPNotificationQueue(std::weak_ptr<platform::RunLoop> mainLoop,
                      std::weak_ptr<platform::NotificationCenter> center);
  RPNotificationQueue(const RPNotificationQueue&) = delete;
  RPNotificationQueue& operator=(const RPNotificationQueue&) = delete;

  // Queues a notification for the main loop: true when queued, false when kCapacity of its kind
  // (messages, or the other notifications) wait already and it was refused. A message that fills
  // the queue, or one refused, makes it full (isFull()): the room callback follows once there is
  // room again.
  bool post(std::string name, base::DictionaryRef userInfo, bool isMessage);
  // Called, on the main loop and while the queue's lock is held, when a full queue has room again:
  // it may only post elsewhere. Set and cleared by the worker; once cleared it is never called.
  void setRoomCallback(std::function<void()> callback);

  // Messages waiting now.
  size_t messageCount() const;
  // Whether the queue filled up and has not had room again since.
  bool isFull() const;

 private:
  struct Entry {
    std::string name;
    base::DictionaryRef userInfo;
    bool isMessage;
  };

  // Main loop: delivers one slice and schedules the next when more waits.
  void deliverSlice();
  // Lock held: asks the main loop for a slice.
  void scheduleLocked();

  std::weak_ptr<platform::RunLoop> mainLoop_;
  std::weak_ptr<platform::NotificationCenter> center_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;           // guarded by mutex_
  size_t messages_ = 0;                 // guarded by mutex_
  size_t others_ = 0;                   // guarded by mutex_: notifications without a message
  bool full_ = false;                   // guarded by mutex_
  bool scheduled_ = false;              // guarded by mutex_
  std::function<void()> roomCallback_;  // guarded by mutex_
};

}  // namespace portico::sdk::push
