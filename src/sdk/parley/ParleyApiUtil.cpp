/*
 * Converts property lists, link addresses and Base64 text for the SDK, and keeps two facts read
 * from the device at construction. Apart from those two flags the helpers are static and hold no
 * state, so calls need no particular order. Failed conversions come back as a null value or an
 * empty optional. Links are built on getAppUrl, except the fixed one getSDKVersion probes, and
 * DecodeBase64 is a text form of DecodeWithBase64.
 */
#include "sdk/parley/ParleyApiUtil.h"

#include <cstdlib>

#include "base/Base64.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/PropertyList.h"

namespace portico::sdk::parley {

// A version with no leading number counts as 0, so iOS7plus_ is then false.
ParleyApiUtil::ParleyApiUtil(const platform::DeviceProfile& device)
    : iOS7plus_(base::parseLeadingReal(base::text::trim(device.systemVersion())).value_or(0) > 6.9),
      twoX_(device.screenScale() == 2.0) {}

base::Value ParleyApiUtil::propertyListFromData(const std::optional<base::Bytes>& data) {
  if (!data) return base::Value();
  auto parsed = platform::PropertyList::read(*data);
  return parsed.ok() ? *parsed : base::Value();
}

std::optional<base::Bytes> ParleyApiUtil::dataFromPropertyList(const base::Value& object) {
  if (object.isNull()) return std::nullopt;
  auto data = platform::PropertyList::write(object, platform::PropertyListFormat::Binary);
  if (!data.ok()) return std::nullopt;
  return *data;
}

std::string ParleyApiUtil::getAppUrl(std::string_view scheme) {
  return std::string(scheme) + "://";
}

std::string ParleyApiUtil::getAppUrlWithPlatformId(std::string_view scheme,
                                                   std::string_view arguments) {
  std::string url = getAppUrl(scheme) + "platformId=parley";
  if (!arguments.empty()) url += "/" + std::string(arguments);
  return url;
}

bool ParleyApiUtil::isAppInstalled(const platform::AppRouter& router, std::string_view scheme) {
  return !scheme.empty() && router.canOpenURL(getAppUrl(scheme));
}

bool ParleyApiUtil::launchApp(platform::AppRouter& router, std::string_view scheme) {
  return router.openURL(getAppUrl(scheme));
}

std::string ParleyApiUtil::getSDKVersion(platform::PasteboardServer& pasteboards,
                                         const platform::AppRouter& router) {
  if (auto info = pasteboards.pasteboardWithName("parley_sdk_infomation", false)) {
    base::Value all = propertyListFromData(info->dataForPasteboardType("content"));
    // Content that is missing, unreadable, not a dictionary or without a text version falls
    // through to the link probe below.
    if (base::DictionaryRef dict = all.asDictionary()) {
      base::Value version = dict->get("version");
      if (std::optional<std::string_view> text = version.asString()) return std::string(*text);
    }
  }
  return router.canOpenURL("parley://") ? "1.0" : "";
}

std::optional<std::string> ParleyApiUtil::EncodeBase64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return base::base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> ParleyApiUtil::NsDataEncodeBase64(const base::Bytes& data) {
  if (data.empty()) return std::nullopt;
  return base::base64Encode(data);
}

std::optional<base::Bytes> ParleyApiUtil::DecodeWithBase64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto value = [](char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // outside the alphabet, "=" included
  };
  base::Bytes out;
  size_t groups = text.size() / 4;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t bits = 0;
    // Four 6-bit values fill 24 bits, first character highest: "TWFu" gives 19, 22, 5, 46, which
    // are the bytes of "Man".
    for (size_t i = 0; i < 4; ++i) bits = (bits << 6) | value(text[g * 4 + i]);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits));
  }
  // Padding was decoded as zero bits above, so its bytes are cut here: "TWE=" yields three bytes,
  // the last one zero, and keeps the two of "Ma".
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  // Keeps the subtraction below from wrapping. Text under four characters has no bytes, and "===="
  // has three bytes against a padding of four; both give nothing.
  if (padding >= out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

std::optional<std::string> ParleyApiUtil::DecodeBase64(std::string_view text) {
  auto bytes = DecodeWithBase64(text);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  // Without a zero byte find returns npos, and substr then keeps the whole text.
  return decoded.substr(0, decoded.find('\0'));
}

}  // namespace portico::sdk::parley
