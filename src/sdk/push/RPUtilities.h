#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class DeviceProfile;
class NotificationCenter;
class RunLoop;
}  // namespace portico::platform

namespace portico::sdk::push {

// Small helpers every part of the push client shares. They keep no state; pure functions are
// thread-safe, the others say their thread rule.

// The SDK's version, sent in discovery requests, registrations and reports.
inline constexpr const char* kRPSdkVersion = "1.6.3";
// The vendor prefix of the SDK's thread, pasteboard and error names.
inline constexpr const char* kRPVendorPrefix = "com.portico";

// Log titles of the SDK's log lines.
inline constexpr const char* kRPLogError = "RPush ERROR";
inline constexpr const char* kRPLogWarning = "RPush Warning";
inline constexpr const char* kRPLogWarningLoud = "RPush WARNING!";
// Writes `title`, ": " and `text` to the log as one line (the line breaks in `text` written as
// spaces).
void RPLog(std::string_view title, std::string_view text);

// Network type codes of the discovery request.
enum RPNetworkTypeCode : uint8_t {
  kRPNetworkTypeNone = 0,
  kRPNetworkTypeWiFi = 4,
};

// The carrier name of the device's SIM, or none when it has no cellular provider.
std::optional<std::string> RPCarrierName(const platform::DeviceProfile& device);
// 1, 2 or 3 for the three operators the SDK knows by name ("Carrovia" is the third); 0 for any
// other name or none.
uint8_t RPCarrierCode(const std::optional<std::string>& carrierName);
// The discovery request's network type for a reachability status (0 none, 1 Wi-Fi, 2 cellular):
// 4 on Wi-Fi, the carrier's code on a cellular network, 0 otherwise.
uint8_t RPNetworkType(int reachabilityStatus, const std::optional<std::string>& carrierName);

// "iPhone" followed by the SharedUDID value, cut to its first 24 characters.
std::string RPDeviceIdentifier(std::string_view sharedUDID);

// The JSON value of `bytes`, or none when there are no bytes or they are not JSON.
std::optional<base::Value> RPJSONObjectFromData(std::span<const uint8_t> bytes);
std::optional<base::Value> RPJSONObjectFromData(std::string_view text);
// The compact JSON text of `object`, or none when it cannot be written.
std::optional<std::string> RPJSONDataFromObject(const base::Value& object);

// A 16-byte IPv4 socket address (length 16, family 2, big-endian port, address, eight zeros):
// "localhost" and "loopback" give 127.0.0.1, other texts are read as inet_addr() reads them; an
// empty host, a text it refuses and 255.255.255.255 give none.
using RPSockAddr = std::array<uint8_t, 16>;
std::optional<RPSockAddr> RPSocketAddress(std::string_view host, uint16_t port);

// The MD5 digest of the text's bytes up to its first zero byte, as 32 upper-case hex digits.
std::string RPMD5HexString(std::string_view text);

// Posts the notification `name` with `userInfo` (no sender) on `center` from a later turn of
// `mainLoop`. Any thread; the caller does not wait and observers run in posting order.
void RPPostNotification(platform::RunLoop& mainLoop,
                        const std::shared_ptr<platform::NotificationCenter>& center,
                        std::string name, base::DictionaryRef userInfo = nullptr);

}  // namespace portico::sdk::push
