#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/storage/KeyedCoding.h"

namespace portico::platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace portico::platform

namespace portico::sdk::parley {

// A registered application as Parley archives it. Carried for the archive format; nothing in the
// application makes one. Value object; thread rule of its holder.
class AppRegisterInfo : public platform::Codable {
 public:
  std::string codingClassName() const override { return "AppRegisterInfo"; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<AppRegisterInfo> initWithCoder(platform::KeyedUnarchiver& unarchiver);
  // "{ name:%@ appid:%@}".
  std::string description() const;

  bool needUpdateInfo = false;
  bool needUpdateIcon = false;
  bool needUpdateWatermark = false;
  bool appAddedByUser = false;
  bool appCanShowNew = false;
  bool isNewApp = false;
  uint32_t lastUpdateInfoTime = 0;
  uint32_t lastUpdateWatermarkTime = 0;
  uint32_t lastUpdateIconTime = 0;
  uint32_t appInfoFlag = 0;
  uint32_t appUpdateVersion = 0;
  uint32_t nextUpdateInfoTime = 0;
  uint32_t rankWeight = 0;  // not archived
  uint64_t appInfoVer = 0;
  std::optional<std::string> appName;
  std::optional<std::string> appName4ZhTw;
  std::optional<std::string> appName4EnUs;
  std::optional<std::string> appID;
  std::optional<std::string> appIdentifier;
  std::optional<std::string> appDescription;
  std::optional<std::string> appDescription4ZhTw;
  std::optional<std::string> appDescription4EnUs;
  std::optional<std::string> appInstallUrl;
  std::optional<std::string> appIconUrl;
  std::optional<std::string> appWatermarkUrl;
  std::optional<std::string> appTypeList;
  std::optional<std::string> appDevInfo;
  std::optional<std::string> appDownloadUrl;
  std::optional<std::string> appDownloadUrlMD5;
};

// A per-application setting as Parley archives it.
class AppSettingItem : public platform::Codable {
 public:
  std::string codingClassName() const override { return "AppSettingItem"; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<AppSettingItem> initWithCoder(platform::KeyedUnarchiver& unarchiver);

  bool appAddedByUser = false;
  uint32_t flag = 0;
  std::optional<std::string> openID;
  std::optional<std::string> appID;
};

// The Parley SDK's archivable classes, for the module's coding registry.
void registerParleyCodingClasses(platform::CodingRegistry& registry);

}  // namespace portico::sdk::parley
