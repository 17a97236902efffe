#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class AppRouter;
class DeviceProfile;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::parley {

// The Parley SDK's reading of the device and its property-list helpers. Immutable after
// creation; thread-safe.
class ParleyApiUtil {
 public:
  explicit ParleyApiUtil(const platform::DeviceProfile& device);

  // True when the system version's leading number is greater than 6.9 (7.0 and later).
  bool isiOS7plus() const { return iOS7plus_; }
  // True when the main screen's scale is exactly 2.0.
  bool is2xScreen() const { return twoX_; }

  // The property list in `data`; null when there is none or it does not parse.
  static base::Value propertyListFromData(const std::optional<base::Bytes>& data);
  // `object` as a binary property list; empty for null or what cannot be serialized.
  static std::optional<base::Bytes> dataFromPropertyList(const base::Value& object);

  // scheme + "://"; scheme + "://platformId=parley" (+ "/" + arguments when not empty).
  static std::string getAppUrl(std::string_view scheme);
  static std::string getAppUrlWithPlatformId(std::string_view scheme,
                                             std::string_view arguments = {});
  // Whether an installed application takes scheme + "://"; false for an empty scheme.
  static bool isAppInstalled(const platform::AppRouter& router, std::string_view scheme);
  // Opens scheme + "://"; whether it was taken.
  static bool launchApp(platform::AppRouter& router, std::string_view scheme);
  // The installed Parley's API version from the pasteboard "parley_sdk_infomation" (looked up,
  // never made); else "1.0" when "parley://" can be opened; else "".
  static std::string getSDKVersion(platform::PasteboardServer& pasteboards,
                                   const platform::AppRouter& router);

  // Base64 of the text's UTF-8 bytes / of `data`; empty for empty input.
  static std::optional<std::string> EncodeBase64(std::string_view text);
  static std::optional<std::string> NsDataEncodeBase64(const base::Bytes& data);
  // Decodes whole groups of four characters (a shorter tail is ignored; characters outside the
  // alphabet count as zero), one byte less per "=" at the end of the text; empty when nothing
  // decodes.
  static std::optional<base::Bytes> DecodeWithBase64(std::string_view text);
  // The decoded bytes as text, up to the first zero byte.
  static std::optional<std::string> DecodeBase64(std::string_view text);

 private:
  bool iOS7plus_;
  bool twoX_;
};

}  // namespace portico::sdk::parley
