/*
 * Bridges UTF-8 storage and UTF-16 counts, and escapes, decodes, trims and compares text byte by
 * byte, with no state and no use of the locale. sequenceLength() holds the rules for well-formed
 * UTF-8: the counting and cutting functions reach it through stepAt(), while the validity check,
 * and through it percentUnescape(), call it directly. Functions that return a std::string_view
 * allocate nothing; apart from constant texts and empty results they point into the caller's text,
 * which must outlive them.
 */
#include "base/Text.h"

#include <cstdint>

#include "base/Hex.h"

namespace portico::base::text {
namespace {

// Reads byte `i` without a bounds check, so `i` must be below s.size(). The first byte fixes the
// length and, for some values, narrows the range of the second byte; later bytes need just the
// 10xxxxxx form.
size_t sequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only spell code points below 0x80, which take
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text is malformed, not
  // read past.
  if (i + length > s.size()) return 0;
  uint8_t b1 = byte(i + 1);
  // The narrowed range does its work here: E0 80 80 fails because 0x80 is below 0xA0.
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// One character of `s` at byte `i`: its byte length and its UTF-16 unit count. A byte that does
// not start a well-formed sequence stands alone as one unit.
struct Step {
  size_t bytes;
  size_t units;
};

// A malformed byte still advances by one, so the loops over steps always end. Four-byte sequences
// are the code points above U+FFFF, which take a surrogate pair in UTF-16.
Step stepAt(std::string_view s, size_t i) {
  size_t n = sequenceLength(s, i);
  if (n == 0) return {1, 1};
  return {n, n == 4 ? 2u : 1u};
}

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters survive the case functions.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool keptByDefault(char c) {
  static constexpr std::string_view kLegal = "!$&'()*+,-./:;=?@_~#[]";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kLegal.find(c) != std::string_view::npos;
}

}  // namespace

size_t utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    Step step = stepAt(s, i);
    units += step.units;
    i += step.bytes;
  }
  return units;
}

size_t utf8OffsetOfUtf16Index(std::string_view s, size_t index) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    Step step = stepAt(s, i);
    // Stop before a character whose units would go past `index` (the middle of a pair maps to
    // the start of its character).
    if (units + step.units > index) break;
    units += step.units;
    i += step.bytes;
  }
  return i;
}

std::string_view truncateUtf16(std::string_view s, size_t maxUnits) {
  return s.substr(0, utf8OffsetOfUtf16Index(s, maxUnits));
}

// Both ends round down to a character start, so the result can hold more units than asked: in
// "a😀b", from 2 and length 1 give bytes 1 to 5, the whole emoji of two units.
std::string_view substringUtf16(std::string_view s, size_t from, size_t length) {
  size_t begin = utf8OffsetOfUtf16Index(s, from);
  // Guards `from + length` against wrapping. The end index is thus never below `from`, which keeps
  // `end - begin` from underflowing.
  size_t endIndex = length > SIZE_MAX - from ? SIZE_MAX : from + length;
  size_t end = utf8OffsetOfUtf16Index(s, endIndex);
  return s.substr(begin, end - begin);
}

std::string percentEscape(std::string_view s, std::string_view extraToEscape,
                          std::string_view legalToKeep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // `legalToKeep` wins when a character is in both lists. Since '%' is not kept by default, text
    // that is already escaped is escaped again: "%20" becomes "%2520".
    bool keep = (keptByDefault(c) && extraToEscape.find(c) == std::string_view::npos) ||
                legalToKeep.find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The cast keeps bytes from 0x80 up positive where char is signed; "é" is escaped byte by
      // byte as "%C3%A9".
      appendHex(out, static_cast<uint8_t>(c), HexCase::Upper);
    }
  }
  return out;
}

// Quotation marks stand for themselves here, so the result suits element text but not a quoted
// attribute value.
std::string_view markupReference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

std::string escapeHtmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    std::string_view reference = markupReference(c);
    if (reference.empty()) {
      out.push_back(c);
    } else {
      out += reference;
    }
  }
  return out;
}

std::optional<std::string> percentDecodeBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The count includes the '%' itself: in "a%4" two bytes remain at the '%', so the text is
    // refused before anything past its end is read.
    if (s.size() - i < 3) return std::nullopt;
    int hi = hexDigitValue(s[i + 1]);
    int lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the '%'. A decoded byte is not looked at
    // again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::optional<std::string> percentUnescape(std::string_view s) {
  std::optional<std::string> out = percentDecodeBytes(s);
  // Validity is checked on the whole result, since one character may span several escapes:
  // "%C3%A9" passes, "%C3" alone does not.
  if (!out || !isValidUtf8(*out)) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view s, std::string_view characters) {
  size_t begin = s.find_first_not_of(characters);
  if (begin == std::string_view::npos) return {};
  // A character to keep exists at this point, so find_last_not_of() cannot return npos.
  return s.substr(begin, s.find_last_not_of(characters) - begin + 1);
}

int compareIgnoringCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared unsigned, so non-ASCII bytes sort after ASCII ones whether or not char is signed.
    auto x = static_cast<uint8_t>(lowerAscii(a[i]));
    auto y = static_cast<uint8_t>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // One text is a prefix of the other here, and the shorter sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && compareIgnoringCase(a, b) == 0;
}

int compareNumeric(std::string_view a, std::string_view b) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Compare the digit runs as numbers: skip leading zeros, then the longer run is larger,
      // and equal lengths compare digit by digit.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t startA = i;
      size_t startB = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      size_t lengthA = i - startA;
      size_t lengthB = j - startB;
      // Lengths decide without converting to an integer, so runs of any length work: 10 against 4
      // is two digits against one. Runs of zeros alone have length 0 and are equal.
      if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
      int order = a.substr(startA, lengthA).compare(b.substr(startB, lengthB));
      if (order != 0) return order < 0 ? -1 : 1;
      // Both positions already stand behind their runs, so nothing more is advanced.
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperAscii(c);
  return out;
}

// Adds the bounds check that sequenceLength() leaves to its callers.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  return i < s.size() ? sequenceLength(s, i) : 0;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Splits the code point into groups of six bits behind a length marker: U+20AC becomes E2 82 AC. A
// surrogate written this way, such as U+D800 as ED A0 80, is then refused by isValidUtf8().
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace portico::base::text
