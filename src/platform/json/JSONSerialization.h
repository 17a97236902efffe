#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/CocoaError.h"

namespace portico::platform {

// How deep arrays and objects may nest, in reading and in writing.
inline constexpr size_t kJSONMaxDepth = 512;

struct JSONReadingOptions {
  // Arrays and dictionaries come back mutable; otherwise immutable.
  bool mutableContainers = false;
  // The top-level value may be of any kind (a text, a number, true, false or null); otherwise it
  // must be an array or an object.
  bool fragmentsAllowed = false;
  // Texts nesting arrays and objects deeper than this are refused.
  size_t maxDepth = kJSONMaxDepth;
};

struct JSONWritingOptions {
  // Line breaks and two-space indentation; otherwise compact text without white space.
  bool prettyPrinted = false;
  // Object members in the byte order of their UTF-8 keys; otherwise in the dictionaries' order.
  bool sortedKeys = false;
  // The top-level value may be of any JSON kind; otherwise it must be an array or a dictionary.
  bool fragmentsAllowed = false;
};

// The platform's JSON serialization: UTF-8 JSON text (RFC 8259) to and from base::Value. This is
// the codec SDKs and plug-ins use; the container's bridge has its own.
//
// Reading is strict: no comments, trailing commas, NaN or Infinity, single quotes, leading zeros
// or control characters in texts; texts must be well-formed UTF-8 (an escaped lone surrogate is
// refused); a leading UTF-8 byte-order mark is skipped. Numbers without fraction or exponent that
// fit 64 bits become integers (signed, or unsigned above INT64_MAX); every other number becomes a
// real, rounded correctly; a real too small for a double reads as zero, one too large (or whose
// integer digits alone are) is refused. Duplicate keys keep the last value. Failures are
// kCocoaErrorDomain / kPropertyListReadCorruptError, described with the reason and the line and
// column where the text went wrong.
//
// Writing takes null, booleans, integers, finite reals, UTF-8 texts, arrays and dictionaries.
// Reals are written so that reading them back gives the same bits. Other values (data, dates,
// NaN, infinities, texts that are not UTF-8, nesting past kJSONMaxDepth, which includes an array
// that contains itself) fail with kCocoaErrorDomain / kPropertyListWriteInvalidError.
//
// Stateless; thread-safe.
class JSONSerialization {
 public:
  // Parses `data` as one JSON text.
  static base::Result<base::Value> JSONObjectWithData(std::span<const uint8_t> data,
                                                      JSONReadingOptions options = {});
  static base::Result<base::Value> JSONObjectWithData(std::string_view text,
                                                      JSONReadingOptions options = {});

  // Writes `object` as UTF-8 JSON text.
  static base::Result<base::Bytes> dataWithJSONObject(const base::Value& object,
                                                      JSONWritingOptions options = {});
  // The same text as dataWithJSONObject, as a string.
  static base::Result<std::string> stringWithJSONObject(const base::Value& object,
                                                        JSONWritingOptions options = {});

  // True when dataWithJSONObject would succeed for `object` with fragments not allowed: the
  // top level is an array or a dictionary and everything inside can be written.
  static bool isValidJSONObject(const base::Value& object);
};

}  // namespace portico::platform
