#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::base {

// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding (RFC 4648), the
// one codec every module uses for it. Pure functions; thread-safe.

// The Base64 text of `bytes`, padded, without line breaks. The empty input encodes as "".
std::string base64Encode(std::span<const uint8_t> bytes);

// Decodes leniently: every character outside the alphabet ("=", white space, line breaks,
// anything else) is skipped, a final group of three or two characters gives two or one byte, and
// a single trailing character gives nothing. Never fails.
Bytes base64DecodeLenient(std::string_view text);

}  // namespace portico::base
