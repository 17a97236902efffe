/*
 * Builds the SDK description and request addresses, reads application data from the bundle, and
 * codes and decodes access tokens with a repeating XOR key. The token coding works on UTF-16 units
 * on the way in and on hex pairs on the way out, so the two directions match only while each unit
 * fits in two digits. The functions keep no state between calls; whatever they need comes in as an
 * argument. Missing input mostly yields an empty optional or false, not an error.
 */
#include "sdk/koko_openapi/ZzApiTool.h"

#include <cstdio>
#include <cstdlib>

#include "base/Hex.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/crypto/Random.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/URL.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/text/TextEncoding.h"

namespace portico::sdk::koko_openapi {

namespace {

// Characters the query builder escapes in values besides what may never stand in a URL. The set
// of the original has the typographic apostrophe (non-ASCII, escaped anyway), not "'", and no "@".
constexpr std::string_view kQueryValueEscapes = "!*();:&=+$,/?%#[]";

// UTF-8 text as UTF-16 code units; invalid UTF-8 gives none.
std::optional<std::u16string> utf16Units(std::string_view text) {
  auto bytes = platform::text::encode(text, platform::text::Encoding::UTF16LE);
  if (!bytes.ok()) return std::nullopt;
  std::u16string units;
  // The units are put together low byte first, so the bytes 41 00 give 0x0041. A character beyond
  // U+FFFF takes two units.
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  }
  return units;
}

}  // namespace

base::DictionaryRef ZzApiTool::SDKInfo(const platform::DeviceProfile& device) {
  const std::string os = systemVersionString(device);
  // For "10.3.1" the status_os text stays whole while status_version is "10", as atol stops at the
  // first dot. Text that does not begin with a number gives "0".
  return base::Dictionary::make({{"sdkv", kKokoSdkVersion},
                                 {"sdkp", "i"},
                                 {"status_os", os},
                                 {"status_machine", ZZOSDKdeviceMachine(device)},
                                 {"status_version", std::to_string(std::atol(os.c_str()))}});
}

std::string ZzApiTool::ZZOSDKdeviceMachine(const platform::DeviceProfile& device) {
  return device.machine().empty() ? "i386" : device.machine();
}

std::string ZzApiTool::valueEscaped(std::string_view value) {
  return base::text::percentEscape(value, kQueryValueEscapes);
}

std::optional<std::string> ZzApiTool::GetURLWithParam(const std::optional<std::string>& base,
                                                      const QueryPairs& params) {
  if (!base) return std::nullopt;
  std::string url = *base;
  bool first = true;
  for (const auto& [key, value] : params) {
    // With base "page" and the pairs a = "x&y", b = "1" the result is "page?a=x%26y&b=1". Keys are
    // not escaped, so they must already be fit for a URL.
    url += first ? "?" : "&";
    first = false;
    url += key;
    url += "=";
    url += valueEscaped(value);
  }
  return url;
}

bool ZzApiTool::isRegistSchemeInfoPlistFile(const platform::Bundle& bundle,
                                            const std::optional<std::string>& scheme) {
  if (!scheme) return false;
  base::ArrayRef types = bundle.objectForInfoDictionaryKey("CFBundleURLTypes").asArray();
  if (!types) return false;
  for (const base::Value& type : *types) {
    const base::Dictionary* entry = type.peekDictionary();
    // Entries of an unexpected type are passed over, so one odd entry does not hide a scheme
    // registered in a later one.
    if (!entry) continue;
    base::ArrayRef schemes = entry->get("CFBundleURLSchemes").asArray();
    if (!schemes) continue;
    for (const base::Value& s : *schemes) {
      if (std::optional<std::string_view> text = s.asString(); text && *text == *scheme)
        return true;
    }
  }
  return false;
}

std::optional<std::string> ZzApiTool::getAppDisplayName(const platform::Bundle& bundle) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    base::Value name = bundle.objectForInfoDictionaryKey(key);
    // A display name that is not text falls through to the next key, but an empty text counts as
    // found and is returned.
    if (std::optional<std::string_view> text = name.asString()) return std::string(*text);
  }
  return std::nullopt;
}

std::string ZzApiTool::systemVersionString(const platform::DeviceProfile& device) {
  return device.systemVersion();
}

double ZzApiTool::systemVersion(const platform::DeviceProfile& device) {
  // The widened float is not the double of the same digits: "7.1" gives about 7.0999999, which is
  // less than the literal 7.1. Comparisons with fractional versions have to allow for that.
  // Unreadable text gives 0.
  return static_cast<double>(
      base::parseLeadingFloat(base::text::trim(device.systemVersion())).value_or(0));
}

base::DictionaryRef ZzApiTool::getAppDefinePath(const platform::Bundle& bundle) {
  return bundle.objectForInfoDictionaryKey("zuzurivSDKResource").asDictionary();
}

std::optional<std::string> ZzApiTool::encryAccessToken(const std::optional<std::string>& token,
                                                       std::string_view key) {
  if (!token || key.empty()) return std::nullopt;
  auto units = utf16Units(*token);
  auto keyUnits = utf16Units(key);
  if (!units || !keyUnits || keyUnits->empty()) return std::nullopt;
  std::string out;
  char buffer[8];
  for (size_t i = 0; i < units->size(); ++i) {
    unsigned v = (*units)[i] ^ (*keyUnits)[i % keyUnits->size()];
    // The "0" keeps small results at two digits. "A" (0x41) with key "a" (0x61) gives "20", and
    // equal units give "00". A unit above 0xff gives more digits: 0x4e2d with the same key gives
    // "4e4c", which decodeAccessToken would read as two characters.
    std::snprintf(buffer, sizeof buffer, "%s%x", v < 16 ? "0" : "", v);
    out += buffer;
  }
  return out;
}

std::optional<std::string> ZzApiTool::decodeAccessToken(const std::optional<std::string>& token,
                                                        std::string_view key) {
  if (!token || key.empty() || token->size() % 2 != 0) return std::nullopt;
  auto keyUnits = utf16Units(key);
  if (!keyUnits || keyUnits->empty()) return std::nullopt;
  // Each decoded character is the low byte of key XOR pair, that is a Latin-1 character.
  base::Bytes latin1;
  for (size_t j = 0; j * 2 < token->size(); ++j) {
    // Pair j belongs to key unit j modulo the key's length, the same pairing as when coding: "20"
    // with key "a" gives 0x20 XOR 0x61 = 0x41, "A" again.
    int b = NSString16toNSNumber(std::string_view(*token).substr(j * 2, 2));
    latin1.push_back(static_cast<uint8_t>(((*keyUnits)[j % keyUnits->size()] ^ b) & 0xff));
  }
  auto text = platform::text::decode(latin1, platform::text::Encoding::ISOLatin1);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

int ZzApiTool::NSString16toNSNumber(std::string_view pair) {
  if (pair.size() != 2) return 0;
  // The low four bits of a digit are its value; letters need 9 added first: "a" is 0x61, plus 9 is
  // 0x6a, which leaves 10. Upper case works alike. The characters are not checked, so the caller
  // must pass hex digits.
  auto digit = [](unsigned char c) { return (c > '9' ? c + 9 : c) & 0x0f; };
  return digit(pair[0]) * 16 + digit(pair[1]);
}

std::string ZzApiTool::random16Str() {
  // The remainder runs from 0 to 7, so the length is one of 2, 4 and so on up to 16. Both 8 and 16
  // divide 2^32, so the remainders favour no value.
  const size_t length = 2 * (platform::crypto::randomUInt32() % 8) + 2;
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back("0123456789abcdef"[platform::crypto::randomUInt32() % 16]);
  }
  return out;
}

std::unique_ptr<platform::Timer> performBlock(platform::RunLoop& loop, std::function<void()> block,
                                              std::chrono::milliseconds delay) {
  // The caller must keep the returned timer for as long as the block is still to run.
  return loop.postDelayed(delay, std::move(block));
}

}  // namespace portico::sdk::koko_openapi
