#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform::crypto {

enum class HexCase { Lower, Upper };

// Two hexadecimal digits per byte, most significant first, no separators. Thread-safe.
std::string toHex(std::span<const uint8_t> bytes, HexCase letterCase = HexCase::Lower);

// The bytes of a text of hexadecimal digit pairs (either case). Empty when the text has an odd
// length or a character that is not a hexadecimal digit. Thread-safe.
std::optional<base::Bytes> fromHex(std::string_view text);

}  // namespace portico::platform::crypto
