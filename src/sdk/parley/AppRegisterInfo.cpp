/*
 * Writes AppRegisterInfo and AppSettingItem to a keyed archive, reads them back, and registers
 * both with the coding registry. Tables pair archive keys with members, and both directions of
 * AppRegisterInfo loop over the same tables, so a new text or flag needs one row. Its numbers are
 * handled line by line, so a new one has to be added to both methods.
 */
#include "sdk/parley/AppRegisterInfo.h"

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace portico::sdk::parley {
namespace {

// The text fields of AppRegisterInfo with their archive keys.
struct TextField {
  const char* key;
  // A pointer to member, so one constant table serves every instance: the object is supplied where
  // ->* or .* is applied.
  std::optional<std::string> AppRegisterInfo::*field;
};
// Keys name the stored data and do not always follow the member: "appurl" holds appInstallUrl.
// After a key is changed, values archived under the old one are no longer looked up.
constexpr TextField kTextFields[] = {
    {"appName", &AppRegisterInfo::appName},
    {"appName4ZhTw", &AppRegisterInfo::appName4ZhTw},
    {"appName4EnUs", &AppRegisterInfo::appName4EnUs},
    {"appID", &AppRegisterInfo::appID},
    {"appIdentifier", &AppRegisterInfo::appIdentifier},
    {"description", &AppRegisterInfo::appDescription},
    {"description4ZhTw", &AppRegisterInfo::appDescription4ZhTw},
    {"description4EnUs", &AppRegisterInfo::appDescription4EnUs},
    {"appurl", &AppRegisterInfo::appInstallUrl},
    {"appiconurl", &AppRegisterInfo::appIconUrl},
    {"appwatermarkurl", &AppRegisterInfo::appWatermarkUrl},
    {"apptypelist", &AppRegisterInfo::appTypeList},
    {"appdevinfo", &AppRegisterInfo::appDevInfo},
    {"appdownloadurl", &AppRegisterInfo::appDownloadUrl},
    {"appdownloadurlmd5", &AppRegisterInfo::appDownloadUrlMD5},
};

struct BoolField {
  const char* key;
  bool AppRegisterInfo::*field;
};
// appAddedByUser is stored as "added" here but as "appAddedByUser" by AppSettingItem, so the keys
// of the two classes are not interchangeable.
constexpr BoolField kBoolFields[] = {
    {"needUpdateInfo", &AppRegisterInfo::needUpdateInfo},
    {"needUpdateIcon", &AppRegisterInfo::needUpdateIcon},
    {"needUpdateWaterMark", &AppRegisterInfo::needUpdateWatermark},
    {"added", &AppRegisterInfo::appAddedByUser},
    {"appcanshownew", &AppRegisterInfo::appCanShowNew},
    {"isnewapp", &AppRegisterInfo::isNewApp},
};

// An absent text leaves its key out, which keeps it distinct from a stored empty string.
void encodeText(platform::KeyedArchiver& archiver, const char* key,
                const std::optional<std::string>& text) {
  if (text) archiver.encodeString(key, *text);
}

}  // namespace

void AppRegisterInfo::encodeWithCoder(platform::KeyedArchiver& archiver) const {
  for (const BoolField& f : kBoolFields) archiver.encodeBool(f.key, this->*f.field);
  // A signed 64-bit number holds the whole unsigned 32-bit range, so 4294967295 is stored as
  // itself and not as a negative.
  archiver.encodeInt64("lastUpdateInfoTime", lastUpdateInfoTime);
  archiver.encodeInt64("lastUpdateWatermarkTime", lastUpdateWatermarkTime);
  archiver.encodeInt64("lastUpdateIconTime", lastUpdateIconTime);
  // The cast keeps the bits: 4294967295 is stored as -1, and the cast in initWithCoder turns it
  // back.
  archiver.encodeInt32("appinfoflag", static_cast<int32_t>(appInfoFlag));
  archiver.encodeInt32("appupdateversion", static_cast<int32_t>(appUpdateVersion));
  archiver.encodeInt32("nextupdateinfotime", static_cast<int32_t>(nextUpdateInfoTime));
  archiver.encodeInt64("appInfoVer", static_cast<int64_t>(appInfoVer));
  for (const TextField& f : kTextFields) encodeText(archiver, f.key, this->*f.field);
}

std::shared_ptr<AppRegisterInfo> AppRegisterInfo::initWithCoder(
    platform::KeyedUnarchiver& unarchiver) {
  auto info = std::make_shared<AppRegisterInfo>();
  for (const BoolField& f : kBoolFields) (*info).*f.field = unarchiver.decodeBoolForKey(f.key);
  info->lastUpdateInfoTime =
      static_cast<uint32_t>(unarchiver.decodeInt64ForKey("lastUpdateInfoTime"));
  info->lastUpdateWatermarkTime =
      static_cast<uint32_t>(unarchiver.decodeInt64ForKey("lastUpdateWatermarkTime"));
  info->lastUpdateIconTime =
      static_cast<uint32_t>(unarchiver.decodeInt64ForKey("lastUpdateIconTime"));
  info->appInfoFlag = static_cast<uint32_t>(unarchiver.decodeInt32ForKey("appinfoflag"));
  info->appUpdateVersion = static_cast<uint32_t>(unarchiver.decodeInt32ForKey("appupdateversion"));
  info->nextUpdateInfoTime =
      static_cast<uint32_t>(unarchiver.decodeInt64ForKey("nextupdateinfotime"));
  info->appInfoVer = static_cast<uint64_t>(unarchiver.decodeInt64ForKey("appInfoVer"));
  for (const TextField& f : kTextFields) (*info).*f.field = unarchiver.decodeStringForKey(f.key);
  return info;
}

// With no name and the id "a1" this gives "{ name:(null) appid:a1}".
std::string AppRegisterInfo::description() const {
  return "{ name:" + appName.value_or("(null)") + " appid:" + appID.value_or("(null)") + "}";
}

void AppSettingItem::encodeWithCoder(platform::KeyedArchiver& archiver) const {
  archiver.encodeBool("appAddedByUser", appAddedByUser);
  archiver.encodeInt32("flag", static_cast<int32_t>(flag));
  encodeText(archiver, "openID", openID);
  encodeText(archiver, "appID", appID);
}

std::shared_ptr<AppSettingItem> AppSettingItem::initWithCoder(
    platform::KeyedUnarchiver& unarchiver) {
  auto item = std::make_shared<AppSettingItem>();
  item->appAddedByUser = unarchiver.decodeBoolForKey("appAddedByUser");
  item->flag = static_cast<uint32_t>(unarchiver.decodeInt32ForKey("flag"));
  item->openID = unarchiver.decodeStringForKey("openID");
  item->appID = unarchiver.decodeStringForKey("appID");
  return item;
}

// The names are given as strings, so renaming a C++ class does not by itself change the name it is
// registered under.
void registerParleyCodingClasses(platform::CodingRegistry& registry) {
  registry.add(platform::CodingClass::of<AppRegisterInfo>("AppRegisterInfo"));
  registry.add(platform::CodingClass::of<AppSettingItem>("AppSettingItem"));
}

}  // namespace portico::sdk::parley
