#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::sdk::koko_message {

class KokoApiContext;

// The SDK's small services: probing and opening other applications' URLs through the
// application router, Base64 both ways, and the texts of the online-status query. A light handle
// over the context; main thread only (the Base64 functions are pure and thread-safe).
class KokoOpenApiUtility {
 public:
  explicit KokoOpenApiUtility(KokoApiContext& context) : context_(context) {}

  // True when an installed application (or this one) takes the URL's scheme.
  bool canOpenURL(std::string_view url);
  // 0 when the URL was handed over; -1 otherwise (logged "unable to open url:…" when no
  // application takes it).
  int32_t openURL(std::string_view url);

  // Standard Base64 without line breaks ("" for empty data).
  static std::string base64EncodedStringWithData(std::span<const uint8_t> data);
  static std::optional<std::string> base64EncodedStringWithUTF8String(
      const std::optional<std::string>& text);
  // Lenient decoding: characters outside the alphabet are skipped, "=" counts as a character
  // worth 0; the count of the others must be a non-zero multiple of four. A final group whose
  // third character is "=" gives one byte, whose fourth is "=" two.
  static std::optional<base::Bytes> dataWithBase64EncodedString(std::string_view text);
  // The decoded bytes as UTF-8 text; none when they do not decode or are not UTF-8.
  static std::optional<std::string> UTF8StringWithBase64String(std::string_view text);

  // The online-status query: "<presence>/getonline?Type=1&" and every number followed by ":".
  std::string urlStringWithKokoUinsArray(const std::vector<std::string>& uins) const;
  // The answer "…;…;…": piece i belongs to uins[i], its state from its eleventh character on
  // ("1" → "YES", "0" → "NO", anything else left out); the last piece carries no state. Short
  // pieces and pieces past the list are skipped.
  static std::map<std::string, std::string> dictionaryWithReturnString(
      std::string_view answer, const std::vector<std::string>& uins);

 private:
  KokoApiContext& context_;
};

}  // namespace portico::sdk::koko_message
