#pragma once

// NTLM messages (MS-NLMP), NTLMv2 responses only. Internal to the net module's authentication.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform::net::ntlm {

// The flags this client asks for: Unicode, request target, NTLM, always sign, extended session
// security, target info, 128- and 56-bit.
inline constexpr uint32_t kNegotiateFlags = 0xa0888205;

// The type 1 (negotiate) message, without domain or workstation.
base::Bytes negotiateMessage();

// What a type 2 (challenge) message gives the client.
struct ServerChallenge {
  uint32_t flags = 0;
  base::Bytes challenge;   // 8 bytes
  base::Bytes targetInfo;  // the AV pairs, as sent
};
// Parses a type 2 message; empty when it is not one or a field points outside it.
std::optional<ServerChallenge> parseChallengeMessage(std::span<const uint8_t> message);

// The NTLMv2 key: HMAC-MD5 over the upper-cased user and the domain (UTF-16LE), keyed with the MD4
// of the password (UTF-16LE).
base::Bytes ntowfv2(std::string_view user, std::string_view password, std::string_view domain);

// The type 3 (authenticate) message answering `server` with an NTLMv2 response made with
// `clientChallenge` (8 bytes) and `timestamp` (tenths of microseconds since 1601; the server's
// own from its target info when it sent one). The LM response is 24 zero bytes.
base::Bytes authenticateMessage(const ServerChallenge& server, std::string_view user,
                                std::string_view password, std::string_view domain,
                                std::string_view workstation,
                                std::span<const uint8_t> clientChallenge, uint64_t timestamp);

// UTF-8 text as UTF-16LE bytes (invalid sequences become U+FFFD).
base::Bytes utf16le(std::string_view text);

}  // namespace portico::platform::net::ntlm
