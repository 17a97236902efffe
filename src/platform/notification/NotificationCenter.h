#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::platform {

// One posted notification: its name, the object that posted it (identity only; null for none)
// and its user info (may be null).
struct Notification {
  std::string name;
  const void* object = nullptr;
  base::DictionaryRef userInfo;
};

class NotificationCenter;
namespace detail {
struct NotificationRegistry;
}  // namespace detail

// Keeps one observer registered; destroying it (or calling remove()) removes the observer. May
// outlive the center. Movable, not copyable. Thread-safe.
class ObserverToken {
 public:
  ObserverToken() = default;
  ~ObserverToken() { remove(); }
  ObserverToken(ObserverToken&& other) noexcept;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;

  // Removes the observer now; it is not called again, even by a delivery in progress.
  void remove();
  // True while the token holds a registration.
  bool isActive() const { return id_ != 0; }

 private:
  friend class NotificationCenter;
  ObserverToken(std::weak_ptr<detail::NotificationRegistry> registry, uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  std::weak_ptr<detail::NotificationRegistry> registry_;
  uint64_t id_ = 0;
};

// Delivers notifications by name to the observers registered for them, synchronously on the
// posting thread, in the order the observers were added. An observer may filter by the posting
// object's identity. Observers may be added or removed from inside a delivery: one removed stops
// receiving at once; one added starts with the next post. Thread rule: thread-safe; observers run
// on the thread that posts.
class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls `fn` for every notification named `name` (every name when empty) posted by `object`
  // (by any object when null). The observer stays until the token is destroyed or removed.
  [[nodiscard]] ObserverToken addObserver(std::string_view name, const void* object, Callback fn);

  // Registers `fn` on behalf of `observer` (an identity, typically `this`), for objects that
  // remove all their registrations at once with removeObserver(observer).
  void addObserver(const void* observer, std::string_view name, const void* object, Callback fn);
  // Removes every registration made on behalf of `observer`.
  void removeObserver(const void* observer);
  // Removes the registrations of `observer` for `name` (any when empty) and `object` (any when
  // null).
  void removeObserver(const void* observer, std::string_view name, const void* object);

  // Delivers a notification to the matching observers before returning.
  void post(std::string_view name, const void* object = nullptr,
            base::DictionaryRef userInfo = nullptr);
  void post(const Notification& notification);

 private:
  std::shared_ptr<detail::NotificationRegistry> registry_;
};

}  // namespace portico::platform
