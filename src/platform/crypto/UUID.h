#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform::crypto {

using UUIDBytes = std::array<uint8_t, 16>;

// A random (version 4, RFC 4122) UUID in the platform's text form: upper-case hexadecimal in
// groups 8-4-4-4-12, as "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Thread-safe.
std::string randomUUIDString();

// The text form of 16 UUID bytes (upper-case, 8-4-4-4-12). Thread-safe.
std::string formatUUID(const UUIDBytes& bytes);

// The bytes of a UUID text in the 8-4-4-4-12 form (either case); empty for anything else.
// Thread-safe.
std::optional<UUIDBytes> parseUUID(std::string_view text);

}  // namespace portico::platform::crypto
