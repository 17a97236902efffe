#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Value.h"

namespace portico::platform {

class Sandbox;

// The platform's keychain status codes.
using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// A generic-password item. An item is identified by its service and account.
struct KeychainItem {
  std::string service;
  std::string account;
  std::string label;
  base::Bytes data;
};

// Which items an operation applies to: every given attribute must match; an empty query matches
// every item.
struct KeychainQuery {
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> label;
};

// What an update changes.
struct KeychainChanges {
  std::optional<std::string> label;
  std::optional<base::Bytes> data;
};

// A store of keychain items outside the application's files: the desktop's Secret Service
// (SecretServiceStore). The store owns a thread of its own, its worker: the keychain hands it work
// with post(), and loadAll/store/remove are called only there, where they may block until the
// store answers. The store tells its listener, on the worker, when it may have become usable (it
// appeared, or changed, for instance a keyring was unlocked) and when it is gone. Destroying the
// store first runs the work posted so far (a store that does not answer then is given up: its
// calls fail, so their items stay in the file store).
class SecretStore {
 public:
  struct Listener {
    // The store may be usable now (it appeared, or it changed); it may be called again and again.
    std::function<void()> available;
    // The store is not there: not when first looked for, or gone.
    std::function<void()> vanished;
  };
  virtual ~SecretStore() = default;
  // Starts looking for the store and tells `listener` from then on until the store is destroyed.
  // Called once, before any post().
  virtual void start(Listener listener) = 0;
  // Runs `job` on the worker, after the jobs posted before it. Thread-safe.
  virtual void post(std::function<void()> job) = 0;
  // Every item of the application, in no particular order; none when unavailable. Worker only.
  virtual std::optional<std::vector<KeychainItem>> loadAll() = 0;
  // Creates the item, or replaces the one with the same service and account. False when
  // unavailable (the item may or may not have been stored). Worker only.
  virtual bool store(const KeychainItem& item) = 0;
  // Deletes the item with this service and account, if any. False when unavailable. Worker only.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// Generic-password items, in one of two places.
//
// The file store: one property-list file of the sandbox (Library/Keychain/keychain.plist), mode
// 0600 in a 0700 folder, rewritten atomically under an inter-process lock on every change and read
// afresh by every call, so another instance or process on the same home sees the items at once;
// there item data is protected by the file's permissions only (it is not encrypted). A file that
// does not parse is set aside once as "keychain.plist.damaged-<time>" (logged) and the keychain
// starts empty; a file that cannot be read is never written over (errSecIO, logged once).
//
// The secret store, when one is given and usable: its items are read into memory on the store's
// worker, and from then on every call answers from memory, and every change is written to the
// store behind the caller's back, in order, on the worker, so no call ever waits for the store.
// The file is then the change's write-ahead record: a change is in the file (atomically) before
// the call returns, and leaves the file only once the store has confirmed it, so a crash loses no
// change the caller was told about; a change that cannot be recorded fails with errSecIO and is
// not made. The items found in the file store are moved into the secret store at launch and
// whenever the store comes (back) mid-run (each is written to the store, a deletion recorded in
// the file is made there, and the file is removed only once the store has confirmed every one,
// so a crash loses nothing and the next launch moves what is left); the file's items win over
// the store's, as they were written while the store was away. Should a write fail or the store
// go, the items as they are in memory go to the file store, marked as every item there is (the
// mark is kept in the file, so an item deleted meanwhile does not come back from the store at
// the next launch), and the file serves until the store is usable again.
//
// Until the secret store's items are known (right after launch, while the store has not answered
// yet), the keychain answers from the file store rather than wait: a slow store never stalls the
// caller. What the file holds then is what a run without the store left (usually nothing), and a
// change made meanwhile is kept in the file and moved into the store with the rest, replacing the
// store's item of the same service and account — except an item *added* meanwhile where the store
// has one: the caller added it because it found none (an identifier made once and kept), so the
// store's item stays and is what the keychain answers from then on. Such an item is marked so in
// the file, so the store's item stays also when the application dies before the store answers
// and a later launch moves the file's items. Thread-safe.
class Keychain {
 public:
  explicit Keychain(std::filesystem::path file, std::unique_ptr<SecretStore> secrets = nullptr);
  // Writes what is still on its way to the secret store first (see SecretStore).
  ~Keychain();
  // The keychain of `sandbox` (file store only).
  static std::shared_ptr<Keychain> create(const Sandbox& sandbox);
  // The keychain of `sandbox`, in `secrets` when that is usable.
  static std::shared_ptr<Keychain> create(const Sandbox& sandbox,
                                          std::unique_ptr<SecretStore> secrets);

  // The file store's path.
  const std::filesystem::path& path() const { return file_; }
  // True while the items live in the secret store (false until its items are known).
  bool usesSecretStore() const;
  // Waits until the work handed to the secret store so far has been done (the items read, the
  // changes written or fallen back to the file store), at most `limit`; false when it was not.
  // Blocks: for tests and tools, never on a thread that must keep answering.
  bool settle(std::chrono::milliseconds limit) const;

  // Adds `item`. errSecDuplicateItem when an item with the same service and account exists;
  // errSecIO when the store cannot be written; errSecDecode when it cannot be read.
  OSStatus add(const KeychainItem& item);
  // Changes every matching item. errSecParam when `changes` is empty; errSecItemNotFound when
  // nothing matches.
  OSStatus update(const KeychainQuery& query, const KeychainChanges& changes);
  // The first matching item (every one when `all`), in the order they were added, appended to
  // `out`. errSecItemNotFound when nothing matches.
  OSStatus copyMatching(const KeychainQuery& query, std::vector<KeychainItem>* out,
                        bool all = false) const;
  // Deletes every matching item. errSecItemNotFound when nothing matches.
  OSStatus deleteItem(const KeychainQuery& query);

 private:
  enum class Backend { Unknown, Secrets, File };

  // A removal recorded in the file until the secret store has made it.
  struct Removal {
    std::string service;
    std::string account;
    uint64_t serial = 0;
  };
  // What the file holds: items (each with the serial of the change that put it there while the
  // secret store served, else 0, and whether it was added before the secret store's items were
  // known), removals not yet made in the secret store, and whether the items are every item of
  // the keychain.
  //
  // What a later version of the application keeps in the file beyond that is carried through
  // every write unchanged: the file's keys this version does not know, and the attributes of an
  // item it does not know (kept with the item, by its service and account, while it exists).
  struct Record {
    std::vector<KeychainItem> items;
    std::vector<uint64_t> serials;  // one per item
    std::vector<bool> provisional;  // one per item
    std::vector<Removal> removals;
    bool complete = false;
    base::DictionaryRef otherKeys;  // null when none
    std::map<std::pair<std::string, std::string>, base::DictionaryRef> otherAttributes;
    bool operator==(const Record&) const;
  };

  // Reads the file (none reads as empty; a file that does not parse is set aside). The first
  // load also removes the temporary files of writes a crash cut short: under the file's lock no
  // write of it is under way. Locked.
  OSStatus load(Record& record) const;
  // Replaces the file with `record`, or removes it when the record holds nothing. Locked.
  OSStatus store(const Record& record) const;
  // Worker: the secret store confirmed the change of `serial`; it leaves the file.
  void confirm(unsigned epoch, uint64_t serial);
  // Reads the items, lets `change` edit them (an error status leaves everything as it was), and
  // writes back what changed: to the file, or to memory and then behind to the secret store.
  OSStatus modify(const std::function<OSStatus(std::vector<KeychainItem>&)>& change);
  // Hands `job` to the secret store's worker, counted for settle(). Locked.
  void post(std::function<void()> job);
  // Worker: the secret store may be usable; moves the file's items into it and serves from it.
  void adopt();
  // Worker: the secret store is gone (any period) or failed a write of period `epoch`; keeps the
  // items in the file store.
  void lose(std::optional<unsigned> epoch);
  // The secret store is lost: keeps `cache_` in the file store from now on. Locked.
  OSStatus fallBack();

  const std::filesystem::path file_;
  std::unique_ptr<SecretStore> secrets_;
  // The same store, for its worker's jobs: they run while secrets_ is being reset.
  SecretStore* const store_;
  mutable std::mutex mutex_;  // guards the members below; never held across a secret-store call
  mutable std::condition_variable settled_;
  Backend backend_ = Backend::Unknown;
  // Counts the times the items went to or left the secret store: a write queued in one period is
  // dropped in a later one (the items it carried are in the file store or the new cache then).
  unsigned epoch_ = 0;
  // The items while they live in the secret store, changes included as they are made.
  std::vector<KeychainItem> cache_;
  // The serial of the last change recorded in the file while the secret store served.
  uint64_t serial_ = 0;
  mutable unsigned outstanding_ = 0;  // jobs posted and not yet done
  // Whether load() removed what writes cut short by a crash left beside the file.
  mutable bool swept_ = false;
};

}  // namespace portico::platform
