#pragma once

// The container's JSON codec: the entry points the rest of the system uses.
//
// Decoding is strict by default: the top-level value must be an array or an object, comments are
// not white space and text after the top-level value is an error. Arrays decode to JCArray and
// objects to JCDictionary (see JCArray.h / JCDictionary.h), which plug into base::Value as
// ordinary arrays and dictionaries. Strings are UTF-8 `std::string`s; integers from -2^63 to
// 2^63-1 are signed 64-bit integers, larger ones up to 2^64-1 unsigned; numbers with a fraction or
// an exponent, and "-0", are reals (minus zero gives negative zero); true/false are booleans and
// null is the null value. When an object has a key more than once, the last pair wins.
//
// Encoding writes compact UTF-8 text with no white space and only the mandatory escapes unless
// options say otherwise. Numbers are written in the C locale whatever the process locale is:
// integers in decimal, reals as printf("%.17g") would (0.1 gives 0.10000000000000001).
//
// Errors carry domain kJCErrorDomain, code -1 and the message as localized description; decoding
// errors add the byte index (kJCAtIndexKey) and the 1-based line (kJCLineNumberKey) where the
// parser stood, both unsigned integers. Only the first error of a call is reported. Misuse of the
// interface (invalid option bits) throws base::Exception instead.
//
// Thread rule: every function here may be called from any thread at once; nothing is shared
// between calls. The values being encoded must not be mutated during the call.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::container::json {

inline constexpr const char* kJCErrorDomain = "JCErrorDomain";
inline constexpr int64_t kJCErrorCode = -1;
inline constexpr const char* kJCAtIndexKey = "JCAtIndexKey";
inline constexpr const char* kJCLineNumberKey = "JCLineNumberKey";

// Parse options: a bit set. 0 is strict parsing, what every caller in this program uses.
using JCParseOptionFlags = uint64_t;
inline constexpr JCParseOptionFlags JCParseOptionNone = 0;
// A line comment ("//" to the end of the line) and a block comment ("/*" to "*/") are white space.
inline constexpr JCParseOptionFlags JCParseFlagComments = 0x1;
// The UTF-8 forms of U+0085, U+2028 and U+2029 are newlines (white space, counted as lines).
inline constexpr JCParseOptionFlags JCParseFlagUnicodeLineBreaks = 0x2;
// An illegal UTF-8 sequence or \u escape inside a string becomes U+FFFD instead of an error.
inline constexpr JCParseOptionFlags JCParseFlagLenientUnicode = 0x4;
// Non-white-space text after the top-level value is ignored.
inline constexpr JCParseOptionFlags JCParseFlagTrailingText = 0x8;
// Loose Unicode, for text a program wrote that only has to reach its reader intact: noncharacters
// (U+FDD0 to U+FDEF and the code points whose low 16 bits are FFFE or FFFF), raw or escaped, are
// text like any other; what is still not Unicode (an ill-formed UTF-8 sequence, a lone or
// reversed surrogate escape, the escape of U+0000) becomes U+FFFD as under
// JCParseFlagLenientUnicode, which this option implies.
inline constexpr JCParseOptionFlags JCParseFlagLooseUnicode = 0x10;
// Any bit outside this set throws base::Exception (kInvalidArgumentException, "Invalid parse
// options.").
inline constexpr JCParseOptionFlags JCParseFlagsValid = 0x1F;

// Serialize options: a bit set; bits not listed are ignored.
using JCSerializeOptionFlags = uint64_t;
// Compact text, dictionary pairs in the dictionary's own order.
inline constexpr JCSerializeOptionFlags JCSerializeOptionNone = 0;
// Indented text (two spaces per level, ": " after keys) with dictionary keys sorted ascending.
inline constexpr JCSerializeOptionFlags JCSerializeOptionPretty = 1;
// Every character above U+007F is written as a \uXXXX escape (a surrogate pair above U+FFFF).
inline constexpr JCSerializeOptionFlags JCSerializeOptionEscapeNonASCII = 2;
// "/" is written as "\/".
inline constexpr JCSerializeOptionFlags JCSerializeOptionEscapeSlash = 16;

// Consulted once for a value of a kind JSON cannot hold (data, dates): returns the value to write
// in its place (which may itself be an array or a dictionary), or nullopt to fail the encoding
// with "Unable to serialize object class <class>.".
using JCUnsupportedFormatter = std::function<std::optional<base::Value>(const base::Value&)>;

// Decodes `text` (UTF-8) into an immutable array or dictionary (at every depth).
base::Result<base::Value> objectFromJSONString(std::string_view text,
                                               JCParseOptionFlags options = JCParseOptionNone);
// Decodes `text` (UTF-8) into a mutable array or dictionary; every container at every depth is
// mutable (strings and numbers are values as always).
base::Result<base::Value> mutableObjectFromJSONString(
    std::string_view text, JCParseOptionFlags options = JCParseOptionNone);
// The same for bytes held as data.
base::Result<base::Value> objectFromJSONData(const base::Bytes& data,
                                             JCParseOptionFlags options = JCParseOptionNone);
base::Result<base::Value> mutableObjectFromJSONData(const base::Bytes& data,
                                                    JCParseOptionFlags options = JCParseOptionNone);

// Compact JSON text of `value`. A string value is written as a quoted JSON string; an array or a
// dictionary as its JSON text; any other value fails ("Unable to serialize object class %@,
// expected a NSArray or NSDictionary."). Data and dates inside containers fail unless a formatter
// replaces them.
base::Result<std::string> JSONString(const base::Value& value);
// JSON text of an array or a dictionary `value` with serialize options and an optional formatter
// for unsupported values. A non-container `value` fails as in JSONString.
base::Result<std::string> JSONStringWithOptions(const base::Value& value,
                                                JCSerializeOptionFlags options,
                                                const JCUnsupportedFormatter& formatter = {});
// The text of JSONString(value) between `prefix` and `suffix`, built in one buffer, so that a
// script embedding a large value does not copy its text again. Fails as JSONString does.
base::Result<std::string> JSONStringBetween(std::string_view prefix, const base::Value& value,
                                            std::string_view suffix);
// Hands the text of JSONStringBetween(prefix, value, suffix) to `use` without copying it: `use`
// sees the encoder's own buffer, valid only during the call. Fails as JSONString does, and then
// `use` is not called.
base::Status useJSONStringBetween(std::string_view prefix, const base::Value& value,
                                  std::string_view suffix,
                                  const std::function<void(std::string_view)>& use);
// The same for any value JSON can hold at top level, a number, a boolean or null included (the
// text of one value written inside a larger text, such as a field of an object built around it).
// Fails only for a value JSON cannot hold (data, a date, at any depth) or a container JSONString
// refuses (too deep, containing itself), and then `use` is not called.
base::Status useJSONValueBetween(std::string_view prefix, const base::Value& value,
                                 std::string_view suffix,
                                 const std::function<void(std::string_view)>& use);
// The same texts as UTF-8 bytes.
base::Result<base::Bytes> JSONData(const base::Value& value);
base::Result<base::Bytes> JSONDataWithOptions(const base::Value& value,
                                              JCSerializeOptionFlags options,
                                              const JCUnsupportedFormatter& formatter = {});

namespace detail {
base::Result<std::string> stringJSONString(const base::Value& value, JCSerializeOptionFlags options,
                                           bool includeQuotes);
base::Result<base::Bytes> stringJSONData(const base::Value& value, JCSerializeOptionFlags options,
                                         bool includeQuotes);
}  // namespace detail

// JSON text of a string `value`, with or without the two surrounding quote characters. A value
// that is not a string fails ("Unable to serialize object class %@, expected a NSString.").
// (`includeQuotes` must be a bool, so that a formatter lambda never lands here.)
template <std::same_as<bool> Bool>
base::Result<std::string> JSONStringWithOptions(const base::Value& value,
                                                JCSerializeOptionFlags options,
                                                Bool includeQuotes) {
  return detail::stringJSONString(value, options, includeQuotes);
}
// The same as UTF-8 bytes.
template <std::same_as<bool> Bool>
base::Result<base::Bytes> JSONDataWithOptions(const base::Value& value,
                                              JCSerializeOptionFlags options, Bool includeQuotes) {
  return detail::stringJSONData(value, options, includeQuotes);
}

}  // namespace portico::container::json
