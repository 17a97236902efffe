#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform::net {
class ReachabilityProvider;
}

namespace portico::sdk::account {

// Signature, query-text parsing, colour texts and the network type, for the account SDK's
// requests, its response log and its login page. Pure functions but getNetworkStatus, which reads
// the provider; thread-safe.
class OpAccountUtil {
 public:
  // HMAC-SHA1 of `text` (up to its first NUL) under `key`: 40 upper-case hex digits.
  static std::string hmacSha1WithKey(std::string_view key, std::string_view text);
  // The key=value pieces of a query text: one trailing "&" is dropped; the first "=" of a piece
  // separates key and value (the value may hold more "="); a piece that ends in "=" or holds no
  // "=" is skipped; nothing is percent-decoded; a later key replaces an earlier one.
  static base::DictionaryRef getParamValueFromUrl(std::string_view text);
  // "WiFi", "WWAN" or the empty text, after the reachability of the public web host
  // `probeHost`.
  static std::string getNetworkStatus(platform::net::ReachabilityProvider& provider,
                                      std::string_view probeHost = kProbeHost);

  // The colour of a text "#RGB", "#RRGGBB" or "#RRGGBBAA" as 8-bit RGBA (the colours of the login
  // page's bar and buttons); none for any other text.
  static std::optional<std::array<uint8_t, 4>> colorBytes(std::string_view text);

  // The public web host the network type is read for.
  static constexpr std::string_view kProbeHost = "www.apple.com";
};

}  // namespace portico::sdk::account
