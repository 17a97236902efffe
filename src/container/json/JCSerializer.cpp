#include "container/json/JCSerializer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/Exception.h"
#include "container/json/JCArray.h"
#include "container/json/JCDictionary.h"
#include "container/json/JCManagedBuffer.h"

namespace portico::container::json {

using base::Value;
using base::ValueType;

namespace {

constexpr size_t kStringBufferFixedSize = 4096;
constexpr size_t kStringBufferRoundUpTo = 32768;
constexpr size_t kCacheSlots = 1024;
constexpr size_t kMaxDepth = 512;

// One entry of the identity cache: where the text of a value met before lies in the output.
// `kind` and `bits` let a hit prove that the value is still the one that was written (the same
// type and payload), so no text is ever copied for a different value at a reused address.
struct JCEncodeCache {
  const void* object;
  uint64_t offset;
  uint64_t length;
  uint64_t bits;
  uint32_t kind;
};

struct JCEncodeState {
  JCManagedBuffer stringBuffer;
  size_t atIndex = 0;
  std::array<uint64_t, kCacheSlots / 64> cacheValid{};  // which cache slots hold an entry
  JCEncodeCache cache[kCacheSlots];                     // left unset until used
  uint64_t serializeOptionFlags = 0;
  uint64_t encodeOption = 0;
  uint64_t depth = 0;  // pretty printing only
  bool hasError = false;
  std::string error;
  const JCUnsupportedFormatter* classFormatter = nullptr;
  const void* containerPath[kMaxDepth];  // the containers being written, outermost first
  size_t containerDepth = 0;
  // Values made by the formatter stay alive until the end so their addresses are never reused.
  std::unique_ptr<std::deque<Value>> formatterResults;
};

constexpr char kHexDigits[] = "0123456789abcdef";

// A mask whose lowest set bit lies in the first of the 8 bytes of `x` (in memory order) that the
// string writer must look at; 0 when there is none. Bits above the lowest may be spurious.
inline uint64_t specialByteMask(uint64_t x, bool escapeSlash) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t quote = x ^ (ones * '"');
  uint64_t backslash = x ^ (ones * '\\');
  uint64_t control = (x - ones * 0x20) & ~x;
  uint64_t special = x | control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  if (escapeSlash) {
    uint64_t slash = x ^ (ones * '/');
    special |= (slash - ones) & ~slash;
  }
  return special & highs;
}

// Bytes the string writer must look at: controls, quote, backslash, non-ASCII (and the slash
// when it is escaped).
constexpr std::array<uint8_t, 256> kAttention = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = (i < 0x20 || i == '"' || i == '\\' || i >= 0x80) ? 1 : 0;
  return t;
}();
constexpr std::array<uint8_t, 256> kAttentionWithSlash = [] {
  std::array<uint8_t, 256> t = kAttention;
  t['/'] = 1;
  return t;
}();

// The codec's own containers, read directly; null for other implementations. The classes are
// final, so comparing the dynamic type is enough (and cheaper than a dynamic_cast).
inline const JCArray* asJCArray(const base::Array* array) {
  return typeid(*array) == typeid(JCArray) ? static_cast<const JCArray*>(array) : nullptr;
}
inline const JCDictionary* asJCDictionary(const base::Dictionary* dictionary) {
  return typeid(*dictionary) == typeid(JCDictionary) ? static_cast<const JCDictionary*>(dictionary)
                                                     : nullptr;
}

// The escaped form of every ASCII byte that needs one (length 0: written as it is).
struct JCEscapeText {
  char text[7];
  uint8_t length;
};
constexpr std::array<JCEscapeText, 128> kEscapeText = [] {
  std::array<JCEscapeText, 128> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = JCEscapeText{{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15], 0}, 6};
  }
  t[0x08] = JCEscapeText{{'\\', 'b'}, 2};
  t[0x09] = JCEscapeText{{'\\', 't'}, 2};
  t[0x0A] = JCEscapeText{{'\\', 'n'}, 2};
  t[0x0C] = JCEscapeText{{'\\', 'f'}, 2};
  t[0x0D] = JCEscapeText{{'\\', 'r'}, 2};
  t['"'] = JCEscapeText{{'\\', '"'}, 2};
  t['\\'] = JCEscapeText{{'\\', '\\'}, 2};
  t['/'] = JCEscapeText{{'\\', '/'}, 2};  // only with JCSerializeOptionEscapeSlash
  return t;
}();

// Per first byte of a UTF-8 sequence: its length (0: never a first byte) and the range its
// second byte must lie in (Unicode Table 3-7).
struct JCLeadByte {
  uint8_t length;
  uint8_t secondMin;
  uint8_t secondMax;
};
constexpr std::array<JCLeadByte, 256> kLeadByte = [] {
  std::array<JCLeadByte, 256> t{};
  for (int c = 0xC2; c <= 0xDF; ++c) t[c] = JCLeadByte{2, 0x80, 0xBF};
  for (int c = 0xE0; c <= 0xEF; ++c) t[c] = JCLeadByte{3, 0x80, 0xBF};
  for (int c = 0xF0; c <= 0xF4; ++c) t[c] = JCLeadByte{4, 0x80, 0xBF};
  t[0xE0].secondMin = 0xA0;
  t[0xED].secondMax = 0x9F;
  t[0xF0].secondMin = 0x90;
  t[0xF4].secondMax = 0x8F;
  return t;
}();

// The length of the well-formed UTF-8 sequence at `p` (first byte 0x80 or more), or 0.
inline size_t wellFormedLength(const unsigned char* p, const unsigned char* end) {
  const JCLeadByte& lead = kLeadByte[*p];
  size_t length = lead.length;
  if (length == 0 || static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < lead.secondMin || p[1] > lead.secondMax) return 0;
  if (static_cast<size_t>(end - p) >= 4) {
    // The third and fourth bytes, where the sequence has them, are continuation bytes.
    uint32_t x;
    std::memcpy(&x, p, 4);
    static constexpr uint32_t kMask[5] = {0, 0, 0, 0x00C00000u, 0xC0C00000u};
    static constexpr uint32_t kWant[5] = {0, 0, 0, 0x00800000u, 0x80800000u};
    return (x & kMask[length]) == kWant[length] ? length : 0;
  }
  for (size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

[[gnu::format(printf, 2, 3)]] void jc_encode_error(JCEncodeState* st, const char* format, ...) {
  if (st->hasError) return;
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  st->hasError = true;
  st->error.assign(buffer, std::min(static_cast<size_t>(std::max(n, 0)), sizeof buffer - 1));
}

// Makes sure `wanted` bytes are free at the write position, growing to `atIndex + request`.
inline bool jc_encode_reserve(JCEncodeState* st, size_t wanted, size_t request) {
  if (st->atIndex + wanted <= st->stringBuffer.bytes.length) return true;
  if (jc_managedBuffer_resize(&st->stringBuffer, st->atIndex + request) == nullptr) {
    jc_encode_error(st, "Unable to resize temporary buffer.");
    return false;
  }
  return true;
}

inline size_t cacheSlotFor(const void* object) {
  uint64_t p = reinterpret_cast<uintptr_t>(object);
  return (((p >> 21) ^ (p >> 9)) + (p >> 4)) & (kCacheSlots - 1);
}

void jc_encode_updateCache(JCEncodeState* st, size_t slot, size_t startingAtIndex,
                           const void* object, uint32_t kind, uint64_t bits) {
  st->cache[slot] =
      JCEncodeCache{object, startingAtIndex, st->atIndex - startingAtIndex, bits, kind};
  st->cacheValid[slot / 64] |= uint64_t{1} << (slot % 64);
}

// appends `length` bytes.
inline int jc_encode_writen(JCEncodeState* st, const char* bytes, size_t length) {
  if (st->stringBuffer.bytes.length - st->atIndex < length + 4) {
    if (!jc_encode_reserve(st, length + 4, length + 4096)) return 1;
  }
  std::memcpy(st->stringBuffer.bytes.ptr + st->atIndex, bytes, length);
  st->atIndex += length;
  return 0;
}

inline int jc_encode_writePrettyPrintWhiteSpace(JCEncodeState* st) {
  size_t indent = 2 * st->depth;
  if (!jc_encode_reserve(st, 2 * (st->depth + 1) + 16, 2 * (st->depth + 1) + 4096)) return 1;
  unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
  out[0] = '\n';
  std::memset(out + 1, ' ', indent);
  st->atIndex += 1 + indent;
  return 0;
}

// Structural characters in compact mode.
inline int jc_encode_write1fast(JCEncodeState* st, char c) {
  if (st->atIndex + 4 < st->stringBuffer.bytes.length) {
    st->stringBuffer.bytes.ptr[st->atIndex++] = static_cast<unsigned char>(c);
    return 0;
  }
  return jc_encode_writen(st, &c, 1);
}

// Structural characters in pretty mode: an opening raises the depth and is followed by a newline
// and indentation, a closing lowers it and is preceded by them, a comma is followed by them, and a
// colon is written with one space after it.
int jc_encode_write1slow(JCEncodeState* st, int depthChange, char c) {
  if (!jc_encode_reserve(st, 2 * (st->depth + 1) + 16, 2 * (st->depth + 1) + 4096)) return 1;
  PORTICO_CHECK(depthChange >= -1 && depthChange <= 1);
  PORTICO_CHECK(!(depthChange == -1 && st->depth == 0));
  st->depth += depthChange;
  if (c == ':') return jc_encode_writen(st, ": ", 2);
  if (depthChange == -1) {
    if (jc_encode_writePrettyPrintWhiteSpace(st)) return 1;
    return jc_encode_writen(st, &c, 1);
  }
  if (jc_encode_writen(st, &c, 1)) return 1;
  return jc_encode_writePrettyPrintWhiteSpace(st);
}

inline int jc_encode_write1(JCEncodeState* st, int depthChange, char c) {
  if (st->serializeOptionFlags & JCSerializeOptionPretty) {
    return jc_encode_write1slow(st, depthChange, c);
  }
  return jc_encode_write1fast(st, c);
}

inline unsigned char* writeUnicodeEscape(unsigned char* out, UTF32 unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = static_cast<unsigned char>(kHexDigits[(unit >> 12) & 0xF]);
  out[3] = static_cast<unsigned char>(kHexDigits[(unit >> 8) & 0xF]);
  out[4] = static_cast<unsigned char>(kHexDigits[(unit >> 4) & 0xF]);
  out[5] = static_cast<unsigned char>(kHexDigits[unit & 0xF]);
  return out + 6;
}

// Writes a string by the escape rules. Ill-formed UTF-8 in the value has no character to write
// and becomes "?", as a character without a UTF-8 form does. The text is written in pieces of at
// most 4096 input bytes, each with room made first for its longest possible form (6 output bytes
// per input byte), so no write inside a piece needs a check.
int jc_encode_string(JCEncodeState* st, const std::string& text) {
  const bool quotes = (st->encodeOption & JCEncodeOptionStringObjTrimQuotes) == 0;
  const bool escapeSlash = (st->serializeOptionFlags & JCSerializeOptionEscapeSlash) != 0;
  const bool escapeNonASCII = (st->serializeOptionFlags & JCSerializeOptionEscapeNonASCII) != 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  constexpr size_t kPiece = 4096;
  const std::array<uint8_t, 256>& attention = escapeSlash ? kAttentionWithSlash : kAttention;
  // Room for the first piece at its longest and both quotes; later pieces make their own.
  size_t first = std::min(text.size(), kPiece);
  if (!jc_encode_reserve(st, 6 * first + 34, 6 * first + 1024)) return 1;
  unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
  if (quotes) *out++ = '"';
  bool firstPiece = true;
  while (p < end) {
    const unsigned char* pieceEnd = end - p > static_cast<ptrdiff_t>(kPiece) ? p + kPiece : end;
    if (!firstPiece) {
      // Room for the piece at its longest, plus a sequence that runs past the piece's end.
      size_t wanted = 6 * static_cast<size_t>(pieceEnd - p) + 32;
      st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
      if (!jc_encode_reserve(st, wanted, wanted + 1024)) return 1;
      out = st->stringBuffer.bytes.ptr + st->atIndex;
    }
    firstPiece = false;

    while (p < pieceEnd) {
      if (end - p >= 8) {
        // Eight bytes are stored at once; the plain ones before the first byte that needs
        // attention are kept (the room made covers the bytes stored past them).
        uint64_t x;
        std::memcpy(&x, p, 8);
        std::memcpy(out, &x, 8);
        uint64_t mask = specialByteMask(x, escapeSlash);
        if (mask == 0) {
          out += 8;
          p += 8;
          continue;
        }
        size_t plain = static_cast<size_t>(std::countr_zero(mask)) >> 3;
        out += plain;
        p += plain;
      } else if (attention[*p] == 0) {
        *out++ = *p++;
        continue;
      }
      // A run of bytes that need attention (escapes, text in other scripts), one after another
      // without going back to the eight-byte scan in between.
      do {
        unsigned char c = *p;
        if (c < 0x80) {
          const JCEscapeText& escape = kEscapeText[c];
          std::memcpy(out, escape.text, 6);
          out += escape.length;
          ++p;
          continue;
        }
        size_t length = wellFormedLength(p, end);
        if (length == 0) {
          // Ill-formed: one "?" for the bytes a decoder would skip.
          const UTF8* next = nullptr;
          UTF32 codePoint = 0;
          ConvertSingleCodePointInUTF8(p, end, &next, &codePoint);
          *out++ = '?';
          p = next;
          continue;
        }
        if (!escapeNonASCII) {
          if (end - p >= 4) {
            std::memcpy(out, p, 4);  // room for 6 bytes per input byte was made
          } else {
            std::memcpy(out, p, length);
          }
          out += length;
          p += length;
          continue;
        }
        const UTF8* next = nullptr;
        UTF32 codePoint = 0;
        if (ConvertSingleCodePointInUTF8(p, end, &next, &codePoint) != ConversionSucceeded) {
          // A well-formed noncharacter has no escape.
          st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
          jc_encode_error(st, "Error converting UTF8.");
          return 1;
        }
        if (codePoint > 0xFFFF) {
          out = writeUnicodeEscape(out, (codePoint >> 10) + 0xD7C0);
          out = writeUnicodeEscape(out, (codePoint & 0x3FF) + 0xDC00);
        } else {
          out = writeUnicodeEscape(out, codePoint);
        }
        p = next;
      } while (p < pieceEnd && attention[*p] != 0);
    }
  }
  if (quotes) *out++ = '"';
  st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
  return 0;
}

int jc_encode_integer(JCEncodeState* st, const base::Integer& integer) {
  char digits[32];
  char* end = digits + sizeof digits;
  char* p = end;
  bool negative = !integer.isUnsigned && integer.asSigned() < 0;
  // The magnitude as unsigned, so the most negative value is written correctly.
  uint64_t magnitude = negative ? 0 - integer.bits : integer.bits;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return jc_encode_writen(st, p, static_cast<size_t>(end - p));
}

// Writes the 17 significant digits `digits` (10^16 <= digits < 10^17) with decimal exponent
// `exponent` (value = d.dddd x 10^exponent) in the layout of printf("%.17g"): fixed notation for
// exponents from -4 to 16, otherwise d.ddde+XX; trailing zeros of the fraction and a bare point are
// dropped. `out` needs 48 bytes of room (copies are of fixed length). Returns the end of the text.
// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes `v` (below 10^8) as exactly 8 digits.
inline void writeEightDigits(char* out, uint32_t v) {
  uint32_t high = v / 10000;
  uint32_t low = v % 10000;
  std::memcpy(out, &kDigitPairs[2 * (high / 100)], 2);
  std::memcpy(out + 2, &kDigitPairs[2 * (high % 100)], 2);
  std::memcpy(out + 4, &kDigitPairs[2 * (low / 100)], 2);
  std::memcpy(out + 6, &kDigitPairs[2 * (low % 100)], 2);
}

char* jc_formatSignificant17(char* out, uint64_t digits, int exponent) {
  char d[40] = {};  // 17 digits; the rest lets the copies below be of fixed length
  // The first digit, then two independent runs of eight.
  d[0] = static_cast<char>('0' + digits / 10000000000000000ULL);
  uint64_t rest = digits % 10000000000000000ULL;
  writeEightDigits(d + 1, static_cast<uint32_t>(rest / 100000000));
  writeEightDigits(d + 9, static_cast<uint32_t>(rest % 100000000));
  int last = 16;  // the last digit that is not a trailing zero
  while (last > 0 && d[last] == '0') --last;
  if (exponent < -4 || exponent >= 17) {
    *out++ = d[0];
    if (last > 0) {
      *out++ = '.';
      std::memcpy(out, d + 1, 16);
      out += last;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      *out++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
    }
    *out++ = static_cast<char>('0' + magnitude / 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    return out;
  }
  if (exponent < 0) {
    std::memcpy(out, "0.0000", 6);
    out += 1 - exponent;  // "0." and -exponent - 1 zeros
    std::memcpy(out, d, 17);
    return out + last + 1;
  }
  // exponent + 1 digits before the point.
  std::memcpy(out, d, 17);
  out += exponent + 1;
  if (last > exponent) {
    *out = '.';
    std::memcpy(out + 1, d + exponent + 1, 16);
    out += 1 + last - exponent;
  }
  return out;
}

// printf("%.17g") for values from about 1e-11 to 1e43, in 64-bit extended precision: the value
// scaled to 17 integer digits is rounded once, so its integer part is right unless the fraction
// lies within that rounding of one half; then (and outside that range) the exact conversion
// decides.
bool jc_fastPercent17g(double value, char* out, char** end) {
  if constexpr (std::numeric_limits<long double>::digits == 64 &&
                std::numeric_limits<long double>::radix == 2 &&
                std::endian::native == std::endian::little) {
    static constexpr long double kPowers[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                              1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                              1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L,
                                              1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
    double magnitude = value < 0 ? -value : value;
    if (!(magnitude >= 1e-11 && magnitude < 1e43)) return false;
    uint64_t bits;
    std::memcpy(&bits, &magnitude, 8);
    int exponent2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;  // magnitude in [2^e, 2^e+1)
    // floor(log10(magnitude)), possibly one too small; corrected below.
    int exponent10 = (exponent2 * 78913) >> 18;
    long double scaled = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      int k = 16 - exponent10;
      if (k < -27 || k > 27) return false;
      scaled = k >= 0 ? static_cast<long double>(magnitude) * kPowers[k]
                      : static_cast<long double>(magnitude) / kPowers[-k];
      if (scaled >= 1e17L) {
        ++exponent10;
      } else if (scaled < 1e16L) {
        --exponent10;
      } else {
        break;
      }
    }
    if (!(scaled >= 1e16L && scaled < 1e17L)) return false;
    // scaled = significand x 2^(binaryExponent - 63), with 7 to 10 bits below the units.
    uint64_t significand;
    uint16_t signAndExponent;
    std::memcpy(&significand, &scaled, 8);
    std::memcpy(&signAndExponent, reinterpret_cast<const char*>(&scaled) + 8, 2);
    int shift = 63 - (static_cast<int>(signAndExponent & 0x7FFF) - 16383);
    if (shift < 2 || shift > 16) return false;
    uint64_t whole = significand >> shift;
    uint64_t fraction = significand & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    // The product is within half a unit of the last place: too close to call.
    if (fraction + 2 >= half && fraction <= half + 2) return false;
    uint64_t digits = whole + (fraction > half ? 1 : 0);
    if (digits == 100000000000000000ULL) {
      digits = 10000000000000000ULL;
      ++exponent10;
    }
    char* p = out;
    if (value < 0) *p++ = '-';
    *end = jc_formatSignificant17(p, digits, exponent10);
    return true;
  }
  return false;
}

// printf("%.17g") in the C locale, whatever the process locale is.
int jc_encode_double(JCEncodeState* st, double value) {
  if (!std::isfinite(value)) {
    jc_encode_error(st,
                    "Floating point values must be finite.  JSON does not support NaN or "
                    "Infinity.");
    return 1;
  }
  char buffer[64];
  char* end = buffer;
  if (value == 0) {
    end = std::signbit(value) ? std::copy_n("-0", 2, buffer) : std::copy_n("0", 1, buffer);
  } else if (!jc_fastPercent17g(value, buffer, &end)) {
    auto [last, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    if (ec != std::errc()) {
      jc_encode_error(st, "vsnprintf failed unexpectedly.");
      return 1;
    }
    end = last;
  }
  return jc_encode_writen(st, buffer, static_cast<size_t>(end - buffer));
}

const char* className(const Value& value) {
  switch (value.type()) {
    case ValueType::Null:
      return "NSNull";
    case ValueType::Boolean:
    case ValueType::Integer:
    case ValueType::Real:
      return "NSNumber";
    case ValueType::String:
      return "NSString";
    case ValueType::Data:
      return "NSData";
    case ValueType::Date:
      return "NSDate";
    case ValueType::Array:
      return asJCArray(value.peekArray()) ? "JCArray" : "NSArray";
    case ValueType::Dictionary:
      return asJCDictionary(value.peekDictionary()) ? "JCDictionary" : "NSDictionary";
  }
  return "NSObject";
}

// The payload that, with the type, decides the text of a scalar.
uint64_t payloadBits(const Value& value) {
  switch (value.type()) {
    case ValueType::Boolean:
      return *value.asBool() ? 1 : 0;
    case ValueType::Integer:
      return value.asInteger()->bits;
    case ValueType::Real: {
      double d = *value.asDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return bits;
    }
    case ValueType::String:
      return value.asString()->size();
    case ValueType::Data:
      return reinterpret_cast<uintptr_t>(value.asData());
    case ValueType::Date: {
      double d = value.asDate()->secondsSince1970;
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return bits;
    }
    default:
      return 0;
  }
}

uint32_t cacheKind(const Value& value) {
  uint32_t kind = static_cast<uint32_t>(value.type());
  if (const base::Integer* integer = value.asInteger(); integer && integer->isUnsigned)
    kind |= 0x100;
  return kind;
}

int jc_encode_add_atom_to_buffer(JCEncodeState* st, const Value& value);

// A string key or value through the identity cache.
int jc_encode_cachedString(JCEncodeState* st, const std::string& text, const void* identity) {
  size_t slot = cacheSlotFor(identity);
  const size_t quoteBytes = (st->encodeOption & JCEncodeOptionStringObjTrimQuotes) ? 0 : 1;
  constexpr uint32_t kStringKind = static_cast<uint32_t>(ValueType::String);
  if (st->cacheValid[slot / 64] & (uint64_t{1} << (slot % 64))) {
    const JCEncodeCache& entry = st->cache[slot];
    // A hit must also show the same text: written unescaped, with the same bytes.
    if (entry.object == identity && entry.kind == kStringKind && entry.bits == text.size() &&
        entry.length == text.size() + 2 * quoteBytes &&
        std::memcmp(st->stringBuffer.bytes.ptr + entry.offset + quoteBytes, text.data(),
                    text.size()) == 0) {
      if (!jc_encode_reserve(st, entry.length + 256, entry.length + 1024)) return 1;
      std::memcpy(st->stringBuffer.bytes.ptr + st->atIndex,
                  st->stringBuffer.bytes.ptr + entry.offset, entry.length);
      st->atIndex += entry.length;
      return 0;
    }
  }
  size_t startingAtIndex = st->atIndex;
  if (jc_encode_string(st, text)) return 1;
  jc_encode_updateCache(st, slot, startingAtIndex, identity, kStringKind, text.size());
  return 0;
}

bool jc_encode_enterContainer(JCEncodeState* st, const Value& value, const void* container) {
  if (std::find(st->containerPath, st->containerPath + st->containerDepth, container) !=
      st->containerPath + st->containerDepth) {
    jc_encode_error(st, "Unable to serialize object class %s that contains itself.",
                    className(value));
    return false;
  }
  if (st->containerDepth >= kMaxDepth) {
    jc_encode_error(st, "The maximum nesting depth of %zu was exceeded.", kMaxDepth);
    return false;
  }
  st->containerPath[st->containerDepth++] = container;
  return true;
}

int jc_encode_array(JCEncodeState* st, const Value& value) {
  const base::Array* array = value.peekArray();
  if (!jc_encode_enterContainer(st, value, array)) return 1;
  if (jc_encode_write1(st, 1, '[')) return 1;
  size_t count = array->count();
  if (const auto* jcArray = asJCArray(array)) {
    const Value* objects = jcArray->objects();
    for (size_t i = 0; i < count; ++i) {
      if (i != 0 && jc_encode_write1(st, 0, ',')) return 1;
      if (jc_encode_add_atom_to_buffer(st, objects[i])) return 1;
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (i != 0 && jc_encode_write1(st, 0, ',')) return 1;
      if (jc_encode_add_atom_to_buffer(st, array->at(i))) return 1;
    }
  }
  if (jc_encode_write1(st, -1, ']')) return 1;
  --st->containerDepth;
  return 0;
}

int jc_encode_pair(JCEncodeState* st, bool first, const std::string& key, const Value& object) {
  if (!first && jc_encode_write1(st, 0, ',')) return 1;
  if (jc_encode_cachedString(st, key, &key)) return 1;
  if (jc_encode_write1(st, 0, ':')) return 1;
  return jc_encode_add_atom_to_buffer(st, object);
}

// Orders keys as the platform's plain string comparison does: by UTF-16 code units.
bool utf16Less(const std::string* a, const std::string* b) {
  const std::string& x = *a;
  const std::string& y = *b;
  size_t n = std::min(x.size(), y.size());
  size_t i = 0;
  while (i < n && x[i] == y[i]) ++i;
  if (i == n) return x.size() < y.size();
  // Back to the start of the character where the texts differ.
  while (i > 0 && (static_cast<unsigned char>(x[i]) & 0xC0) == 0x80) --i;
  auto firstUnit = [](const std::string& s, size_t at) -> uint32_t {
    auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return c;
    const UTF8* begin = reinterpret_cast<const UTF8*>(s.data()) + at;
    const UTF8* next = nullptr;
    UTF32 codePoint = 0;
    ConvertSingleCodePointInUTF8(begin, reinterpret_cast<const UTF8*>(s.data()) + s.size(), &next,
                                 &codePoint);
    if (codePoint == 0xFFFD && next == begin + 1 && c >= 0xF0) codePoint = 0x10000;
    // A character beyond U+FFFF starts with its high surrogate.
    return codePoint > 0xFFFF ? 0xD800 + ((codePoint - 0x10000) >> 10) : codePoint;
  };
  uint32_t ux = firstUnit(x, i);
  uint32_t uy = firstUnit(y, i);
  if (ux != uy) return ux < uy;
  return x.compare(i, std::string::npos, y, i, std::string::npos) < 0;
}

int jc_encode_dictionary(JCEncodeState* st, const Value& value) {
  const base::Dictionary* dictionary = value.peekDictionary();
  if (!jc_encode_enterContainer(st, value, dictionary)) return 1;
  if (jc_encode_write1(st, 1, '{')) return 1;
  if (st->serializeOptionFlags & JCSerializeOptionPretty) {
    std::vector<std::pair<const std::string*, const Value*>> pairs;
    pairs.reserve(dictionary->count());
    dictionary->forEach([&](const std::string& key, const Value& object) {
      pairs.emplace_back(&key, &object);
      return true;
    });
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
    bool first = true;
    for (const auto& [key, object] : pairs) {
      if (jc_encode_pair(st, first, *key, *object)) return 1;
      first = false;
    }
  } else if (const auto* jcDictionary = asJCDictionary(dictionary)) {
    bool first = true;
    size_t capacity = jcDictionary->capacity();
    for (size_t slot = 0; slot < capacity; ++slot) {
      const JCHashTableEntry* entry = jcDictionary->entryAtSlot(slot);
      if (entry == nullptr) continue;
      if (jc_encode_pair(st, first, entry->key, entry->object)) return 1;
      first = false;
    }
  } else {
    bool first = true;
    bool failed = false;
    dictionary->forEach([&](const std::string& key, const Value& object) {
      failed = jc_encode_pair(st, first, key, object) != 0;
      first = false;
      return !failed;
    });
    if (failed) return 1;
  }
  if (jc_encode_write1(st, -1, '}')) return 1;
  --st->containerDepth;
  return 0;
}

// Writes one supported value (no cache).
int jc_encode_supported(JCEncodeState* st, const Value& value) {
  switch (value.type()) {
    case ValueType::String:
      return jc_encode_string(st, *value.asString());
    case ValueType::Boolean:
      return *value.asBool() ? jc_encode_writen(st, "true", 4) : jc_encode_writen(st, "false", 5);
    case ValueType::Integer:
      return jc_encode_integer(st, *value.asInteger());
    case ValueType::Real:
      return jc_encode_double(st, *value.asDouble());
    case ValueType::Null:
      return jc_encode_writen(st, "null", 4);
    case ValueType::Array:
      return jc_encode_array(st, value);
    case ValueType::Dictionary:
      return jc_encode_dictionary(st, value);
    default:
      return 1;
  }
}

inline bool isSupported(const Value& value) {
  return value.type() != ValueType::Data && value.type() != ValueType::Date;
}

int jc_encode_add_atom_to_buffer(JCEncodeState* st, const Value& value) {
  ValueType type = value.type();
  if (type == ValueType::Array) return jc_encode_array(st, value);
  if (type == ValueType::Dictionary) return jc_encode_dictionary(st, value);
  if (type == ValueType::String) {
    // The identity of a string is its text: values that share one text (a decoder hands repeated
    // strings out that way) are the same string object, written once and copied after.
    const std::string* text = value.asString();
    return jc_encode_cachedString(st, *text, text);
  }

  size_t slot = cacheSlotFor(&value);
  uint32_t kind = cacheKind(value);
  uint64_t bits = payloadBits(value);
  if (st->cacheValid[slot / 64] & (uint64_t{1} << (slot % 64))) {
    const JCEncodeCache& entry = st->cache[slot];
    if (entry.object == &value && entry.kind == kind && entry.bits == bits) {
      if (!jc_encode_reserve(st, entry.length + 256, entry.length + 1024)) return 1;
      std::memcpy(st->stringBuffer.bytes.ptr + st->atIndex,
                  st->stringBuffer.bytes.ptr + entry.offset, entry.length);
      st->atIndex += entry.length;
      return 0;
    }
  }
  size_t startingAtIndex = st->atIndex;
  if (isSupported(value)) {
    if (jc_encode_supported(st, value)) return 1;
  } else {
    // Consulted once: the replacement is written in the value's place by the same rules.
    std::optional<Value> replacement;
    if (st->classFormatter != nullptr && *st->classFormatter) {
      replacement = (*st->classFormatter)(value);
    }
    if (!replacement) {
      jc_encode_error(st, "Unable to serialize object class %s.", className(value));
      return 1;
    }
    if (!st->formatterResults) st->formatterResults = std::make_unique<std::deque<Value>>();
    const Value& written = st->formatterResults->emplace_back(std::move(*replacement));
    if (!isSupported(written)) {
      jc_encode_error(st,
                      "Unable to serialize object class %s that was returned by the unsupported "
                      "class formatter.  Original object class was %s.",
                      className(written), className(value));
      return 1;
    }
    if (written.type() == ValueType::String) {
      if (jc_encode_string(st, *written.asString())) return 1;
    } else if (jc_encode_supported(st, written)) {
      return 1;
    }
  }
  jc_encode_updateCache(st, slot, startingAtIndex, &value, kind, bits);
  return 0;
}

}  // namespace

base::Result<std::string> JCSerializer::serializeObject(const Value& object,
                                                        JCSerializeOptionFlags options,
                                                        JCEncodeOptionFlags encodeOption,
                                                        const JCUnsupportedFormatter& formatter) {
  PORTICO_CHECK(!((encodeOption & JCEncodeOptionCollectionObj) &&
                  (encodeOption & (JCEncodeOptionStringObj | JCEncodeOptionStringObjTrimQuotes))));
  PORTICO_CHECK(
      !((encodeOption & JCEncodeOptionStringObj) && (encodeOption & JCEncodeOptionCollectionObj)));

  // Small texts are built without heap memory, in this frame.
  unsigned char stackBuffer[kStringBufferFixedSize];
  // Default-initialised on purpose: the cache slots are only read after they were written.
  JCEncodeState state;
  JCEncodeState* st = &state;
  st->serializeOptionFlags = options;
  st->encodeOption = encodeOption;
  st->classFormatter = &formatter;
  st->stringBuffer.roundUpTo = kStringBufferRoundUpTo;
  jc_managedBuffer_setToStackBuffer(&st->stringBuffer, stackBuffer, sizeof stackBuffer);

  if ((encodeOption & JCEncodeOptionCollectionObj) && !object.isArray() && !object.isDictionary()) {
    jc_encode_error(st, "Unable to serialize object class %s, expected a NSArray or NSDictionary.",
                    className(object));
  } else if ((encodeOption & JCEncodeOptionStringObj) && !object.isString()) {
    jc_encode_error(st, "Unable to serialize object class %s, expected a NSString.",
                    className(object));
  } else {
    jc_encode_add_atom_to_buffer(st, object);
  }

  JCEncodeOptionFlags asType = encodeOption & JCEncodeOptionAsTypeMask;
  if (!st->hasError && asType != JCEncodeOptionAsData && asType != JCEncodeOptionAsString) {
    jc_encode_error(st, "Unknown encode as type.");
  }
  if (st->hasError) {
    base::Error error = base::Error::withDescription(kJCErrorDomain, kJCErrorCode, st->error);
    jc_managedBuffer_release(&st->stringBuffer);
    return error;
  }
  std::string text;
  if (st->stringBuffer.flags & JCManagedBufferMustFree) {
    text = jc_managedBuffer_takeHeapBytes(&st->stringBuffer, st->atIndex);
  } else {
    text.assign(reinterpret_cast<const char*>(st->stringBuffer.bytes.ptr), st->atIndex);
  }
  jc_managedBuffer_release(&st->stringBuffer);
  return text;
}

}  // namespace portico::container::json
