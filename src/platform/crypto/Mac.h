#pragma once

#include <string>
#include <string_view>

namespace portico::platform::crypto {

// The HMAC-SHA256 (RFC 2104) of `text` under `key`, as 64 lowercase hexadecimal digits. Its
// interface and its source need the standard library and OpenSSL only, so that code built apart
// from the application's libraries (the page extension WebKit loads into its web processes)
// compiles the source itself and makes the same MACs the application checks. Pure and
// thread-safe; a failure inside the crypto library is a broken installation and aborts.
std::string hmacSha256Hex(std::string_view key, std::string_view text);

}  // namespace portico::platform::crypto
