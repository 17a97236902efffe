#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace portico::platform {
class Keychain;
}

namespace portico::analytics {

inline constexpr const char* kZarnKeychainUtilsErrorDomain = "ZarnKeychainUtilsErrorDomain";
// A required argument is missing.
inline constexpr int64_t kZarnKeychainMissingArgument = -2000;
// An item exists but its data cannot be read.
inline constexpr int64_t kZarnKeychainUnreadableItem = -1999;

// Get, store and delete of a generic password by account (user name) and service. Errors are of
// kZarnKeychainUtilsErrorDomain with the codes above or the keychain's own status, and are written
// only when the caller passes an error slot; the results are the same either way. Thread-safe (the
// keychain is).
class ZarnKeychainUtils {
 public:
  // The password, or empty: with no error when there is no such item.
  static std::optional<std::string> getPasswordForUsername(
      platform::Keychain& keychain, const std::optional<std::string>& username,
      const std::optional<std::string>& serviceName, base::Error* error);
  // Stores the password (label = service). An equal existing password, or any existing one when
  // `updateExisting` is false, is left as it is (true). An item whose data cannot be read is
  // deleted and written anew.
  static bool storeUsername(platform::Keychain& keychain,
                            const std::optional<std::string>& username,
                            const std::optional<std::string>& password,
                            const std::optional<std::string>& serviceName, bool updateExisting,
                            base::Error* error);
  static bool deleteItemForUsername(platform::Keychain& keychain,
                                    const std::optional<std::string>& username,
                                    const std::optional<std::string>& serviceName,
                                    base::Error* error);
};

}  // namespace portico::analytics
