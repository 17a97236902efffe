#pragma once

#include <cstdint>
#include <filesystem>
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

// Generic-password items kept in one property-list file of the sandbox
// (Library/Keychain/keychain.plist), mode 0600 in a 0700 folder, rewritten atomically under an
// inter-process lock on every change and read afresh by every call, so another instance or process
// on the same home sees the items at once. Item data is protected by the file's permissions only
// (it is not encrypted). Thread-safe.
class Keychain {
 public:
  explicit Keychain(std::filesystem::path file);
  // The keychain of `sandbox`.
  static std::shared_ptr<Keychain> create(const Sandbox& sandbox);

  const std::filesystem::path& path() const { return file_; }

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
  OSStatus load(std::vector<KeychainItem>& items) const;
  OSStatus store(const std::vector<KeychainItem>& items);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;  // serialises this process's calls; the file lock the processes'
};

}  // namespace portico::platform
