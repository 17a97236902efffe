/*
 * Small helpers shared by the push code: logging, carrier and network codes, JSON conversion,
 * socket addresses, hashing and notifications. They keep no state between calls. Conversions that
 * can fail answer with an empty optional and do not say why, so callers test the result or supply
 * a default.
 */
#include "sdk/push/RPUtilities.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/Hex.h"
#include "base/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

namespace portico::sdk::push {
namespace {

// The operators the SDK knows by the names their SIMs report; their position gives the code.
constexpr const char* kKnownCarriers[] = {"Tessaro Mobile", "Unitel Lianhe", "Carrovia"};

}  // namespace

void RPLog(std::string_view title, std::string_view text) {
  // The log keeps one message to a line: the title goes in front, and the message's own line
  // breaks become spaces.
  std::string line(title);
  line += ": ";
  for (char c : text) line += c == '\n' ? ' ' : c;
  base::log(line);
}

std::optional<std::string> RPCarrierName(const platform::DeviceProfile& device) {
  if (!device.carrier()) return std::nullopt;
  return device.carrier()->carrierName;
}

// The code is the position in the table plus one, so "Carrovia" gives 3; a missing or unlisted
// name gives 0. The match is exact, including case. Reordering the table would change the codes.
uint8_t RPCarrierCode(const std::optional<std::string>& carrierName) {
  if (!carrierName) return 0;
  for (uint8_t i = 0; i < std::size(kKnownCarriers); ++i) {
    if (*carrierName == kKnownCarriers[i]) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

uint8_t RPNetworkType(int reachabilityStatus, const std::optional<std::string>& carrierName) {
  if (reachabilityStatus == 1) return kRPNetworkTypeWiFi;
  // On status 2 the operator's code is the network type, so an unlisted operator gives 0 here.
  if (reachabilityStatus == 2) return RPCarrierCode(carrierName);
  return kRPNetworkTypeNone;
}

std::string RPDeviceIdentifier(std::string_view sharedUDID) {
  std::string identifier = "iPhone";
  identifier += sharedUDID;
  // "iPhone" takes 6 of the 24 characters, so at most the first 18 of the id remain. A shorter
  // result is not padded.
  if (identifier.size() > 24) identifier.resize(24);
  return identifier;
}

std::optional<base::Value> RPJSONObjectFromData(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  base::Result<base::Value> value = platform::JSONSerialization::JSONObjectWithData(bytes);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

std::optional<base::Value> RPJSONObjectFromData(std::string_view text) {
  return RPJSONObjectFromData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> RPJSONDataFromObject(const base::Value& object) {
  base::Result<std::string> text = platform::JSONSerialization::stringWithJSONObject(object);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

std::optional<RPSockAddr> RPSocketAddress(std::string_view host, uint16_t port) {
  if (host.empty()) return std::nullopt;
  uint32_t address;  // network order
  if (host == "localhost" || host == "loopback") {
    address = htonl(INADDR_LOOPBACK);
  } else {
    // inet_addr() needs a terminated string, which a string_view does not promise.
    std::string text(host);
    address = inet_addr(text.c_str());
    if (address == INADDR_NONE) return std::nullopt;
  }
  RPSockAddr bytes{};
  // The bytes follow the BSD sockaddr_in layout: length, family, port with the high byte first,
  // then the address. Port 8080 is 0x1F90 and becomes 0x1F, 0x90. The address is already in
  // network order and is copied unchanged.
  bytes[0] = 16;
  bytes[1] = 2;
  bytes[2] = static_cast<uint8_t>(port >> 8);
  bytes[3] = static_cast<uint8_t>(port);
  std::memcpy(bytes.data() + 4, &address, 4);
  return bytes;
}

// Hashes only up to the first zero byte, as a C string would end there: "ab", a zero byte and "cd"
// give the hash of "ab".
std::string RPMD5HexString(std::string_view text) {
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  return base::toHex(platform::crypto::md5(text), base::HexCase::Upper);
}

void RPPostNotification(platform::RunLoop& mainLoop,
                        const std::shared_ptr<platform::NotificationCenter>& center,
                        std::string name, base::DictionaryRef userInfo) {
  // Held weakly so that a waiting notification does not keep the center alive; if the center is
  // gone when the loop gets to it, the notification is dropped.
  std::weak_ptr<platform::NotificationCenter> weak = center;
  mainLoop.post([weak, name = std::move(name), userInfo = std::move(userInfo)] {
    if (auto strong = weak.lock()) strong->post(name, nullptr, userInfo);
  });
}

}  // namespace portico::sdk::push
