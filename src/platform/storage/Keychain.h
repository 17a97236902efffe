#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// (SecretServiceStore). Every call blocks its caller until the store answered; a store that cannot
// be reached, is locked or does not answer in time reports itself unavailable.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Every item of the application, in no particular order; none when unavailable.
  virtual std::optional<std::vector<KeychainItem>> loadAll() = 0;
  // Creates the item, or replaces the one with the same service and account. False when
  // unavailable (the item may or may not have been stored).
  virtual bool store(const KeychainItem& item) = 0;
  // Deletes the item with this service and account, if any. False when unavailable.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// Generic-password items. With a SecretStore that is available when the keychain is first used,
// the items live there: items found in the file store then are moved into it (each is written to
// the store, and the file is removed only once the store has confirmed every write, so a crash
// loses nothing and the next launch moves what is left), every call reads the store afresh, and
// changes are written to it item by item. Should the store become unavailable later, the items as
// last known are written to the file store and the keychain keeps them there for the rest of the
// run (the next launch moves them back). Without a store, or when it is unavailable at first use,
// the items live in the file store as before: one property-list file of the sandbox
// (Library/Keychain/keychain.plist), mode 0600 in a 0700 folder, rewritten atomically under an
// inter-process lock on every change and read afresh by every call, so another instance or process
// on the same home sees the items at once; there item data is protected by the file's permissions
// only (it is not encrypted). Thread-safe.
class Keychain {
 public:
  explicit Keychain(std::filesystem::path file, std::unique_ptr<SecretStore> secrets = nullptr);
  ~Keychain();
  // The keychain of `sandbox` (file store only).
  static std::shared_ptr<Keychain> create(const Sandbox& sandbox);
  // The keychain of `sandbox`, in `secrets` when that is available.
  static std::shared_ptr<Keychain> create(const Sandbox& sandbox,
                                          std::unique_ptr<SecretStore> secrets);

  // The file store's path.
  const std::filesystem::path& path() const { return file_; }
  // True while the items live in the secret store; looks the store up when it has not been yet.
  bool usesSecretStore() const;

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

  OSStatus load(std::vector<KeychainItem>& items) const;
  OSStatus store(const std::vector<KeychainItem>& items) const;
  // The items as they are now, from whichever store holds them. Locked.
  OSStatus read(std::vector<KeychainItem>& items) const;
  // Reads the items, lets `change` edit them (an error status leaves everything as it was), and
  // writes back what changed. Locked.
  OSStatus modify(const std::function<OSStatus(std::vector<KeychainItem>&)>& change);
  // Chooses the store on first use, moving the file's items into the secret store. Locked.
  void choose() const;
  // The secret store was lost: keeps `items` in the file store from now on. Locked.
  OSStatus fallBack(const std::vector<KeychainItem>& items) const;

  const std::filesystem::path file_;
  const std::unique_ptr<SecretStore> secrets_;
  mutable std::mutex mutex_;  // serialises this process's calls and guards the members below
  mutable Backend backend_ = Backend::Unknown;
  // The items as last read from or written to the secret store.
  mutable std::vector<KeychainItem> known_;
};

}  // namespace portico::platform
