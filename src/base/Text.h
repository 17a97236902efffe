#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::base::text {

// Where the system counts characters it counts UTF-16 code units; these helpers bridge UTF-8
// storage and that count. Invalid UTF-8 bytes count as one unit each.

// The number of UTF-16 code units of `s`.
size_t utf16Length(std::string_view s);

// The byte offset in `s` of UTF-16 unit index `index` (clamped to s.size()). An index that falls
// between the two halves of a surrogate pair maps to the start of that character.
size_t utf8OffsetOfUtf16Index(std::string_view s, size_t index);

// The longest prefix of `s` with at most `maxUnits` UTF-16 units that does not split a character
// (so never half a surrogate pair).
std::string_view truncateUtf16(std::string_view s, size_t maxUnits);

// The substring of UTF-16 units [from, from + length), clamped to the text, on character bounds.
std::string_view substringUtf16(std::string_view s, size_t from, size_t length);

// Percent-escapes `s` for use in a URL. Bytes kept as they are: ASCII letters, digits and
// "!$&'()*+,-./:;=?@_~#[]" minus any character in `extraToEscape`, plus any character in
// `legalToKeep`; every other byte (including '%', space, controls and non-ASCII) becomes %XX with
// upper-case hex.
std::string percentEscape(std::string_view s, std::string_view extraToEscape = {},
                          std::string_view legalToKeep = {});

// The character reference XML and HTML text needs for `c` ("&amp;", "&lt;", "&gt;"), or empty
// when `c` stands for itself.
std::string_view markupReference(char c);

// `s` as the text content of an HTML element: "&", "<" and ">" become character references.
std::string escapeHtmlText(std::string_view s);

// Replaces every %XX by its byte. Empty when a '%' is not followed by two hex digits or when the
// result is not valid UTF-8.
std::optional<std::string> percentUnescape(std::string_view s);

// Replaces every %XX by its byte, whatever bytes result (file names need not be UTF-8). Empty when
// a '%' is not followed by two hex digits.
std::optional<std::string> percentDecodeBytes(std::string_view s);

// The characters trim() removes unless told otherwise: ASCII white space (space, tab, line feed,
// vertical tab, form feed, carriage return).
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// HTTP's optional white space: space and horizontal tab.
inline constexpr std::string_view kSpaceAndTab = " \t";

// `s` without the leading and trailing characters that are in `characters`.
std::string_view trim(std::string_view s, std::string_view characters = kAsciiWhitespace);

// ASCII case-insensitive comparison: <0, 0, >0.
int compareIgnoringCase(std::string_view a, std::string_view b);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Compares like the platform's numeric string search: runs of ASCII digits compare as numbers
// ("1.10" > "1.4.1", "1.4" < "1.4.1", "007" == "7"), everything else byte by byte. <0, 0, >0.
int compareNumeric(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);  // ASCII only
std::string toUpper(std::string_view s);  // ASCII only

// The length in bytes of the well-formed UTF-8 sequence that starts at byte `i` of `s`, or 0 when
// the bytes there are not one (overlong forms, surrogates and code points above U+10FFFF are not).
size_t utf8SequenceLength(std::string_view s, size_t i);

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Appends the UTF-8 bytes of the code point `cp` (at most U+10FFFF; surrogates are written as
// they are) to `out`.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace portico::base::text
