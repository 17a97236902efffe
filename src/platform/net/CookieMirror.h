#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/net/CookieStorage.h"

namespace portico::platform {
class RunLoop;
}

namespace portico::platform::net {

// A cookie store outside the process's CookieStorage that a CookieMirror keeps in step with it
// (the web view's, which keeps its persistent cookies on disk). Main thread only.
class MirroredCookieStore {
 public:
  virtual ~MirroredCookieStore() = default;

  // Stores `cookie`, replacing the one with its domain, path and name.
  virtual void addCookie(const HTTPCookie& cookie) = 0;
  // Deletes the cookie with the domain, path and name of `cookie`, if any.
  virtual void deleteCookie(const HTTPCookie& cookie) = 0;
  virtual void setAcceptPolicy(HTTPCookieAcceptPolicy policy) = 0;
  // Fetches every cookie the store holds. `done` is called once, later, on the main thread, with
  // what the store held after every add and delete asked for before this call, or empty when the
  // fetch failed; answers come in the order they were asked for. `done` is never called once the
  // store is destroyed.
  using FetchDone = std::function<void(std::optional<std::vector<HTTPCookie>>)>;
  virtual void fetchAllCookies(FetchDone done) = 0;
  // `changed` is called, on the main thread and never from inside a call to the store, whenever the
  // store's cookies change, whoever changed them (the pages, or this mirror's own adds and
  // deletes).
  virtual void setChangeHandler(std::function<void()> changed) = 0;
};

// Keeps a MirroredCookieStore and a CookieStorage in step, both ways: every change the storage
// reports (the HTTP engine's and the URL loader's responses, deletions) is made in the store, and
// every change of the store (a page's response or script) is made in the storage. On start the
// store takes the storage's accept policy and cookies, and the storage the store's cookies (those
// it kept on disk from earlier runs).
//
// The store reports only that something changed: the mirror then fetches all of its cookies and
// compares them with the previous fetch, so that only what changed in the store since then reaches
// the storage. A fetch that answers with the store as it was before one of the mirror's own
// changes therefore undoes nothing; the fetch after the change brings it back unaltered. At most
// one fetch runs at a time; changes meanwhile ask for one more. Changes the mirror makes in the
// storage are not sent back to the store. Expiry dates are compared in whole seconds, the
// precision stores keep.
//
// The storage may be behind the store from the start, from each report of a change and from each
// sign of one the store has not reported yet (storeMayHaveChanged()), until a fetch asked for
// after it has been applied (and after a failed fetch, until one succeeds). A load that then asks
// the storage for the changes on their way (CookieStorage::bringChanges) goes on once that fetch
// has been applied (a fetch is asked for when none would bring them), or once the mirror is
// gone. Otherwise the storage holds all the store has, and the load goes on at once: no turn of
// the main loop, no fetch.
//
// Main thread only (the storage's observer posts to the main loop). Destroying the mirror stops
// both directions; nothing is called after that.
class CookieMirror : public std::enable_shared_from_this<CookieMirror> {
 public:
  // Starts mirroring `store` and `storage`; posts to `loop` (the main loop).
  static std::shared_ptr<CookieMirror> create(std::shared_ptr<CookieStorage> storage,
                                              std::shared_ptr<RunLoop> loop,
                                              std::unique_ptr<MirroredCookieStore> store);
  ~CookieMirror();
  CookieMirror(const CookieMirror&) = delete;
  CookieMirror& operator=(const CookieMirror&) = delete;

  // True once the store's cookies have been fetched the first time (and given to the storage).
  bool hasLoaded() const { return loaded_; }
  // True while the storage may be behind the store (see above).
  bool isBehind() const { return behind_->load(); }
  // The store may hold changes it has not reported yet (the web view's pages received a
  // response, which may have set cookies, and the store reports them later, or not before the
  // page has called a plug-in): the storage counts as behind it, and the next load that asks
  // fetches. Fetches nothing by itself.
  void storeMayHaveChanged();

  // The changes that make `before` into `after` (lists of cookies as a store holds them, keyed by
  // domain without regard to case, path and name): a stored change for each cookie that is new or
  // differs, a removal for each that is gone, in the order of `after` and then of `before`.
  static std::vector<CookieChange> changesBetween(const std::vector<HTTPCookie>& before,
                                                  const std::vector<HTTPCookie>& after);

 private:
  CookieMirror(std::shared_ptr<CookieStorage> storage, std::shared_ptr<RunLoop> loop,
               std::unique_ptr<MirroredCookieStore> store);
  void start();
  void storeChanged();
  void fetch();
  void fetched(std::optional<std::vector<HTTPCookie>> cookies);
  void storageChanged(const std::vector<CookieChange>& changes);
  // Calls `done` once the changes noticed so far have been applied to the storage, fetching when
  // no fetch under way or due brings them.
  void bringChanges(std::function<void()> done);

  std::shared_ptr<CookieStorage> storage_;
  std::shared_ptr<RunLoop> loop_;
  std::unique_ptr<MirroredCookieStore> store_;
  std::unique_ptr<CookieStorage::Observation> observation_;
  // The store's cookies as the last fetch found them.
  std::vector<HTTPCookie> snapshot_;
  bool fetching_ = false;
  bool fetchAgain_ = false;
  bool loaded_ = false;
  // The changes noticed in the store are counted (its reports and the signs of changes it has
  // not reported; its first state, at the start, is the first): each fetch brings those noticed
  // before it was asked for.
  uint64_t noticed_ = 1;
  uint64_t askedAt_ = 0;  // the changes the fetch under way brings
  uint64_t applied_ = 0;  // the changes the storage holds
  // Calls of bringChanges() and the changes each waits for, in the order they came.
  std::vector<std::pair<uint64_t, std::function<void()>>> waiting_;
  // True while the storage may be behind the store: changes noticed and not applied, or a failed
  // fetch.
  // Read on the lookups' threads, which only ask the main loop when it is set.
  std::shared_ptr<std::atomic<bool>> behind_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace portico::platform::net
