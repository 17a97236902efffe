#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "sdk/common/SharedUDID.h"

namespace portico::sdk::push {

// The fixed identifier in the names of the SDK's state folder and device-id records.
inline constexpr const char* kRPStateIdentifier = "7D1A3B52-0E4F-4C6A-9B8E-5F2C1D0A3E77";

// The push SDK's variant of the SharedUDID agreement: its own item type and slot names
// ("com.portico.RPS_UDID_<identifier>.slot.N"), its own local record in the user defaults under
// "RPS_UDID_<identifier>", fresh ids from the MD5 of a random UUID and a random number.
common::SharedUDIDVariant RPSharedUDIDVariant();

// The SDK's state across launches, the property list
// Library/<identifier>/<bundle identifier>/RPUserDefaults.plist: the application key it belongs
// to, the uploaded device token, the registration (uid, password), the discovery host index and
// the device id the token was set under. The file holds the server's password: it is written
// atomically with mode 0600 in folders of mode 0700. Write failures are not reported (the state
// stays in memory). Worker thread only.
class RPUserDefaults {
 public:
  // Loads the state of `libraryDirectory`/<identifier>/`bundleIdentifier` for `appkey`: a file
  // written for another key (or none) gives a fresh state. `sharedUdid` is the SDK device id now.
  RPUserDefaults(const std::filesystem::path& libraryDirectory, std::string_view bundleIdentifier,
                 std::string appkey, std::string sharedUdid);

  // The older layout kept "APP_KEY" under "kRPConfigKey" and the uploaded token under
  // "kDeviceTokenGroupKey"; moves them to the top of `dictionary`.
  static void transFromOldUserDefaults(base::Dictionary& dictionary);
  // Sets `value` under `key`, or removes the key when there is no value.
  static void setOrRemoveObject(base::Dictionary& dictionary, std::string_view key,
                                std::optional<base::Value> value);

  // A token arrived in this launch: verified; a token other than the uploaded one clears the
  // registration; the device id is recorded; saved.
  void setCurrentDeviceToken(std::string token);
  // The server confirmed the token; saved when it changed.
  void setUploadedDeviceToken(std::optional<std::string> token);
  // A registration result or a reset (0, none); saved when it changed.
  void setUid(uint32_t uid, std::optional<std::string> password);
  void setSisHostIndex(uint32_t index);
  // Writes the file.
  void synchronize();

  const std::filesystem::path& path() const { return path_; }
  const std::string& appkey() const { return appkey_; }
  const std::optional<std::string>& uploadedDeviceToken() const { return uploadedDeviceToken_; }
  const std::optional<std::string>& currentDeviceToken() const { return currentDeviceToken_; }
  const std::string& sharedUdid() const { return sharedUdid_; }
  uint32_t uid() const { return uid_; }
  const std::optional<std::string>& password() const { return password_; }
  bool verified() const { return verified_; }
  uint32_t sisHostIndex() const { return sisHostIndex_; }

 private:
  base::DictionaryRef infoDictionary_;
  std::filesystem::path path_;
  bool verified_ = false;
  uint32_t uid_ = 0;
  uint32_t sisHostIndex_ = 0;
  std::string appkey_;
  std::optional<std::string> uploadedDeviceToken_;
  std::optional<std::string> currentDeviceToken_;
  std::string sharedUdid_;
  std::optional<std::string> password_;
};

}  // namespace portico::sdk::push
