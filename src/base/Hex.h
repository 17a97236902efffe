#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::base {

// Hexadecimal text of bytes, the one codec every module uses. Pure functions; thread-safe.

enum class HexCase { Lower, Upper };

// Two hexadecimal digits per byte, most significant first, no separators.
std::string toHex(std::span<const uint8_t> bytes, HexCase letterCase = HexCase::Lower);

// Appends the two digits of `byte` to `out`.
void appendHex(std::string& out, uint8_t byte, HexCase letterCase = HexCase::Lower);

// The value of the hexadecimal digit `c` (either case), or -1 when `c` is not one.
int hexDigitValue(char c);

// The bytes of a text of hexadecimal digit pairs (either case). Empty when the text has an odd
// length or a character that is not a hexadecimal digit.
std::optional<Bytes> fromHex(std::string_view text);

}  // namespace portico::base
