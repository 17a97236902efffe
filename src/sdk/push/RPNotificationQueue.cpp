/*
 * Hands notifications to the main loop through one locked deque. A post adds an entry and asks for
 * a slice; the slice pops from the front, delivers, and asks for another while entries remain.
 * Separate counts keep messages and other notifications from using up each other's room.
 */
#include "sdk/push/RPNotificationQueue.h"

#include "platform/notification/NotificationCenter.h"

namespace portico::sdk::push {

RPNotificationQueue::RPNotificationQueue(std::weak_ptr<platform::RunLoop> mainLoop,
                                         std::weak_ptr<platform::NotificationCenter> center)
    : mainLoop_(std::move(mainLoop)), center_(std::move(center)) {}

bool RPNotificationQueue::post(std::string name, base::DictionaryRef userInfo, bool isMessage) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& waiting = isMessage ? messages_ : others_;
  if (waiting >= kCapacity) {
    if (isMessage) full_ = true;
    return false;
  }
  entries_.push_back(Entry{std::move(name), std::move(userInfo), isMessage});
  if (++waiting >= kCapacity && isMessage) full_ = true;
  scheduleLocked();
  return true;
}

void RPNotificationQueue::setRoomCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  roomCallback_ = std::move(callback);
}

size_t RPNotificationQueue::messageCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool RPNotificationQueue::isFull() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return full_;
}

void RPNotificationQueue::scheduleLocked() {
  if (scheduled_) return;
  std::shared_ptr<platform::RunLoop> loop = mainLoop_.lock();
  if (!loop) return;
  scheduled_ = true;
  // The captured shared pointer keeps the queue alive until the slice has run.
  loop->post([self = shared_from_this()] { self->deliverSlice(); });
}

void RPNotificationQueue::deliverSlice() {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kSlice; ++i) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (entries_.empty()) break;
      entry = std::move(entries_.front());
      entries_.pop_front();
      --(entry.isMessage ? messages_ : others_);
      // The flag sets at 64 messages but clears only at 32, so the callback runs at most once per
      // filling.
      if (full_ && messages_ <= kCapacity / 2) {
        full_ = false;
        if (roomCallback_) roomCallback_();
      }
    }
    // Delivered with the lock released, since an observer may call post(), which takes the same
    // non-recursive mutex. With the center gone, the entry is dropped.
    if (std::shared_ptr<platform::NotificationCenter> center = center_.lock()) {
      center->post(entry.name, nullptr, entry.userInfo);
    }
    if (std::chrono::steady_clock::now() - start >= kSliceTime) break;
  }
  // The rest waits for a later turn: what else the loop has to do comes first.
  std::lock_guard<std::mutex> lock(mutex_);
  // Left true until now so that posts made during the slice do not schedule a second one.
  scheduled_ = false;
  if (!entries_.empty()) scheduleLocked();
}

}  // namespace portico::sdk::push
