/*
 * Stateless helpers for the account SDK, which can be called in any order. Malformed query pieces
 * are passed over, an unusable colour yields nullopt and an undetermined network yields an empty
 * text, so callers test the result instead of catching an error. The network type is read anew on
 * each call, through a reachability object that lives only that long.
 */
#include "sdk/account/OpAccountUtil.h"

#include "base/Hex.h"
#include "platform/crypto/Digest.h"
#include "sdk/account/OpAccountReachability.h"

namespace portico::sdk::account {

std::string OpAccountUtil::hmacSha1WithKey(std::string_view key, std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return base::toHex(platform::crypto::hmacSha1(key, text), base::HexCase::Upper);
}

base::DictionaryRef OpAccountUtil::getParamValueFromUrl(std::string_view text) {
  base::DictionaryRef params = base::Dictionary::make();
  if (!text.empty() && text.back() == '&') text.remove_suffix(1);
  size_t start = 0;
  // The bound is inclusive so that a last, empty piece is still visited: "a=1&&" loses one "&"
  // above and ends with `start` equal to the size, which substr accepts.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    // For "a=b=c" this stores "b=c" under "a".
    if (eq != std::string_view::npos && eq + 1 < piece.size()) {
      params->set(piece.substr(0, eq), base::Value(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::string OpAccountUtil::getNetworkStatus(platform::net::ReachabilityProvider& provider,
                                            std::string_view probeHost) {
  std::unique_ptr<OpAccountReachability> reachability =
      OpAccountReachability::reachabilityWithHostName(provider, probeHost);
  if (!reachability) return {};
  switch (reachability->currentReachabilityStatus()) {
    case OpAccountReachability::kReachableViaWiFi:
      return "WiFi";
    case OpAccountReachability::kReachableViaWWAN:
      return "WWAN";
    default:
      return {};
  }
}

std::optional<std::array<uint8_t, 4>> OpAccountUtil::colorBytes(std::string_view text) {
  if (text.empty() || text.front() != '#') return std::nullopt;
  text.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checking every digit first means hex() cannot return -1 in the arithmetic below.
  for (char c : text) {
    if (hex(c) < 0) return std::nullopt;
  }
  // Alpha stays 255 unless eight digits replace it.
  std::array<uint8_t, 4> rgba{0, 0, 0, 255};
  if (text.size() == 3) {
    // Times 17 doubles a digit: "#1af" gives 17, 170, 255, as "#11aaff" would.
    for (size_t i = 0; i < 3; ++i) rgba[i] = static_cast<uint8_t>(hex(text[i]) * 17);
  } else if (text.size() == 6 || text.size() == 8) {
    for (size_t i = 0; i < text.size() / 2; ++i) {
      rgba[i] = static_cast<uint8_t>(hex(text[2 * i]) * 16 + hex(text[2 * i + 1]));
    }
  } else {
    return std::nullopt;
  }
  return rgba;
}

}  // namespace portico::sdk::account
