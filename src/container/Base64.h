#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::container {

// Base64 text for byte data, with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.
// All functions are reentrant and keep no state.

// Encodes `length` bytes. With `separateLines` the input is worked through in 48-byte units (64
// characters each), otherwise as one unit; no line break is ever written, so both give the same
// text. The empty input encodes as the empty text.
std::string base64Encode(const uint8_t* bytes, size_t length, bool separateLines);

// Decodes Base64 text leniently: every character outside the alphabet ("=", white space, line
// breaks, anything else) is skipped, a final group of three or two characters gives two or one
// byte, and a single trailing character gives nothing. Never fails.
base::Bytes base64Decode(std::string_view text);

// The bytes of a Base64 text. A text holding any non-ASCII character yields empty data.
base::Bytes dataFromBase64String(std::string_view text);

// The Base64 text of `data`.
std::string base64EncodedString(const base::Bytes& data);

}  // namespace portico::container
