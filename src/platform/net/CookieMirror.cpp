#include "platform/net/CookieMirror.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "base/Text.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform::net {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;

struct KeyHash {
  size_t operator()(const Key& key) const {
    const auto& [domain, path, name] = key;
    const std::hash<std::string> hash;
    return hash(domain) ^ (hash(path) * 31) ^ (hash(name) * 131);
  }
};

Key keyOf(const HTTPCookie& cookie) {
  return {base::text::toLower(cookie.domain), cookie.path, cookie.name};
}

// Equal as a store keeps cookies: expiry in whole seconds.
bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
  auto seconds = [](const HTTPCookie& c) {
    return c.expiresDate ? std::optional<double>(std::floor(c.expiresDate->secondsSince1970))
                         : std::nullopt;
  };
  return a.name == b.name && a.value == b.value && a.domain == b.domain && a.path == b.path &&
         a.isSecure == b.isSecure && a.isHTTPOnly == b.isHTTPOnly && seconds(a) == seconds(b);
}

}  // namespace

std::shared_ptr<CookieMirror> CookieMirror::create(std::shared_ptr<CookieStorage> storage,
                                                   std::shared_ptr<RunLoop> loop,
                                                   std::unique_ptr<MirroredCookieStore> store) {
  std::shared_ptr<CookieMirror> mirror(
      new CookieMirror(std::move(storage), std::move(loop), std::move(store)));
  mirror->start();
  return mirror;
}

CookieMirror::CookieMirror(std::shared_ptr<CookieStorage> storage, std::shared_ptr<RunLoop> loop,
                           std::unique_ptr<MirroredCookieStore> store)
    : storage_(std::move(storage)), loop_(std::move(loop)), store_(std::move(store)) {}

CookieMirror::~CookieMirror() {
  // Ends the storage's calls first: they may come from other threads until then.
  observation_.reset();
  // Loads waiting for the store go on with what the storage holds.
  std::vector<std::pair<uint64_t, std::function<void()>>> waiting = std::move(waiting_);
  for (auto& [changes, done] : waiting) done();
}

void CookieMirror::start() {
  PORTICO_ASSERT_ON_LOOP(loop_);
  std::weak_ptr<CookieMirror> weak = weak_from_this();
  // The storage may change on any thread (the HTTP engine's network thread); its news is handled
  // on the main loop, in the order it came.
  CookieStorageObserver observer;
  observer.cookiesChanged = [weak, loop = loop_](const std::vector<CookieChange>& changes) {
    loop->post([weak, changes] {
      if (auto mirror = weak.lock()) mirror->storageChanged(changes);
    });
  };
  observer.acceptPolicyChanged = [weak, loop = loop_](HTTPCookieAcceptPolicy policy) {
    loop->post([weak, policy] {
      if (auto mirror = weak.lock()) mirror->store_->setAcceptPolicy(policy);
    });
  };
  // Asked on the thread of a load. Only a storage behind the store costs the main loop a turn;
  // the load waits for the answer on its own loop, never blocking its thread.
  observer.bringChanges = [weak, loop = loop_, behind = behind_](std::function<void()> done) {
    if (!behind->load()) return false;
    loop->post([weak, done = std::move(done)]() mutable {
      if (auto mirror = weak.lock()) {
        mirror->bringChanges(std::move(done));
      } else {
        done();
      }
    });
    return true;
  };
  observation_ = storage_->addObserver(std::move(observer));
  store_->setChangeHandler([weak] {
    if (auto mirror = weak.lock()) mirror->storeChanged();
  });
  store_->setAcceptPolicy(storage_->cookieAcceptPolicy());
  // Cookies the process received before the store was made (a launch's first requests) are the
  // newest: they replace what the store kept from earlier runs.
  for (const HTTPCookie& cookie : storage_->cookies()) store_->addCookie(cookie);
  fetch();
}

void CookieMirror::storeMayHaveChanged() {
  PORTICO_ASSERT_ON_LOOP(loop_);
  ++noticed_;
  behind_->store(true);
}

void CookieMirror::storeChanged() {
  ++noticed_;
  behind_->store(true);
  if (fetching_) {
    fetchAgain_ = true;
    return;
  }
  fetch();
}

void CookieMirror::bringChanges(std::function<void()> done) {
  PORTICO_ASSERT_ON_LOOP(loop_);
  // The storage may have caught up since the load asked.
  if (!behind_->load()) {
    done();
    return;
  }
  waiting_.emplace_back(noticed_, std::move(done));
  // A fetch asked for before the last change noticed does not bring it: one more follows. None
  // runs after a failed fetch or a change noticed but not reported.
  if (!fetching_) {
    fetch();
  } else if (askedAt_ < noticed_) {
    fetchAgain_ = true;
  }
}

void CookieMirror::fetch() {
  fetching_ = true;
  fetchAgain_ = false;
  askedAt_ = noticed_;
  std::weak_ptr<CookieMirror> weak = weak_from_this();
  store_->fetchAllCookies([weak](std::optional<std::vector<HTTPCookie>> cookies) {
    if (auto mirror = weak.lock()) mirror->fetched(std::move(cookies));
  });
}

void CookieMirror::fetched(std::optional<std::vector<HTTPCookie>> cookies) {
  PORTICO_ASSERT_ON_LOOP(loop_);
  fetching_ = false;
  // A failed fetch changes nothing; the store's next change, or the next load that asks, fetches
  // again.
  if (cookies) {
    std::vector<CookieChange> changes = changesBetween(snapshot_, *cookies);
    snapshot_ = std::move(*cookies);
    loaded_ = true;
    applied_ = askedAt_;
    storage_->applyChanges(changes, observation_.get());
  }
  behind_->store(!cookies || applied_ < noticed_);
  // The loads whose changes have come go on; after a failed fetch every waiting load goes on with
  // what the storage holds.
  std::vector<std::function<void()>> ready;
  std::erase_if(waiting_, [&](auto& waiting) {
    if (cookies && waiting.first > applied_) return false;
    ready.push_back(std::move(waiting.second));
    return true;
  });
  if (fetchAgain_) fetch();
  for (std::function<void()>& done : ready) done();
}

void CookieMirror::storageChanged(const std::vector<CookieChange>& changes) {
  for (const CookieChange& change : changes) {
    if (change.removed) {
      store_->deleteCookie(change.cookie);
    } else {
      store_->addCookie(change.cookie);
    }
  }
}

std::vector<CookieChange> CookieMirror::changesBetween(const std::vector<HTTPCookie>& before,
                                                       const std::vector<HTTPCookie>& after) {
  std::unordered_map<Key, const HTTPCookie*, KeyHash> previous;
  for (const HTTPCookie& cookie : before) previous[keyOf(cookie)] = &cookie;
  std::vector<CookieChange> changes;
  for (const HTTPCookie& cookie : after) {
    auto found = previous.find(keyOf(cookie));
    if (found == previous.end()) {
      changes.push_back({cookie, false});
      continue;
    }
    if (!sameCookie(*found->second, cookie)) changes.push_back({cookie, false});
    // Marks it as still there.
    found->second = nullptr;
  }
  for (const HTTPCookie& cookie : before) {
    auto found = previous.find(keyOf(cookie));
    if (found != previous.end() && found->second != nullptr) {
      changes.push_back({cookie, true});
      found->second = nullptr;
    }
  }
  return changes;
}

}  // namespace portico::platform::net
