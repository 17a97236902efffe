#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::plugins {

// Strict Base64 in two alphabets: the standard one ("+" and "/", always padded on output, padding
// required on input) and the web-safe one ("-" and "_", padding optional both ways). Unlike the
// container's lenient decoder, a decode fails on any character outside the alphabet (the other
// alphabet's included), wrong or misplaced padding, data after the padding and non-zero leftover
// bits; white space (tab, line feed, vertical tab, form feed, carriage return, space and the
// bytes 160 and 255) is skipped, and a zero byte ends the input. Every operation answers empty
// (the system's nil) on failure, for empty input and for a decode that gives no bytes. Encoded
// text is ASCII. Class methods only; reentrant, no state.
class ZarnBase64 {
 public:
  ZarnBase64() = delete;

  // Standard alphabet.
  static std::optional<base::Bytes> encodeData(std::span<const uint8_t> data);
  static std::optional<base::Bytes> decodeData(std::span<const uint8_t> data);
  static std::optional<base::Bytes> encodeBytes(const void* bytes, size_t length);
  static std::optional<base::Bytes> decodeBytes(const void* bytes, size_t length);
  static std::optional<std::string> stringByEncodingData(std::span<const uint8_t> data);
  static std::optional<std::string> stringByEncodingBytes(const void* bytes, size_t length);
  // Empty as well when `text` holds a non-ASCII character.
  static std::optional<base::Bytes> decodeString(std::string_view text);

  // Web-safe alphabet; `padded` chooses whether "=" is written.
  static std::optional<base::Bytes> webSafeEncodeData(std::span<const uint8_t> data, bool padded);
  static std::optional<base::Bytes> webSafeDecodeData(std::span<const uint8_t> data);
  static std::optional<base::Bytes> webSafeEncodeBytes(const void* bytes, size_t length,
                                                       bool padded);
  static std::optional<base::Bytes> webSafeDecodeBytes(const void* bytes, size_t length);
  static std::optional<std::string> stringByWebSafeEncodingData(std::span<const uint8_t> data,
                                                                bool padded);
  static std::optional<std::string> stringByWebSafeEncodingBytes(const void* bytes, size_t length,
                                                                 bool padded);
  static std::optional<base::Bytes> webSafeDecodeString(std::string_view text);

 private:
  // Sizes the output to the exact encoded length and runs the raw encoder.
  static std::optional<base::Bytes> baseEncode(const uint8_t* bytes, size_t length,
                                               const char* charset, bool padded);
  // Sizes a zero-filled output to ((length + 3) / 4) * 3 bytes, runs the raw decoder and shrinks
  // the output to the decoded count.
  static std::optional<base::Bytes> baseDecode(const uint8_t* bytes, size_t length,
                                               const uint8_t* table, bool requirePadding);
  // The raw encoder and decoder over caller buffers: the number of bytes written, 0 for failure
  // (including a destination too small for the result).
  static size_t baseEncode(const uint8_t* src, size_t srcLen, uint8_t* destBytes, size_t destLen,
                           const char* charset, bool padded);
  static size_t baseDecode(const uint8_t* src, size_t srcLen, uint8_t* destBytes, size_t destLen,
                           const uint8_t* charset, bool requirePadding);
};

}  // namespace portico::plugins
