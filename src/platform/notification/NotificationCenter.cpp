/*
 * Registrations live in one mutex-guarded list, and callbacks run from a snapshot of it, so the
 * lock is not held while an observer runs. Token and owner registrations share that list: a token
 * removes its entry by id, an owner removes by pointer. A post collects the matching entries under
 * the lock, then tests each entry's alive flag just before calling it. Tokens hold the registry
 * weakly, so one that outlives the center finds nothing to remove.
 */
#include "platform/notification/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace portico::platform {
namespace detail {

// Apart from `alive`, the fields are set before the entry joins the list and stay unchanged, so
// post() can use `fn` without the lock.
struct NotificationEntry {
  uint64_t id;
  const void* owner;   // null for token registrations
  std::string name;    // empty: every name
  const void* object;  // null: every object
  NotificationCenter::Callback fn;
  // False once the registration is removed: a delivery on another thread may still hold the entry.
  std::atomic<bool> alive{true};

  // An entry with an object filter does not match a notification posted with a null object.
  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
  }
};

struct NotificationRegistry {
  uint64_t add(const void* owner, std::string_view name, const void* object,
               NotificationCenter::Callback fn) {
    auto entry = std::make_shared<NotificationEntry>();
    entry->owner = owner;
    entry->name = std::string(name);
    entry->object = object;
    entry->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex);
    entry->id = nextId++;
    entries.push_back(std::move(entry));
    // `entry` was moved from above, so the id is read back through the list, still under the lock.
    return entries.back()->id;
  }

  // Removes the entries `remove` selects. A delivery already holding one sees it dead and skips
  // it; its callback is destroyed by whoever drops the last reference.
  template <typename Pred>
  void removeIf(Pred remove) {
    // A callback's captures may own an ObserverToken, whose destruction locks this same
    // non-recursive mutex.
    std::vector<std::shared_ptr<NotificationEntry>> removed;
    std::lock_guard<std::mutex> lock(mutex);
    // Stable, so the survivors keep their delivery order: removing 2 from 1, 2, 3 gives 1, 3, 2
    // with `keep` at the 2.
    auto keep = std::stable_partition(entries.begin(), entries.end(),
                                      [&](const auto& e) { return !remove(*e); });
    for (auto it = keep; it != entries.end(); ++it) {
      (*it)->alive = false;
      removed.push_back(std::move(*it));
    }
    entries.erase(keep, entries.end());
    // `removed` is released after the lock (declared before the guard, destroyed after it).
  }

  std::vector<std::shared_ptr<NotificationEntry>> matching(const Notification& n) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<NotificationEntry>> out;
    for (const auto& e : entries) {
      if (e->matches(n)) out.push_back(e);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<NotificationEntry>> entries;  // guarded by mutex, in adding order
  // Starts at 1 because an id of 0 marks a token without a registration.
  uint64_t nextId = 1;                                      // guarded by mutex
};

}  // namespace detail

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    // The registration held so far is removed first; overwriting the id would leave it in the list
    // with no token to remove it.
    remove();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ObserverToken::remove() {
  if (id_ == 0) return;
  uint64_t id = std::exchange(id_, 0);
  if (auto registry = registry_.lock()) {
    registry->removeIf([id](const detail::NotificationEntry& e) { return e.id == id; });
  }
  registry_.reset();
}

NotificationCenter::NotificationCenter()
    : registry_(std::make_shared<detail::NotificationRegistry>()) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::string_view name, const void* object,
                                              Callback fn) {
  return ObserverToken(registry_, registry_->add(nullptr, name, object, std::move(fn)));
}

void NotificationCenter::addObserver(const void* observer, std::string_view name,
                                     const void* object, Callback fn) {
  registry_->add(observer, name, object, std::move(fn));
}

void NotificationCenter::removeObserver(const void* observer) {
  // Token registrations have a null owner, so a null observer would otherwise remove all of them.
  if (!observer) return;
  registry_->removeIf(
      [observer](const detail::NotificationEntry& e) { return e.owner == observer; });
}

void NotificationCenter::removeObserver(const void* observer, std::string_view name,
                                        const void* object) {
  if (!observer) return;
  registry_->removeIf([&](const detail::NotificationEntry& e) {
    // Wildcards count in the request only: asking for "a" leaves this observer's every-name
    // registration in place.
    return e.owner == observer && (name.empty() || e.name == name) &&
           (object == nullptr || e.object == object);
  });
}

void NotificationCenter::post(std::string_view name, const void* object,
                              base::DictionaryRef userInfo) {
  post(Notification{std::string(name), object, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
  for (const auto& entry : registry_->matching(notification)) {
    if (entry->alive) entry->fn(notification);
  }
}

}  // namespace portico::platform
