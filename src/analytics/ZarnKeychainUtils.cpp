/*
 * Reads, stores and deletes a password kept in the keychain under an account and a service.
 * Storing begins with a read, and that read's error decides whether the item is added, updated,
 * left alone, or deleted and added again. Internal calls report into local error objects, so these
 * decisions work the same when the caller passes no error slot.
 */
#include "analytics/ZarnKeychainUtils.h"

#include <vector>

#include "base/Text.h"
#include "platform/storage/Keychain.h"

namespace portico::analytics {
namespace {

void setError(base::Error* error, int64_t code) {
  if (error) *error = base::Error(kZarnKeychainUtilsErrorDomain, code);
}

void clearError(base::Error* error) {
  if (error) *error = base::Error();
}

// Reads and deletes match on account and service alone; the label stays unset here and only the
// update fills it in.
platform::KeychainQuery queryFor(const std::string& username, const std::string& service) {
  platform::KeychainQuery query;
  query.account = username;
  query.service = service;
  return query;
}

}  // namespace

// An empty result has two meanings, told apart only by the error: code 0 for no such item,
// anything else for a failure.
std::optional<std::string> ZarnKeychainUtils::getPasswordForUsername(
    platform::Keychain& keychain, const std::optional<std::string>& username,
    const std::optional<std::string>& serviceName, base::Error* error) {
  if (!username || !serviceName) {
    setError(error, kZarnKeychainMissingArgument);
    return std::nullopt;
  }
  // Wipes what an earlier call left in the slot, since a missing item returns below without
  // writing an error.
  clearError(error);
  std::vector<platform::KeychainItem> items;
  platform::OSStatus status = keychain.copyMatching(queryFor(*username, *serviceName), &items);
  // Has to come before the general failure test, or storing a first password would stop at the
  // read.
  if (status == platform::errSecItemNotFound) return std::nullopt;
  if (status != platform::errSecSuccess) {
    setError(error, status);
    return std::nullopt;
  }
  // Relies on a success status coming with at least one item.
  const base::Bytes& data = items.front().data;
  std::string password(data.begin(), data.end());
  // Empty data counts as unreadable, just like bytes that are not UTF-8.
  if (data.empty() || !base::text::isValidUtf8(password)) {
    setError(error, kZarnKeychainUnreadableItem);
    return std::nullopt;
  }
  return password;
}

bool ZarnKeychainUtils::storeUsername(platform::Keychain& keychain,
                                      const std::optional<std::string>& username,
                                      const std::optional<std::string>& password,
                                      const std::optional<std::string>& serviceName,
                                      bool updateExisting, base::Error* error) {
  if (!username || !password || !serviceName) {
    setError(error, kZarnKeychainMissingArgument);
    return false;
  }
  base::Error readError;
  std::optional<std::string> existing =
      getPasswordForUsername(keychain, username, serviceName, &readError);
  // The unreadable item is removed even when updateExisting is false. As the read returned no
  // password, control then reaches the add below; if the delete fails, nothing is added.
  if (readError.code() == kZarnKeychainUnreadableItem) {
    base::Error deleteError;
    if (!deleteItemForUsername(keychain, username, serviceName, &deleteError)) {
      if (error) *error = deleteError;
      return false;
    }
  } else if (readError.code() != 0) {
    if (error) *error = readError;
    return false;
  }
  clearError(error);
  base::Bytes data(password->begin(), password->end());
  platform::OSStatus status;
  if (existing) {
    // With "a" stored, "b" passed and updateExisting false, this returns true and "a" remains, so
    // true does not prove that the new password was written.
    if (*existing == *password || !updateExisting) return true;
    platform::KeychainQuery query = queryFor(*username, *serviceName);
    query.label = *serviceName;
    platform::KeychainChanges changes;
    changes.data = std::move(data);
    status = keychain.update(query, changes);
  } else {
    // The service name is passed twice because it also serves as the label.
    status = keychain.add(platform::KeychainItem{*serviceName, *username, *serviceName, data});
  }
  if (status != platform::errSecSuccess) {
    setError(error, status);
    return false;
  }
  return true;
}

// Unlike the read, this treats a missing item as a failure: any status but success gives false,
// with that status as the error code.
bool ZarnKeychainUtils::deleteItemForUsername(platform::Keychain& keychain,
                                              const std::optional<std::string>& username,
                                              const std::optional<std::string>& serviceName,
                                              base::Error* error) {
  if (!username || !serviceName) {
    setError(error, kZarnKeychainMissingArgument);
    return false;
  }
  clearError(error);
  platform::OSStatus status = keychain.deleteItem(queryFor(*username, *serviceName));
  if (status != platform::errSecSuccess) {
    setError(error, status);
    return false;
  }
  return true;
}

}  // namespace portico::analytics
