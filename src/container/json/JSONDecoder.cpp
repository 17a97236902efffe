#include "container/json/JSONDecoder.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/Error.h"
#include "base/Exception.h"
#include "base/ValueStorage.h"
#include "container/json/JCArray.h"
#include "container/json/JCDictionary.h"
#include "container/json/JCDocument.h"
#include "container/json/JCManagedBuffer.h"
#include "container/json/JCTrailingAllocator.h"

namespace portico::container::json {

using base::Value;

namespace {

constexpr size_t kDecodeCacheSlots = 1024;
constexpr size_t kCacheProbes = 4;
constexpr size_t kTokenBufferFixedSize = 2048;
constexpr size_t kTokenBufferRoundUpTo = 4096;
constexpr size_t kObjectStackFixedCount = 1024;
constexpr size_t kObjectStackRoundUpTo = 2048;
// Containers nest at most this deep; deeper text is refused as an ordinary parse error instead of
// exhausting the machine stack.
constexpr size_t kMaxDecodeDepth = 512;

enum JCTokenType : uint64_t {
  JCTokenTypeInvalid = 0,
  JCTokenTypeNumber = 1,
  JCTokenTypeString = 2,
  JCTokenTypeObjectBegin = 3,
  JCTokenTypeObjectEnd = 4,
  JCTokenTypeArrayBegin = 5,
  JCTokenTypeArrayEnd = 6,
  JCTokenTypeSeparator = 7,
  JCTokenTypeComma = 8,
  JCTokenTypeTrue = 9,
  JCTokenTypeFalse = 10,
  JCTokenTypeNull = 11,
};
constexpr uint64_t kValueTokenMask = 0xE2E;  // number, string, '{', '[', true, false, null

enum JCValueType : uint64_t {
  JCValueTypeString = 5,
  JCValueTypeLongLong = 7,
  JCValueTypeUnsignedLongLong = 11,
  JCValueTypeDouble = 13,
};

// Acceptance states of the container parsers.
constexpr int JCParseAcceptValue = 1;  // a value (arrays) or a key (objects)
constexpr int JCParseAcceptComma = 2;
constexpr int JCParseAcceptEnd = 4;
constexpr int JCParseAcceptValueOrEnd = JCParseAcceptValue | JCParseAcceptEnd;
constexpr int JCParseAcceptCommaOrEnd = JCParseAcceptComma | JCParseAcceptEnd;

constexpr uint64_t JCObjectStackOnStack = 1;
constexpr uint64_t JCObjectStackOnHeap = 2;
constexpr uint64_t JCObjectStackMustFree = 4;

constexpr const char* kUnexpectedToken =
    "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', "
    "'\"STRING\"', 'NUMBER'.";

// Byte classes inside a string: 0 plain, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
constexpr std::array<uint8_t, 256> kStringByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 4;
  return t;
}();

constexpr uint64_t pow33(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) r *= 33;
  return r;
}

// A mask whose lowest set bit lies in the first of the 8 bytes of `x` (in memory order) that
// needs the string scanner's attention: a quote, a backslash, a control or a non-ASCII byte. 0 when
// there is none. (Bits above the lowest may be spurious: only the lowest is used.)
inline uint64_t specialByteMask(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t quote = x ^ (ones * '"');
  uint64_t backslash = x ^ (ones * '\\');
  uint64_t control = (x - ones * 0x20) & ~x;
  uint64_t isQuote = (quote - ones) & ~quote;
  uint64_t isBackslash = (backslash - ones) & ~backslash;
  return (x | control | isQuote | isBackslash) & highs;
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The stored bytes of a cached value: short values (numbers, most keys) inline, longer ones in a
// heap block that is reused while it is large enough.
class JCCacheBytes {
 public:
  const char* data() const { return large_ ? large_.get() : small_; }
  size_t capacity() const { return large_ ? largeCapacity_ : sizeof small_; }
  // Copies `n` bytes in; throws std::bad_alloc when a larger block cannot be had.
  void assign(const unsigned char* p, size_t n) {
    if (n > capacity()) {
      large_ = std::make_unique<char[]>(n);
      largeCapacity_ = n;
    }
    char* to = large_ ? large_.get() : small_;
    if (n >= 8 && n <= 16) {
      // Numbers and most keys: two overlapping 8-byte copies instead of a call.
      std::memcpy(to, p, 8);
      std::memcpy(to + n - 8, p + n - 8, 8);
    } else {
      std::memcpy(to, p, n);
    }
  }

 private:
  char small_[24];
  std::unique_ptr<char[]> large_;
  size_t largeCapacity_ = 0;
};

// Strings longer than this are handed out as one shared text per cache slot (shorter ones are
// stored inside every value that holds them).
constexpr size_t kSharedTextMinLength = Value::kInlineText + 1;

struct JCTokenCacheItem {
  uint64_t platformHash = 0;  // memo of the key hash; 0 means not yet computed
  size_t length = 0;          // of a string (the slot's type and hash are in JCTokenCache)
  JCCacheBytes bytes;         // the stored bytes, unless `text` holds them
  base::TextRef text;         // a long string's text, shared with the values made from it
  bool listedLarge = false;   // already in JCTokenCache::largeSlots
  // The document being decoded holds `text` while this is the low half of the parse's serial
  // (0: not held; see parse()).
  uint32_t documentTextSerial = 0;
  // The text of this string as a key of the document being decoded (valid while
  // `documentKeySerial` is the parse's serial).
  const std::string* documentKey = nullptr;
  uint64_t documentKeySerial = 0;

  size_t storedBytes() const { return bytes.capacity() + (text ? text.text().capacity() : 0); }
};

struct JCTokenCache {
  std::unique_ptr<JCTokenCacheItem[]> items;
  size_t count = kDecodeCacheSlots;
  uint32_t prng_lfsr = 1;
  std::array<uint8_t, kDecodeCacheSlots> ageTable{};
  // What the probes read, kept apart from the items so that a miss, and every number, touches
  // only these: the value type of each slot's value (0 for a free slot), its value hash, its
  // length, and for a number its 8 bytes (a string's bytes are in its item).
  std::array<uint8_t, kDecodeCacheSlots> slotType{};
  std::array<uint64_t, kDecodeCacheSlots> slotHash{};
  std::array<uint32_t, kDecodeCacheSlots> slotLength{};
  std::array<uint64_t, kDecodeCacheSlots> slotWord{};
  // For a string slot: whether its text stands in JSON as it is (no quote, backslash or control),
  // so that text followed by a quote is that string. For a key slot: the slot of the key that
  // came next in the text the last time (kDecodeCacheSlots for none).
  std::array<uint8_t, kDecodeCacheSlots> slotPlain{};
  std::array<uint16_t, kDecodeCacheSlots> nextKeySlot = [] {
    std::array<uint16_t, kDecodeCacheSlots> t{};
    t.fill(kDecodeCacheSlots);
    return t;
  }();
  std::vector<size_t> largeSlots;  // slots whose byte storage grew large, each once (trimCache)
};

struct JCTokenValue {
  const unsigned char* ptr = nullptr;  // valueRange: decoded string bytes or the number's 8 bytes
  size_t length = 0;
  uint64_t valueType = 0;
  uint64_t valueHash = 0;
  union {
    int64_t longLongValue;
    uint64_t unsignedLongLongValue;
    double doubleValue;
  } number{};
  JCTokenCacheItem* matchedItem = nullptr;
};

struct JCParseToken {
  const unsigned char* ptr = nullptr;  // tokenPtrRange: the token's text (strings with quotes)
  size_t length = 0;
  uint64_t type = JCTokenTypeInvalid;
  JCTokenValue value;
  JCManagedBuffer tokenBuffer;
};

// Pending members of every open container: values, keys and key hashes in three parallel arrays.
// Values below `index` are constructed and owned; values above are raw storage. Only object
// members use their key and hash. A key's bytes stay put until the parse ends: in the input, or
// for a key with escapes in the parse's `keyTexts`; an immutable parse also gives the document's
// text of the key, which the dictionaries of the document share.
struct JCObjectStack {
  Value* objects = nullptr;
  JCPendingKey* keys = nullptr;
  uint64_t* cfHashes = nullptr;
  size_t count = 0;
  size_t index = 0;
  size_t roundUpTo = kObjectStackRoundUpTo;
  uint64_t flags = 0;
};

struct JCParseState {
  uint64_t parseFlags = 0;
  const unsigned char* bytes = nullptr;  // stringBuffer
  size_t length = 0;
  size_t atIndex = 0;
  size_t lineNumber = 1;
  size_t lineStart = 0;
  JCParseToken token;
  JCObjectStack objectStack;
  std::deque<std::string> keyTexts;  // decoded bytes of this parse's keys that had escapes
  JCTokenCache cache;
  bool hasError = false;  // firstError, kept as its parts until the call ends
  std::string errorMessage;
  size_t errorIndex = 0;
  size_t errorLine = 0;
  bool makeMutable = false;
  uint64_t parseSerial = 0;  // numbers the parses of this decoder, from 1
  // The cache slot of the last key read (kDecodeCacheSlots for none): objects of one shape list
  // their keys in the same order, so the key that followed it last time is likely to come next.
  size_t lastKeySlot = kDecodeCacheSlots;
  // The memory of the immutable containers of this parse, made with the first of them.
  std::shared_ptr<JCDocument> document;
  size_t depth = 0;
  JCParseStatistics statistics;
};

namespace {

// Records the first error of the call at the current position; later ones are dropped.
[[gnu::format(printf, 2, 3)]] void reportError(JCParseState* s, const char* format, ...) {
  if (s->hasError) return;
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) n = 0;
  std::string message(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
  if (static_cast<size_t>(n) >= sizeof buffer) {
    // Messages quoting a long token: format again at full length.
    message.assign(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    message.resize(static_cast<size_t>(n));
  }
  s->hasError = true;
  s->errorMessage = std::move(message);
  s->errorIndex = s->atIndex;
  s->errorLine = s->lineNumber;
}

// Errors about a whole token are reported at the token's first byte.
void errorAtToken(JCParseState* s, const char* message) {
  s->atIndex = static_cast<size_t>(s->token.ptr - s->bytes);
  reportError(s, "%s", message);
}

// ---- White space and tokens -----------------------------------------------------------------

inline size_t isNewline(const JCParseState* s, const unsigned char* p) {
  const unsigned char* end = s->bytes + s->length;
  if (*p == '\n') return 1;
  if (*p == '\r') return (p + 1 < end && p[1] == '\n') ? 2 : 1;
  if (s->parseFlags & JCParseFlagUnicodeLineBreaks) {
    if (*p == 0xC2 && p + 1 < end && p[1] == 0x85) return 2;
    if (*p == 0xE2 && p + 2 < end && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return 3;
  }
  return 0;
}

void parseSkipWhitespaceSlow(JCParseState* s) {
  const unsigned char* p = s->bytes + s->atIndex;
  const unsigned char* end = s->bytes + s->length;
  while (p < end) {
    unsigned char c = *p;
    if (c == ' ' || c == '\t') {
      ++p;
      continue;
    }
    size_t n = (c == '\n' || c == '\r' || c >= 0xC2) ? isNewline(s, p) : 0;
    if (n != 0) {
      p += n;
      ++s->lineNumber;
      s->lineStart = static_cast<size_t>(p - s->bytes);
      continue;
    }
    if (c == '/' && (s->parseFlags & JCParseFlagComments) && p + 1 < end) {
      if (p[1] == '/') {
        p += 2;
        while (p < end) {
          size_t nl = isNewline(s, p);
          if (nl != 0) {
            p += nl;
            ++s->lineNumber;
            s->lineStart = static_cast<size_t>(p - s->bytes);
            break;
          }
          ++p;
        }
        continue;
      }
      if (p[1] == '*') {
        p += 2;
        bool closed = false;
        while (p < end && !closed) {
          if (*p == '*' && p + 1 < end && p[1] == '/') {
            p += 2;
            closed = true;
            break;
          }
          size_t nl = isNewline(s, p);
          if (nl != 0) {
            p += nl;
            ++s->lineNumber;
            s->lineStart = static_cast<size_t>(p - s->bytes);
          } else {
            ++p;
          }
        }
        continue;
      }
    }
    break;
  }
  s->atIndex = static_cast<size_t>(p - s->bytes);
}

inline void parseSkipWhitespace(JCParseState* s) {
  // Compact text: nothing to skip.
  if (s->atIndex < s->length) {
    unsigned char c = s->bytes[s->atIndex];
    if (c > ' ' && c != '/' && c < 0xC2) return;
  }
  parseSkipWhitespaceSlow(s);
}

// Makes sure the token buffer has 16 free bytes after `used`; returns false (error recorded)
// when it cannot grow.
inline bool tokenBufferReserve(JCParseState* s, size_t used) {
  JCManagedBuffer* buffer = &s->token.tokenBuffer;
  if (used + 16 <= buffer->bytes.length) return true;
  if (managedBufferResize(buffer, used + 1024) == nullptr) {
    reportError(s, "Internal error: Unable to resize temporary buffer. %s line #%d", "JSONDecoder",
                __LINE__);
    return false;
  }
  if (buffer->bytes.length > s->statistics.tokenBufferCapacity) {
    s->statistics.tokenBufferCapacity = buffer->bytes.length;
  }
  s->statistics.tokenBufferOnHeap = true;
  return true;
}

// Appends a code point to the token buffer.
inline bool appendCodePoint(JCParseState* s, UTF32 codePoint, size_t* used) {
  JCManagedBuffer* buffer = &s->token.tokenBuffer;
  UTF8* start = buffer->bytes.ptr + *used;
  UTF8* target = start;
  if (ConvertCodePointToUTF8(codePoint, &target, buffer->bytes.ptr + buffer->bytes.length,
                             (s->parseFlags & JCParseFlagLooseUnicode) != 0) ==
      ConversionTargetExhausted) {
    reportError(
        s, "Internal error: Unable to add UTF8 sequence to internal string buffer. %s line #%d",
        "JSONDecoder", __LINE__);
    return false;
  }
  *used += static_cast<size_t>(target - start);
  return true;
}

// The byte a one-letter escape stands for, by its letter; 0 for every other byte.
constexpr std::array<uint8_t, 256> kEscapedByte = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = 0x08;
  t['f'] = 0x0C;
  t['n'] = 0x0A;
  t['r'] = 0x0D;
  t['t'] = 0x09;
  return t;
}();

constexpr std::array<int8_t, 256> kHexDigitValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

inline int hexDigitValue(unsigned char c) { return kHexDigitValue[c]; }

// The hash of 8 bytes in memory order, as h = h * 33 + b from 0: pairs, then quads, then the
// two quads, each step one multiplication over lanes that cannot carry into each other.
inline uint64_t hashWord(uint64_t x) {
  // 16-bit lanes: b0 * 33 + b1, b2 * 33 + b3, ... (at most 8670).
  uint64_t pairs = (x & 0x00FF00FF00FF00FFULL) * 33 + ((x >> 8) & 0x00FF00FF00FF00FFULL);
  // 32-bit lanes: p0 * 33^2 + p1, p2 * 33^2 + p3 (below 2^24).
  uint64_t quads =
      (pairs & 0x0000FFFF0000FFFFULL) * (33 * 33) + ((pairs >> 16) & 0x0000FFFF0000FFFFULL);
  return (quads & 0xFFFFFFFFULL) * pow33(4) + (quads >> 32);
}

constexpr std::array<uint64_t, 9> kPowersOf33 = [] {
  std::array<uint64_t, 9> t{};
  for (int i = 0; i < 9; ++i) t[i] = pow33(i);
  return t;
}();

// Hashes `n` bytes into `hash` (h = h * 33 + b for each byte), eight bytes at a time. The 8 bytes
// before `p + n` must be readable when they lie at or after `lowest` (the start of the input): a
// short tail is then read as one word whose leading bytes are masked off.
inline uint64_t hashBytes(uint64_t hash, const unsigned char* p, size_t n,
                          const unsigned char* lowest) {
  while (n >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    hash = hash * pow33(8) + hashWord(x);
    p += 8;
    n -= 8;
  }
  if (n == 0) return hash;
  if (static_cast<size_t>(p - lowest) + n >= 8) {
    uint64_t x;
    std::memcpy(&x, p + n - 8, 8);
    x &= ~uint64_t{0} << (8 * (8 - n));
    return hash * kPowersOf33[n] + hashWord(x);
  }
  while (n-- > 0) hash = hash * 33 + *p++;
  return hash;
}

// The length of a two- or three-byte UTF-8 sequence at `p` that is well formed and names a
// code point that is certainly legal (U+0080 to U+07FF, U+1000 to U+CFFF, U+E000 to U+EFFF);
// 0 for every other sequence, which the full decoder judges.
inline size_t plainSequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = *p;
  if (lead >= 0xC2 && lead <= 0xDF) {
    return end - p >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (lead >= 0xE1 && lead <= 0xEE && lead != 0xED) {
    return end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
// A mask of the bytes among the 16 at `p` that need the string scanner's attention: a quote, a
// backslash, a control or a non-ASCII byte (bit i for byte i).
inline uint32_t specialByteMask16(__m128i x) {
  // A signed comparison: bytes of 0x80 or more are negative, so they count as below 0x20.
  __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  return static_cast<uint32_t>(_mm_movemask_epi8(special));
}
#endif

// True when the bytes from `p` to `next`, which ConvertSingleCodePointInUTF8 judged illegal, are
// text under the parse options: the well-formed sequence of a noncharacter under
// JCParseFlagLooseUnicode (every other illegal sequence is ill-formed, a surrogate or U+0000).
inline bool isLooseNoncharacter(const JCParseState* s, const unsigned char* p,
                                const unsigned char* next) {
  // Noncharacters take three or four bytes; a lead byte cut short by a byte that does not
  // continue it is judged alone and must not pass as a whole sequence.
  const size_t length = static_cast<size_t>(next - p);
  const size_t expected = *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : 0;
  return (s->parseFlags & JCParseFlagLooseUnicode) != 0 && length == expected &&
         IsLegalUTF8Sequence(p, length);
}

// The end of the run of plain bytes (no quote, backslash, control or non-ASCII byte) at `p`.
inline const unsigned char* plainRunEnd(const unsigned char* p, const unsigned char* end) {
  static_assert(std::endian::native == std::endian::little);
#if defined(__SSE2__)
  while (end - p >= 16) {
    uint32_t mask = specialByteMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (uint64_t mask = specialByteMask(x)) return p + (std::countr_zero(mask) >> 3);
    p += 8;
  }
  while (p < end && kStringByteClass[*p] == 0) ++p;
  return p;
}

// The value of the four hex digits at `p`, or a negative number when one of them is not a hex
// digit.
inline int32_t hex4Value(const unsigned char* p) {
  int32_t d0 = hexDigitValue(p[0]);
  int32_t d1 = hexDigitValue(p[1]);
  int32_t d2 = hexDigitValue(p[2]);
  int32_t d3 = hexDigitValue(p[3]);
  // A bad digit is -1, which sets every bit from its place up, the sign bit among them.
  return (d0 << 12) | (d1 << 8) | (d2 << 4) | d3;
}

// Writes a code point from U+0001 to U+FFFF as UTF-8 at `out` (four bytes are written, the
// sequence's length is returned), without a branch on the length.
inline size_t writeBMPCodePoint(unsigned char* out, uint32_t cp) {
  uint32_t two = 0x80C0u | (cp >> 6) | ((cp & 0x3Fu) << 8);
  uint32_t three = 0x8080E0u | (cp >> 12) | (((cp >> 6) & 0x3Fu) << 8) | ((cp & 0x3Fu) << 16);
  uint32_t word = cp < 0x800 ? two : three;
  word = cp < 0x80 ? cp : word;
  std::memcpy(out, &word, 4);
  return 1 + static_cast<size_t>(cp >= 0x80) + static_cast<size_t>(cp >= 0x800);
}

// Reads four hex digits at `p` into `value`. On a bad digit records the message and returns
// false; at the end of the input returns false with `*atEnd` set.
inline bool readHex4(JCParseState* s, const unsigned char* p, const unsigned char* end,
                     UTF32* value, bool* atEnd) {
  if (end - p >= 4) {
    int d0 = hexDigitValue(p[0]);
    int d1 = hexDigitValue(p[1]);
    int d2 = hexDigitValue(p[2]);
    int d3 = hexDigitValue(p[3]);
    if ((d0 | d1 | d2 | d3) >= 0) {
      *value = static_cast<UTF32>((d0 << 12) | (d1 << 8) | (d2 << 4) | d3);
      return true;
    }
  }
  UTF32 v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p + i >= end) {
      *atEnd = true;
      return false;
    }
    int digit = hexDigitValue(p[i]);
    if (digit < 0) {
      s->atIndex = static_cast<size_t>(p + i - s->bytes);
      reportError(s,
                  "Unexpected character found in \\u Unicode escape sequence.  Found '%c', "
                  "expected [0-9a-fA-F].",
                  p[i]);
      return false;
    }
    v = (v << 4) | static_cast<UTF32>(digit);
  }
  *value = v;
  return true;
}

// The slow path: from the first backslash or ill-formed sequence at `p`, unescapes into the token
// buffer (after the plain bytes already scanned); the decoded text is hashed once at the end.
int parseStringSlow(JCParseState* s, const unsigned char* start, const unsigned char* p) {
  const unsigned char* end = s->bytes + s->length;
  const bool loose = (s->parseFlags & JCParseFlagLooseUnicode) != 0;
  const bool lenient = loose || (s->parseFlags & JCParseFlagLenientUnicode) != 0;
  JCManagedBuffer* buffer = &s->token.tokenBuffer;
  size_t used = static_cast<size_t>(p - (start + 1));
  if (!tokenBufferReserve(s, used)) return 1;
  if (used <= 16 && end - (start + 1) >= 16) {
    // A short prefix (16 bytes are free) without a call.
    std::memcpy(buffer->bytes.ptr, start + 1, 16);
  } else {
    std::memcpy(buffer->bytes.ptr, start + 1, used);
  }
  auto failAt = [&](const unsigned char* where) {
    s->atIndex = static_cast<size_t>(where - s->bytes);
  };
  auto atEndOfInput = [&] {
    s->atIndex = s->length;
    return 1;
  };
  // The buffer as locals (stores through `out` could otherwise alias its fields), renewed when it
  // grows.
  unsigned char* out = buffer->bytes.ptr;
  size_t capacity = buffer->bytes.length;
  auto appendByte = [&](unsigned char b) { out[used++] = b; };
  // After a one-letter escape at `p - 2` that is repeated at `p`: the run of the same escape (a
  // run of quotes in JSON quoted inside JSON), four at a time.
  auto unescapeRepeats = [&](unsigned char decoded) {
    uint16_t escape;
    std::memcpy(&escape, p - 2, 2);
    const uint64_t four = 0x0001000100010001ULL * escape;
    const uint32_t decodedFour = 0x01010101u * decoded;
#if defined(__SSE2__)
    // Sixteen at a time while 32 bytes can be read and 32 are free.
    const __m128i sixteen = _mm_set1_epi16(static_cast<int16_t>(escape));
    const __m128i decodedSixteen = _mm_set1_epi8(static_cast<char>(decoded));
    while (end - p >= 32 && used + 32 <= capacity) {
      __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), sixteen);
      __m128i b =
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), sixteen);
      if (_mm_movemask_epi8(_mm_and_si128(a, b)) != 0xFFFF) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), decodedSixteen);
      used += 16;
      p += 32;
    }
#endif
    for (;;) {
      if (end - p >= 8 && used + 16 <= capacity) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        if (x == four) {
          std::memcpy(out + used, &decodedFour, 4);
          used += 4;
          p += 8;
          continue;
        }
      }
      if (end - p < 2 || used + 16 > capacity) break;
      uint16_t next;
      std::memcpy(&next, p, 2);
      if (next != escape) break;
      out[used++] = decoded;
      p += 2;
    }
  };

  for (;;) {
#if defined(__SSE2__)
    // The common rounds, while 32 bytes are free and 32 can be read: plain bytes are stored and
    // judged sixteen at a time, and a well-formed escape or sequence is decoded at once.
    // Everything else (the closing quote, errors, the end of the buffer or of the input, lone
    // surrogates, illegal code points) is left to the general round below. None of these rounds
    // writes more bytes than it reads, so up to `fastEnd` both conditions hold.
    const unsigned char* fastEnd = p - 1;
    if (used + 32 <= capacity && end - p >= 32) {
      fastEnd = std::min(end - 32, p + (capacity - used - 32));
    }
    while (p <= fastEnd) {
      // Each branch below is decided by one or two bytes read at `p`, so that a wrong guess (in
      // escape-dense text the next piece is anybody's guess) is found out early, and `p` moves by
      // a constant wherever it can.
      const unsigned char c = p[0];
      if (c == '\\') {
        const unsigned char e = p[1];
        if (e != 'u') {
          if (unsigned char decoded = kEscapedByte[e]) {
            out[used++] = decoded;
            // A run of the same escape (four of them at least) is taken four at a time.
            uint16_t escape;
            uint64_t next;
            std::memcpy(&escape, p, 2);
            std::memcpy(&next, p + 2, 8);
            p += 2;
            if (next == 0x0001000100010001ULL * escape) unescapeRepeats(decoded);
            continue;
          }
        } else if ((p[2] | 0x20) != 'd') {
          // U+0000 to U+CFFF and U+E000 to U+FFFF.
          const uint32_t cp = static_cast<uint32_t>(hex4Value(p + 2));
          if (cp - 1 < 0xCFFF || cp - 0xE000 < 0xFDD0 - 0xE000) {
            // Legal, no noncharacter among them.
            used += writeBMPCodePoint(out + used, cp);
            p += 6;
            continue;
          }
        } else if (p[6] == '\\' && p[7] == 'u') {
          const uint32_t cp = static_cast<uint32_t>(hex4Value(p + 2));
          const uint32_t low = static_cast<uint32_t>(hex4Value(p + 8));
          const uint32_t full = ((cp - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
          if (cp - 0xD800 < 0x400 && low - 0xDC00 < 0x400 && (full & 0xFFFE) != 0xFFFE) {
            // A legal surrogate pair.
            const uint32_t word = (0xF0u | (full >> 18)) | ((0x80u | ((full >> 12) & 0x3Fu)) << 8) |
                                  ((0x80u | ((full >> 6) & 0x3Fu)) << 16) |
                                  ((0x80u | (full & 0x3Fu)) << 24);
            std::memcpy(out + used, &word, 4);
            used += 4;
            p += 12;
            continue;
          }
        }
      } else if (c >= 0x80) {
        if (c < 0xE0) {
          if (c >= 0xC2 && (p[1] & 0xC0) == 0x80) {
            std::memcpy(out + used, p, 2);
            used += 2;
            p += 2;
            continue;
          }
        } else if (size_t k = plainSequenceLength(p, end)) {
          std::memcpy(out + used, p, 4);
          used += k;
          p += k;
          continue;
        }
      } else if (c != '"' && c >= 0x20) {
        // Plain bytes: sixteen stored and judged at once, and the one-letter escapes among them
        // taken one after another from that judgement (JSON quoted inside JSON) rather than each
        // from a new one.
        const unsigned char* block = p;
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), x);
        uint32_t mask = specialByteMask16(x);
        size_t from = 0;  // of the block: the bytes before it are decoded into `out` up to `used`
        for (;;) {
          if (mask == 0) {
            // The rest of the block is plain, and stored.
            if (from < 16) {
              used += 16 - from;
              from = 16;
            }
            p = block + from;
            break;
          }
          const size_t n = static_cast<size_t>(std::countr_zero(mask));
          used += n - from;
          const unsigned char* q = block + n;
          const unsigned char decoded = q[0] == '\\' ? kEscapedByte[q[1]] : 0;
          if (decoded == 0) {
            p = q;  // the round at `q` decides
            break;
          }
          // Output never outruns input here: at most 16 bytes are decoded, so the 16 stored after
          // them stay within the 32 free; and the block's bytes from `from` are readable.
          out[used++] = decoded;
          from = n + 2;
          mask &= ~uint32_t{0} << from;
          if (from < 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + from)));
          }
        }
        continue;
      }
      break;
    }
#endif
    // 16 bytes free at the top of every round: room for eight plain bytes or one escape.
    if (used + 16 > capacity) {
      if (!tokenBufferReserve(s, used)) return 1;
      out = buffer->bytes.ptr;
      capacity = buffer->bytes.length;
    }
    if (end - p >= 8) {
      // Eight plain bytes at a time, stored before they are judged: only those before the first
      // byte that needs attention are kept.
      uint64_t x;
      std::memcpy(&x, p, 8);
      uint64_t mask = specialByteMask(x);
      if (mask == 0) {
        std::memcpy(out + used, &x, 8);
        used += 8;
        p += 8;
        continue;
      }
      if (size_t n = static_cast<size_t>(std::countr_zero(mask)) >> 3) {
        std::memcpy(out + used, &x, 8);
        used += n;
        p += n;
      }
    } else {
      // Fewer than 8 bytes left: at most 7 plain ones, and 16 are free.
      while (p < end && kStringByteClass[*p] == 0) out[used++] = *p++;
      if (p >= end) return atEndOfInput();
    }
    unsigned char c = *p;
    if (c == '\\' && end - p >= 2) {
      if (unsigned char decoded = kEscapedByte[p[1]]) {
        // A one-letter escape, and the run of the same one that may follow.
        out[used++] = decoded;
        p += 2;
        if (end - p >= 2 && std::memcmp(p, p - 2, 2) == 0) unescapeRepeats(decoded);
        continue;
      }
    }
    if (c == '"') {
      s->token.ptr = start;
      s->token.length = static_cast<size_t>(p + 1 - start);
      s->token.value.ptr = buffer->bytes.ptr;
      s->token.value.length = used;
      s->token.value.valueType = JCValueTypeString;
      s->token.value.valueHash =
          hashBytes(kStringHashSeed, buffer->bytes.ptr, used, buffer->bytes.ptr);
      s->atIndex = static_cast<size_t>(p + 1 - s->bytes);
      return 0;
    }
    if (c < 0x20) {
      failAt(p);
      reportError(s, "Invalid character < 0x20 found in string: 0x%2.2x.", c);
      return 1;
    }
    if (c >= 0x80) {
      if (size_t n = plainSequenceLength(p, end)) {
        // At most 3 bytes; 16 are free.
        for (size_t k = 0; k < n; ++k) appendByte(p[k]);
        p += n;
        continue;
      }
      const UTF8* next = nullptr;
      UTF32 codePoint = 0;
      ConversionResult result = ConvertSingleCodePointInUTF8(p, end, &next, &codePoint);
      if (result == ConversionTruncated) {
        failAt(p);
        reportError(s, "End of buffer reached while parsing UTF8 in \"\" string.");
        return 1;
      }
      if (result == ConversionIllegal && !isLooseNoncharacter(s, p, next)) {
        if (!lenient) {
          failAt(p);
          reportError(s, "Illegal UTF8 sequence found in \"\" string.");
          return 1;
        }
        if (!appendCodePoint(s, 0xFFFD, &used)) return 1;
        p = next;
        continue;
      }
      // A well-formed sequence is at most 4 bytes; 16 are free.
      while (p < next) appendByte(*p++);
      continue;
    }

    // An escape.
    const unsigned char* escapeStart = p;
    if (++p >= end) return atEndOfInput();
    // One table look-up for the one-letter escapes instead of a branch per letter.
    if (unsigned char decoded = kEscapedByte[*p]) {
      appendByte(decoded);
      ++p;
      continue;
    }
    if (*p != 'u') {
      failAt(p);
      reportError(s, "Invalid escape sequence found in \"\" string.");
      return 1;
    }
    bool atEnd = false;
    UTF32 escaped = 0;
    if (!readHex4(s, p + 1, end, &escaped, &atEnd)) return atEnd ? atEndOfInput() : 1;
    p += 5;
    UTF32 codePoint = escaped;
    bool legal = !(escaped >= 0xDC00 && escaped <= 0xDFFF);
    if (escaped >= 0xD800 && escaped <= 0xDBFF) {
      // A high surrogate must be followed at once by a second escape.
      if (p >= end) return atEndOfInput();
      bool backslash = *p == '\\';
      if (backslash && p + 1 >= end) return atEndOfInput();
      if (!backslash || p[1] != 'u') {
        const unsigned char* offending = backslash ? p + 1 : p;
        if (!lenient) {
          failAt(offending);
          reportError(s,
                      "Required a second \\u Unicode escape sequence following a surrogate \\u "
                      "Unicode escape sequence.");
          return 1;
        }
        // U+FFFD, then the byte is read again: as ordinary text, or as the letter of an escape
        // whose backslash is at `p`.
        if (!appendCodePoint(s, 0xFFFD, &used)) return 1;
        continue;
      }
      UTF32 second = 0;
      if (!readHex4(s, p + 2, end, &second, &atEnd)) return atEnd ? atEndOfInput() : 1;
      p += 6;
      if (second >= 0xDC00 && second <= 0xDFFF) {
        codePoint = ((escaped - 0xD800) << 10) + (second - 0xDC00) + 0x10000;
      } else {
        legal = false;
      }
    }
    if (legal && isIllegalCodePoint(codePoint) && !(loose && isNoncharacter(codePoint))) {
      legal = false;
    }
    if (!legal) {
      if (!lenient) {
        failAt(escapeStart);
        reportError(s, "Illegal \\u Unicode escape sequence.");
        return 1;
      }
      codePoint = 0xFFFD;
    }
    if (!appendCodePoint(s, codePoint, &used)) return 1;
  }
}

int parseString(JCParseState* s) {
  const unsigned char* start = s->bytes + s->atIndex;
  const unsigned char* end = s->bytes + s->length;
  const unsigned char* p = start + 1;
  int failed = 0;
  for (;;) {
    p = plainRunEnd(p, end);
    if (p >= end) {
      s->atIndex = s->length;
      failed = 1;
      break;
    }
    unsigned char c = *p;
    uint8_t byteClass = kStringByteClass[c];
    if (byteClass == 1) {
      // The text lies in the input as it stands: hashed at once.
      s->token.ptr = start;
      s->token.length = static_cast<size_t>(p + 1 - start);
      s->token.value.ptr = start + 1;
      s->token.value.length = static_cast<size_t>(p - (start + 1));
      s->token.value.valueType = JCValueTypeString;
      s->token.value.valueHash =
          hashBytes(kStringHashSeed, start + 1, s->token.value.length, s->bytes);
      s->atIndex = static_cast<size_t>(p + 1 - s->bytes);
      return 0;
    }
    if (byteClass == 3) {
      s->atIndex = static_cast<size_t>(p - s->bytes);
      reportError(s, "Invalid character < 0x20 found in string: 0x%2.2x.", c);
      failed = 1;
      break;
    }
    if (byteClass == 4) {
      if (size_t n = plainSequenceLength(p, end)) {
        // Text in other scripts: one sequence after another without rescanning for plain runs.
        do {
          p += n;
        } while (p < end && *p >= 0x80 && (n = plainSequenceLength(p, end)) != 0);
        continue;
      }
      const UTF8* next = nullptr;
      UTF32 codePoint = 0;
      ConversionResult result = ConvertSingleCodePointInUTF8(p, end, &next, &codePoint);
      if (result == ConversionSucceeded ||
          (result == ConversionIllegal && isLooseNoncharacter(s, p, next))) {
        p = next;
        continue;
      }
    }
    failed = parseStringSlow(s, start, p);
    break;
  }
  if (failed) reportError(s, "Invalid string.");
  return failed;
}

// Decides overflow or underflow of a decimal text that could not be represented: the values out
// of range lie far above or far below 1.
bool decimalTextOverflows(const unsigned char* p, const unsigned char* end) {
  if (*p == '-') ++p;
  long long magnitude = 0;  // position of the first significant digit relative to the point
  bool seenSignificant = false;
  bool afterPoint = false;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenSignificant) {
      if (*p != '0') {
        seenSignificant = true;
        if (!afterPoint) ++magnitude;
      } else if (afterPoint) {
        --magnitude;
      }
    } else if (!afterPoint) {
      ++magnitude;
    }
  }
  long long exponent = 0;
  if (p < end) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p < end; ++p) {
      if (exponent < 1000000000LL) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// Exact conversions of a decimal mantissa `w` (at most 19 digits) times 10^e10: false when the
// general conversion must decide (the rare ambiguous products, and results that overflow or
// underflow, whose messages the general conversion produces).
inline bool fastDecimalToDouble(uint64_t w, int64_t e10, double* out) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Both operands exact in a double: the product or quotient is rounded once (Clinger).
  if (w <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    double m = static_cast<double>(w);
    *out = e10 >= 0 ? m * kPowersOfTen[e10] : m / kPowersOfTen[-e10];
    return true;
  }
  if (w == 0) {
    *out = 0;
    return true;
  }
  // The Eisel-Lemire conversion: a 128-bit product with a truncated power of five decides the
  // correctly rounded result, or says that it cannot (a negative power).
  using Binary = fast_float::binary_format<double>;
  fast_float::adjusted_mantissa am = fast_float::compute_float<Binary>(e10, w);
  if (am.power2 <= 0 || am.power2 >= Binary::infinite_power()) return false;
  uint64_t bits = am.mantissa | (static_cast<uint64_t>(am.power2) << 52);
  std::memcpy(out, &bits, 8);
  return true;
}

// Sets the token to the converted number `number` of type `valueType` whose text runs from
// `start` to `p`, with its value hash: the type, the seed, the integer value, then the 8 bytes in
// memory order.
inline void setNumberToken(JCParseState* s, const unsigned char* start, const unsigned char* p,
                           uint64_t valueType, uint64_t bits) {
  JCTokenValue& value = s->token.value;
  s->token.ptr = start;
  s->token.length = static_cast<size_t>(p - start);
  value.valueType = valueType;
  value.number.unsignedLongLongValue = bits;
  uint64_t hash = valueType + kStringHashSeed;
  if (valueType != JCValueTypeDouble) hash += bits;
  value.valueHash = hash * pow33(8) + hashWord(bits);
  value.ptr = reinterpret_cast<const unsigned char*>(&value.number);
  value.length = 8;
  s->atIndex = static_cast<size_t>(p - s->bytes);
}

// Reads the run of decimal digits at `p` (8 bytes readable), at most 8 of them, adding them to
// `*mantissa` (modulo 2^64); returns how many there were.
inline size_t addDigitRun(const unsigned char* p, uint64_t* mantissa) {
  static constexpr uint64_t kPowers[9] = {1,      10,      100,      1000,     10000,
                                          100000, 1000000, 10000000, 100000000};
  uint64_t x;
  std::memcpy(&x, p, 8);
  // Non-zero bytes where a byte is not a digit (a carry out of a byte only reaches later bytes).
  uint64_t other = ((x & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                   (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL);
  uint64_t marks =
      (((other & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | other) & 0x8080808080808080ULL;
  size_t n = static_cast<size_t>(std::countr_zero(marks)) >> 3;
  if (n == 0) return 0;
  // The digits moved to the end of the word read as eight digits with leading zeros.
  x = (x - 0x3030303030303030ULL) << (64 - 8 * n);
  x = (x * 10) + (x >> 8);
  x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  *mantissa = *mantissa * kPowers[n] + x;
  return n;
}

// Adds the digits at `p` to `*mantissa` (modulo 2^64); returns the end of the digits.
inline const unsigned char* addDigits(const unsigned char* p, const unsigned char* end,
                                      uint64_t* mantissa) {
  while (end - p >= 8) {
    size_t n = addDigitRun(p, mantissa);
    p += n;
    if (n < 8) return p;
  }
  while (p < end && isDigit(*p)) *mantissa = *mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
  return p;
}

// Sets the token to the decimal `mantissa` times 10^`e10`, when it converts exactly without the
// general conversion; false, changing nothing, otherwise.
inline bool setDecimalToken(JCParseState* s, const unsigned char* start, const unsigned char* p,
                            bool isNegative, uint64_t mantissa, int64_t e10) {
  double d;
  if (!fastDecimalToDouble(mantissa, e10, &d)) return false;
  if (isNegative) d = -d;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  setNumberToken(s, start, p, JCValueTypeDouble, bits);
  return true;
}

// Sets the token to the integer `mantissa` (negated when `isNegative`); false, changing nothing,
// for the texts the full state machine decides.
inline bool setIntegerToken(JCParseState* s, const unsigned char* start, const unsigned char* p,
                            bool isNegative, uint64_t mantissa) {
  if (isNegative) {
    // "-0" is negative zero, a double; magnitudes beyond 2^63 are errors.
    if (mantissa == 0 || mantissa > (uint64_t{1} << 63)) return false;
    setNumberToken(s, start, p, JCValueTypeLongLong, 0 - mantissa);
  } else {
    setNumberToken(s, start, p, JCValueTypeUnsignedLongLong, mantissa);
  }
  return true;
}

// True when the 8 bytes of `x` are all decimal digits.
inline bool isEightDigits(uint64_t x) {
  return (((x & 0xF0F0F0F0F0F0F0F0ULL) |
           (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) == 0x3333333333333333ULL);
}

// The value of eight decimal digits in memory order.
inline uint64_t eightDigitsValue(uint64_t x) {
  x -= 0x3030303030303030ULL;
  x = (x * 10) + (x >> 8);
  return (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

#if defined(__SSE2__)
// Reads the digits among the 16 bytes at `p` up to the first other byte: returns how many there
// are, and sets `*value` to them followed by zeros to sixteen digits.
inline size_t leadingDigits16(const unsigned char* p, uint64_t* value) {
  // 0xFF for the first n of the 16 bytes at kKeepFirst + 16 - n.
  alignas(16) static constexpr uint8_t kKeepFirst[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF};
  __m128i d =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const auto n =
      static_cast<size_t>(std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(isDigit))));
  d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepFirst + 16 - n)));
  // Pairs, quads, then two runs of eight digits, each step one multiply-add over 16-bit lanes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1);
  __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), tens),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), tens));
  __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  __m128i eights = _mm_madd_epi16(_mm_packs_epi32(quads, quads),
                                  _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  *value = (both & 0xFFFFFFFFULL) * 100000000ULL + (both >> 32);
  return n;
}
#endif

// parseNumberFast where at least 48 bytes of input follow the number's start, so that no
// read needs a bound: digit runs are cut at 20 digits, beyond which the number is not common.
[[gnu::always_inline]] inline bool parseNumberInside(JCParseState* s, const unsigned char* start) {
  const unsigned char* p = start;
  const bool isNegative = *p == '-';
  p += isNegative;
  uint64_t mantissa = 0;
  const unsigned char* digitsStart = p;
  if (*p == '0') {
    ++p;
  } else {
    if (static_cast<unsigned>(*p) - '0' > 9) return false;
    // Up to eight digits at once, without a branch on how many there are.
    const size_t n = addDigitRun(p, &mantissa);
    p += n;
    if (n == 8) {
      unsigned digit = static_cast<unsigned>(*p) - '0';
      while (digit <= 9 && p - digitsStart < 20) {
        mantissa = mantissa * 10 + digit;
        digit = static_cast<unsigned>(*++p) - '0';
      }
    }
  }
  const size_t digits = static_cast<size_t>(p - digitsStart);
  if (*p == '.') {
    const unsigned char* fractionStart = ++p;
    int64_t e10;
#if defined(__SSE2__)
    if (digits <= 3) {
      // Up to sixteen digits at once, read as sixteen with trailing zeros: the mantissa then
      // holds the whole part times 10^16 (below 10^19) plus them, for 10^-16.
      uint64_t sixteen;
      const size_t n = leadingDigits16(p, &sixteen);
      mantissa = mantissa * 10000000000000000ULL + sixteen;
      p += n;
      e10 = -16;
      if (n == 16) {
        unsigned digit = static_cast<unsigned>(*p) - '0';
        while (digit <= 9 && p - fractionStart < 20) {
          mantissa = mantissa * 10 + digit;
          --e10;
          digit = static_cast<unsigned>(*++p) - '0';
        }
      }
    } else
#endif
    {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if (isEightDigits(x)) {
        mantissa = mantissa * 100000000ULL + eightDigitsValue(x);
        p += 8;
      }
      // The rest of the digits (up to eight) at once, then any beyond them one by one.
      p += addDigitRun(p, &mantissa);
      unsigned digit = static_cast<unsigned>(*p) - '0';
      while (digit <= 9 && p - fractionStart < 20) {
        mantissa = mantissa * 10 + digit;
        digit = static_cast<unsigned>(*++p) - '0';
      }
      e10 = -(p - fractionStart);
    }
    const size_t fractionDigits = static_cast<size_t>(p - fractionStart);
    if (fractionDigits == 0 || (*p | 0x20) == 'e' || digits + fractionDigits > 19) return false;
    return setDecimalToken(s, start, p, isNegative, mantissa, e10);
  }
  if ((*p | 0x20) == 'e' || digits > 19) return false;
  return setIntegerToken(s, start, p, isNegative, mantissa);
}

// The common numbers: at most 19 digits, no exponent, more input after them. Returns false,
// having changed nothing, for every other text (which the full state machine then reads).
inline bool parseNumberFast(JCParseState* s) {
  const unsigned char* start = s->bytes + s->atIndex;
  const unsigned char* end = s->bytes + s->length;
  if (end - start >= 48) return parseNumberInside(s, start);
  const unsigned char* p = start;
  const bool isNegative = *p == '-';
  if (isNegative && ++p >= end) return false;
  uint64_t mantissa = 0;
  const unsigned char* digitsStart = p;
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    p = addDigits(p, end, &mantissa);
  } else {
    return false;
  }
  size_t digits = static_cast<size_t>(p - digitsStart);
  if (p >= end) return false;
  if (*p == '.') {
    const unsigned char* fractionStart = ++p;
    p = addDigits(p, end, &mantissa);
    size_t fractionDigits = static_cast<size_t>(p - fractionStart);
    if (fractionDigits == 0 || p >= end || *p == 'e' || *p == 'E') return false;
    if (digits + fractionDigits > 19) return false;
    return setDecimalToken(s, start, p, isNegative, mantissa,
                           -static_cast<int64_t>(fractionDigits));
  }
  if (*p == 'e' || *p == 'E' || digits > 19) return false;
  return setIntegerToken(s, start, p, isNegative, mantissa);
}

// Every number text the fast path leaves: the full state machine, with its errors.
[[gnu::noinline]] int parseNumberSlow(JCParseState* s) {
  const unsigned char* start = s->bytes + s->atIndex;
  const unsigned char* end = s->bytes + s->length;
  const unsigned char* p = start;
  bool isNegative = false;
  bool isFloat = false;
  const unsigned char* bad = nullptr;
  // The digits as one integer while it fits, the digits after the point, and the exponent.
  uint64_t mantissa = 0;
  bool mantissaOverflow = false;
  int mantissaDigits = 0;  // digits taken so far; 19 always fit in 64 bits
  int64_t fractionDigits = 0;
  int64_t exponent = 0;
  bool negativeExponent = false;
  // Eight digits at once while they cannot overflow the mantissa.
  auto addEightDigits = [&](const unsigned char*& q, int64_t* counter) {
    while (end - q >= 8 && mantissaDigits <= 11) {
      uint64_t x;
      std::memcpy(&x, q, 8);
      if (((x & 0xF0F0F0F0F0F0F0F0ULL) |
           (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) != 0x3333333333333333ULL) {
        return;
      }
      x -= 0x3030303030303030ULL;
      x = (x * 10) + (x >> 8);
      x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
           (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
          32;
      mantissa = mantissa * 100000000ULL + x;
      mantissaDigits += 8;
      if (counter) *counter += 8;
      q += 8;
    }
  };
  auto addDigit = [&](unsigned char c) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (mantissaDigits < 19) {
      mantissa = mantissa * 10 + digit;
      ++mantissaDigits;
    } else if (mantissa > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      mantissaOverflow = true;
    } else {
      mantissa = mantissa * 10 + digit;
    }
  };

  // The state machine: the byte that cannot continue the number ends it without being part of it.
  if (*p == '-') {
    isNegative = true;
    if (++p >= end) goto ended;
  }
  if (*p == '0') {
    if (++p >= end) goto ended;
  } else if (*p >= '1' && *p <= '9') {
    addEightDigits(p, nullptr);
    if (p >= end) goto ended;
    while (isDigit(*p)) {
      addDigit(*p);
      if (++p >= end) goto ended;
    }
  } else {
    bad = p;
    goto invalid;
  }
  if (*p == '.') {
    isFloat = true;
    if (++p >= end) goto ended;
    if (!isDigit(*p)) {
      bad = p;
      goto invalid;
    }
    addEightDigits(p, &fractionDigits);
    if (p >= end) goto ended;
    while (isDigit(*p)) {
      addDigit(*p);
      ++fractionDigits;
      if (++p >= end) goto ended;
    }
  }
  if (*p == 'e' || *p == 'E') {
    isFloat = true;
    if (++p >= end) goto ended;
    if (*p == '+' || *p == '-') {
      negativeExponent = *p == '-';
      if (++p >= end) goto ended;
    }
    if (!isDigit(*p)) {
      bad = p;
      goto invalid;
    }
    do {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      if (++p >= end) goto ended;
    } while (isDigit(*p));
  }

  {
    size_t length = static_cast<size_t>(p - start);
    JCTokenValue& value = s->token.value;
    s->token.ptr = start;
    s->token.length = length;
    if (length == 2 && isNegative && start[1] == '0') isFloat = true;  // "-0" is negative zero
    auto textOf = [&] { return std::string(reinterpret_cast<const char*>(start), length); };
    if (isFloat) {
      double d = 0;
      int64_t e10 = (negativeExponent ? -exponent : exponent) - fractionDigits;
      if (!mantissaOverflow && fastDecimalToDouble(mantissa, e10, &d)) {
        if (isNegative) d = -d;
      } else {
        auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(start),
                                         reinterpret_cast<const char*>(p), d);
        if (ec == std::errc::result_out_of_range) {
          reportError(s, "The value '%s' could not be represented as a 'double' due to %s.",
                      textOf().c_str(), decimalTextOverflows(start, p) ? "overflow" : "underflow");
          reportError(s, "Invalid number.");
          return 1;
        }
        if (ec != std::errc() || ptr != reinterpret_cast<const char*>(p)) {
          reportError(
              s, "The conversion function did not consume all of the number tokens characters.");
          reportError(s, "Invalid number.");
          return 1;
        }
      }
      value.valueType = JCValueTypeDouble;
      value.number.doubleValue = d;
    } else if (isNegative) {
      constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(1) << 63;
      if (mantissaOverflow || mantissa > kMinMagnitude) {
        reportError(s, "The value '%s' exceeded the minimum value that could be represented: %lld.",
                    textOf().c_str(), std::numeric_limits<long long>::min());
        reportError(s, "Invalid number.");
        return 1;
      }
      value.valueType = JCValueTypeLongLong;
      value.number.longLongValue = static_cast<int64_t>(0 - mantissa);
    } else {
      if (mantissaOverflow) {
        reportError(s, "The value '%s' exceeded the maximum value that could be represented: %llu.",
                    textOf().c_str(), std::numeric_limits<unsigned long long>::max());
        reportError(s, "Invalid number.");
        return 1;
      }
      value.valueType = JCValueTypeUnsignedLongLong;
      value.number.unsignedLongLongValue = mantissa;
    }
    // The value hash: the type, the seed, the integer value, then the 8 bytes in memory order.
    uint64_t hash = value.valueType + kStringHashSeed;
    if (value.valueType != JCValueTypeDouble) hash += value.number.unsignedLongLongValue;
    value.valueHash = hash * pow33(8) + hashWord(value.number.unsignedLongLongValue);
    value.ptr = reinterpret_cast<const unsigned char*>(&value.number);
    value.length = 8;
    s->atIndex = static_cast<size_t>(p - s->bytes);
    return 0;
  }

ended:
  s->atIndex = s->length;
  reportError(s, "Invalid number.");
  return 1;
invalid:
  s->atIndex = static_cast<size_t>(bad - s->bytes);
  reportError(s, "Invalid number.");
  return 1;
}

int parseNumber(JCParseState* s) {
  const bool inside = s->length - s->atIndex >= 48;
  if (inside ? parseNumberInside(s, s->bytes + s->atIndex) : parseNumberFast(s)) {
    return 0;
  }
  return parseNumberSlow(s);
}

int parseNextTokenSlow(JCParseState* s) {
  parseSkipWhitespace(s);
  JCParseToken& token = s->token;
  token.type = JCTokenTypeInvalid;
  int failed = 1;
  const unsigned char* p = s->bytes + s->atIndex;
  const unsigned char* end = s->bytes + s->length;
  if (p < end) {
    token.ptr = p;
    token.length = 1;
    uint64_t type = JCTokenTypeInvalid;
    size_t literal = 0;
    switch (*p) {
      case '"':
        failed = parseString(s);
        type = JCTokenTypeString;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        failed = parseNumber(s);
        type = JCTokenTypeNumber;
        break;
      case '{':
        type = JCTokenTypeObjectBegin;
        literal = 1;
        break;
      case '}':
        type = JCTokenTypeObjectEnd;
        literal = 1;
        break;
      case '[':
        type = JCTokenTypeArrayBegin;
        literal = 1;
        break;
      case ']':
        type = JCTokenTypeArrayEnd;
        literal = 1;
        break;
      case ':':
        type = JCTokenTypeSeparator;
        literal = 1;
        break;
      case ',':
        type = JCTokenTypeComma;
        literal = 1;
        break;
      // A literal counts only when at least one more byte follows it.
      case 't':
        if (end - p > 4 && std::memcmp(p, "true", 4) == 0) {
          type = JCTokenTypeTrue;
          literal = 4;
        }
        break;
      case 'f':
        if (end - p > 5 && std::memcmp(p, "false", 5) == 0) {
          type = JCTokenTypeFalse;
          literal = 5;
        }
        break;
      case 'n':
        if (end - p > 4 && std::memcmp(p, "null", 4) == 0) {
          type = JCTokenTypeNull;
          literal = 4;
        }
        break;
      default:
        break;
    }
    if (literal != 0) {
      token.length = literal;
      s->atIndex += literal;
      failed = 0;
    }
    if (!failed) token.type = type;
  }
  if (failed) reportError(s, "%s", kUnexpectedToken);
  return failed;
}

// Structural tokens by byte: their token type, 0 for every other byte.
constexpr std::array<uint8_t, 256> kStructuralToken = [] {
  std::array<uint8_t, 256> t{};
  t['{'] = JCTokenTypeObjectBegin;
  t['}'] = JCTokenTypeObjectEnd;
  t['['] = JCTokenTypeArrayBegin;
  t[']'] = JCTokenTypeArrayEnd;
  t[':'] = JCTokenTypeSeparator;
  t[','] = JCTokenTypeComma;
  return t;
}();

// Reads the next token. A structural character right at the scan position (compact text) is
// taken here; everything else goes through the full scanner.
inline int parseNextToken(JCParseState* s) {
  if (s->atIndex < s->length) {
    const unsigned char* p = s->bytes + s->atIndex;
    if (uint8_t type = kStructuralToken[*p]) {
      s->token.ptr = p;
      s->token.length = 1;
      s->token.type = type;
      ++s->atIndex;
      return 0;
    }
    // Strings and numbers right at the scan position go straight to their scanners.
    const bool isString = *p == '"';
    if (isString || isDigit(*p) || *p == '-') {
      s->token.ptr = p;
      s->token.length = 1;
      s->token.type = JCTokenTypeInvalid;
      if ((isString ? parseString(s) : parseNumber(s)) != 0) {
        reportError(s, "%s", kUnexpectedToken);
        return 1;
      }
      s->token.type = isString ? JCTokenTypeString : JCTokenTypeNumber;
      return 0;
    }
  }
  return parseNextTokenSlow(s);
}

// ---- Values, the cache and the object stack -------------------------------------------------

void ageTokenCache(JCParseState* s) {
  JCTokenCache& cache = s->cache;
  cache.prng_lfsr = (cache.prng_lfsr >> 1) ^ ((0u - (cache.prng_lfsr & 1u)) & 0x80200003u);
  cache.ageTable[cache.prng_lfsr & (cache.count - 1)] >>= 1;
}

// Constructs the number of value type `valueType` whose 8 bytes are `bits` in the raw storage at
// `slot`.
inline void constructNumber(uint64_t valueType, uint64_t bits, Value* slot) {
  switch (valueType) {
    case JCValueTypeLongLong:
      new (slot) Value(base::Integer{bits, false});
      break;
    case JCValueTypeUnsignedLongLong:
      // Values that fit are signed integers; only those above 2^63-1 are unsigned.
      new (slot) Value(
          base::Integer{bits, bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())});
      break;
    default:
      new (slot) Value(std::bit_cast<double>(bits));
  }
}

inline JCDocument* documentOf(JCParseState* s);

// Constructs a value sharing the text of cache slot `item`. Inside a document the value borrows
// the text, which the document holds once (see JCDocument); a mutable result holds a reference.
[[gnu::noinline]] void constructSharedTextSlow(JCParseState* s, JCTokenCacheItem* item,
                                               Value* slot) {
  if (s->makeMutable) {
    new (slot) Value(base::ValueStorage::sharedText(item->text));
    return;
  }
  documentOf(s)->holdText(item->text);
  item->documentTextSerial = static_cast<uint32_t>(s->parseSerial);
  new (slot) Value(base::ValueStorage::sharedText(base::TextRef(item->text.get())));
}

inline void constructSharedText(JCParseState* s, JCTokenCacheItem* item, Value* slot) {
  if (s->makeMutable || item->documentTextSerial != static_cast<uint32_t>(s->parseSerial)) {
    constructSharedTextSlow(s, item, slot);
  } else {
    new (slot) Value(base::ValueStorage::sharedText(base::TextRef(item->text.get())));
  }
}

// Constructs the token's string or number value in the raw storage at `slot`. A long string
// whose cache slot holds its text shares that text; another one of an immutable parse is kept
// in the document's memory (where every value of such a parse lives).
inline void constructValue(JCParseState* s, const JCTokenValue& value, Value* slot) {
  if (value.valueType != JCValueTypeString) {
    constructNumber(value.valueType, value.number.unsignedLongLongValue, slot);
  } else if (value.matchedItem != nullptr && value.matchedItem->text) {
    constructSharedText(s, value.matchedItem, slot);
  } else if (value.length > Value::kInlineText && !s->makeMutable) {
    JCDocument* document = documentOf(s);
    char* text = static_cast<char*>(document->allocateBytes(value.length));
    std::memcpy(text, value.ptr, value.length);
    new (slot) Value(base::ValueStorage::borrowedText(text, value.length));
  } else {
    new (slot) Value(std::in_place_type<std::string>, reinterpret_cast<const char*>(value.ptr),
                     value.length);
  }
}

// Compares `n` bytes (sizeof(Word) <= n <= 2 * sizeof(Word)) as two overlapping words.
template <typename Word>
inline bool sameWords(const char* a, const unsigned char* b, size_t n) {
  Word a0;
  Word b0;
  Word a1;
  Word b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return a0 == b0 && a1 == b1;
}

inline bool sameBytes(const char* cached, const JCTokenValue& value) {
  size_t n = value.length;
  if (n >= 8 && n <= 16) return sameWords<uint64_t>(cached, value.ptr, n);
  if (n >= 4 && n < 8) return sameWords<uint32_t>(cached, value.ptr, n);
  return std::memcmp(cached, value.ptr, n) == 0;
}

// The probe run of the value cache for a value of `type` and `length` with `hash`: up to four
// slots, the first at hash & mask and probe x (from 0) at hash + (x + 1) * (length + valueType + 3)
// after it. Returns the slot holding the value (`isEqual(slot)` is asked only of slots with the
// same hash and type), whose age then rises. Otherwise returns kDecodeCacheSlots with `*chosen` the
// slot to store the value in (the free slot that ended the run, or the first slot of age 0 met
// before it; kDecodeCacheSlots for none), having halved the age of each older slot met before one
// was chosen and aged the cache twice for each.
template <typename IsEqual>
inline size_t cacheProbe(JCParseState* s, uint64_t hash, uint8_t type, uint64_t length,
                         const IsEqual& isEqual, size_t* chosen) {
  JCTokenCache& cache = s->cache;
  constexpr size_t mask = kDecodeCacheSlots - 1;
  const uint64_t step = length + type + 3;
  uint64_t probe = hash;
  size_t bucket = hash & mask;
  *chosen = kDecodeCacheSlots;
#pragma GCC unroll 4
  for (size_t x = 0; x < kCacheProbes; ++x) {
    const uint8_t slotType = cache.slotType[bucket];
    if (slotType == 0) {
      *chosen = bucket;
      break;
    }
    if (cache.slotHash[bucket] == hash && slotType == type && isEqual(bucket)) {
      cache.ageTable[bucket] = static_cast<uint8_t>((cache.ageTable[bucket] << 1) | 1);
      return bucket;
    }
    if (*chosen == kDecodeCacheSlots) {
      if (cache.ageTable[bucket] == 0) {
        *chosen = bucket;
      } else {
        cache.ageTable[bucket] >>= 1;
        ageTokenCache(s);
        ageTokenCache(s);
      }
    }
    probe += step;
    bucket = probe & mask;
  }
  return kDecodeCacheSlots;
}

// cachedObjects for a number of value type `type` whose 8 bytes are `word`: compared as one
// word. A slot's item is touched only when the number replaces a string there (a number's item
// holds nothing). Returns the slot's item that matched or took the number (none when no slot
// would).
inline JCTokenCacheItem* cacheNumber(JCParseState* s, uint64_t hash, uint8_t type, uint64_t word) {
  JCTokenCache& cache = s->cache;
  size_t chosen;
  const size_t hit = cacheProbe(
      s, hash, type, 8, [&](size_t slot) { return cache.slotWord[slot] == word; }, &chosen);
  if (hit != kDecodeCacheSlots) return &cache.items[hit];
  if (chosen == kDecodeCacheSlots) return nullptr;
  JCTokenCacheItem* item = &cache.items[chosen];
  if (cache.slotType[chosen] == JCValueTypeString) {
    // The string's shared text and document key go with it; its byte storage stays for reuse.
    item->text = base::TextRef();
    item->documentKeySerial = 0;
  }
  cache.slotWord[chosen] = word;
  cache.slotType[chosen] = type;
  cache.slotHash[chosen] = hash;
  cache.slotLength[chosen] = 8;
  cache.ageTable[chosen] = 0;
  return item;
}

// cachedObjects for a number token.
inline void cachedNumber(JCParseState* s) {
  JCTokenValue& value = s->token.value;
  value.matchedItem = cacheNumber(s, value.valueHash, static_cast<uint8_t>(value.valueType),
                                  value.number.unsignedLongLongValue);
}

// A string found in the cache at `slot` (its age already raised): the token's item.
inline void cacheStringHit(JCParseState* s, size_t slot) {
  JCTokenValue& value = s->token.value;
  JCTokenCacheItem* item = &s->cache.items[slot];
  value.matchedItem = item;
  if (value.length >= kSharedTextMinLength && !item->text) {
    // Met again: from now on its values share one text instead of a copy each. (Without
    // memory for it, the value is a copy as before.)
    try {
      item->text = base::TextRef(base::SharedText::make(item->bytes.data(), item->length));
      item->documentTextSerial = 0;  // a new text: no document holds it yet
    } catch (const std::bad_alloc&) {
    }
  }
}

// Looks the token's value up in the cache, storing it on a miss when a slot is free or old
// enough; sets `matchedItem`. Our strings and numbers are values, so the object handed out is
// always made from the token's bytes, which equal the cached ones on a hit.
void cachedObjects(JCParseState* s) {
  JCTokenValue& value = s->token.value;
  if (value.valueType != JCValueTypeString) return cachedNumber(s);
  value.matchedItem = nullptr;
  if (value.length == 0) return;  // never cached
  JCTokenCache& cache = s->cache;
  const uint64_t hash = value.valueHash;
  const auto type = static_cast<uint8_t>(value.valueType);
  const auto length = static_cast<uint32_t>(value.length);
  size_t chosen;
  const size_t hit = cacheProbe(
      s, hash, type, value.length,
      [&](size_t slot) {
        return cache.slotLength[slot] == length && sameBytes(cache.items[slot].bytes.data(), value);
      },
      &chosen);
  if (hit != kDecodeCacheSlots) {
    cacheStringHit(s, hit);
    return;
  }
  if (chosen == kDecodeCacheSlots) return;
  JCTokenCacheItem* item = &cache.items[chosen];
  if (item->text) item->text = base::TextRef();
  item->documentKeySerial = 0;
  try {
    item->bytes.assign(value.ptr, value.length);
  } catch (const std::bad_alloc&) {
    cache.slotType[chosen] = 0;
    cache.slotHash[chosen] = 0;
    cache.slotLength[chosen] = 0;
    item->platformHash = 0;
    item->length = 0;
    return;
  }
  if (item->bytes.capacity() > 256 && !item->listedLarge) {
    item->listedLarge = true;
    cache.largeSlots.push_back(chosen);
  }
  item->length = value.length;
  item->platformHash = 0;
  cache.slotType[chosen] = type;
  cache.slotPlain[chosen] = value.ptr >= s->bytes && value.ptr < s->bytes + s->length;
  cache.slotHash[chosen] = hash;
  cache.slotLength[chosen] = length;
  cache.ageTable[chosen] = 0;
  value.matchedItem = item;
}

// The key hash of a string token: memoised in its cache slot. The dictionary's string hash is
// the same seeded hash the scanner computed, so the token's value hash is that hash.
inline uint64_t hashKey(JCParseState* s) {
  JCTokenValue& value = s->token.value;
  if (value.matchedItem != nullptr) {
    if (value.matchedItem->platformHash == 0) value.matchedItem->platformHash = value.valueHash;
    return value.matchedItem->platformHash;
  }
  return value.valueHash;
}

int objectStackResize(JCParseState* s, size_t newCount) {
  JCObjectStack& stack = s->objectStack;
  size_t rounded = newCount + ((stack.roundUpTo - (newCount % stack.roundUpTo)) % stack.roundUpTo);
  if (rounded <= stack.count) return 0;
  Value* objects = nullptr;
  JCPendingKey* keys = nullptr;
  uint64_t* hashes = nullptr;
  objects = static_cast<Value*>(::operator new(rounded * sizeof(Value), std::nothrow));
  keys = static_cast<JCPendingKey*>(::operator new(rounded * sizeof(JCPendingKey), std::nothrow));
  hashes = static_cast<uint64_t*>(::operator new(rounded * sizeof(uint64_t), std::nothrow));
  if (objects == nullptr || keys == nullptr || hashes == nullptr) {
    ::operator delete(objects);
    ::operator delete(keys);
    ::operator delete(hashes);
    return 1;
  }
  base::ValueStorage::relocate(objects, stack.objects, stack.index);
  std::memcpy(keys, stack.keys, stack.index * sizeof(JCPendingKey));
  std::memcpy(hashes, stack.cfHashes, stack.index * sizeof(uint64_t));
  if (stack.flags & JCObjectStackMustFree) {
    ::operator delete(stack.objects);
    ::operator delete(stack.keys);
    ::operator delete(stack.cfHashes);
  }
  stack.objects = objects;
  stack.keys = keys;
  stack.cfHashes = hashes;
  stack.count = rounded;
  stack.flags = JCObjectStackOnHeap | JCObjectStackMustFree;
  if (rounded > s->statistics.objectStackCount) s->statistics.objectStackCount = rounded;
  s->statistics.objectStackOnHeap = true;
  return 0;
}

// Ends the values of entries `start` to `end` of the stack; `borrowed`: they were made for a
// document (see JCDocument::endMember).
inline void objectStackEnd(JCObjectStack* stack, size_t start, size_t end, bool borrowed) {
  for (size_t i = start; i < end; ++i) {
    if (borrowed) {
      JCDocument::endMember(&stack->objects[i]);
    } else {
      stack->objects[i].~Value();
    }
  }
}

void objectStackRelease(JCObjectStack* stack, bool borrowed) {
  objectStackEnd(stack, 0, stack->index, borrowed);
  if (stack->flags & JCObjectStackMustFree) {
    ::operator delete(stack->objects);
    ::operator delete(stack->keys);
    ::operator delete(stack->cfHashes);
  }
  *stack = JCObjectStack{};
}

// Drops the entries pushed since `start` (their values were taken over or are released).
inline void objectStackPopTo(JCParseState* s, size_t start) {
  JCObjectStack* stack = &s->objectStack;
  objectStackEnd(stack, start, stack->index, !s->makeMutable);
  stack->index = start;
}

// The document the containers of an immutable parse are made in; none for mutable ones.
inline JCDocument* documentOf(JCParseState* s) {
  if (s->makeMutable) return nullptr;
  if (s->document == nullptr) {
    void* unused = nullptr;
    s->document = std::allocate_shared<JCDocument>(JCTrailingAllocator<JCDocument>(0, &unused));
  }
  return s->document.get();
}

// Sets the key of entry `entry` to the current string token. In an immutable parse the key is
// the document's text of it, made once per document for a key the cache holds. Otherwise bytes
// decoded into the token buffer, which the next string overwrites, are kept for the rest of the
// parse.
inline void objectStackSetKey(JCParseState* s, size_t entry, uint64_t keyHash) {
  const JCTokenValue& value = s->token.value;
  std::string_view bytes(reinterpret_cast<const char*>(value.ptr), value.length);
  const std::string* text = nullptr;
  if (!s->makeMutable) {
    JCTokenCacheItem* item = value.matchedItem;
    if (item != nullptr && item->documentKeySerial == s->parseSerial) {
      text = item->documentKey;
    } else {
      JCDocument* document = documentOf(s);
      auto* made = new (document->allocate(sizeof(std::string))) std::string(bytes);
      // A text within the string's own buffer (every library keeps 15 bytes there) has nothing
      // to free.
      if (made->capacity() > 15) document->adopt(made);
      text = made;
      if (item != nullptr) {
        item->documentKey = made;
        item->documentKeySerial = s->parseSerial;
      }
    }
    bytes = *text;
  } else if (value.ptr == s->token.tokenBuffer.bytes.ptr && value.length != 0) {
    bytes = s->keyTexts.emplace_back(bytes);
  }
  s->objectStack.keys[entry] = JCPendingKey{bytes, text};
  s->objectStack.cfHashes[entry] = keyHash;
}

void expectedTokenError(JCParseState* s, int state, const char* valueItem, const char* commaItem,
                        const char* endItem) {
  const char* items[3];
  int n = 0;
  if (state & JCParseAcceptValue) items[n++] = valueItem;
  if (state & JCParseAcceptComma) items[n++] = commaItem;
  if (state & JCParseAcceptEnd) items[n++] = endItem;
  int width = static_cast<int>(s->token.length);
  const char* text = reinterpret_cast<const char*>(s->token.ptr);
  s->atIndex = static_cast<size_t>(s->token.ptr - s->bytes);
  if (n == 1) {
    reportError(s, "Expected %s, not '%*.*s'", items[0], width, width, text);
  } else if (n == 2) {
    reportError(s, "Expected %s or %s, not '%*.*s'", items[0], items[1], width, width, text);
  } else if (n == 3) {
    reportError(s, "Expected %s, %s, or %s, not '%*.*s", items[0], items[1], items[2], width, width,
                text);
  }
}

// Where a value read by parseValue goes: a fixed place, or an entry of the object stack, whose
// address is taken only when the value is made (a nested parse may move the stack before that).
struct JCResultSlot {
  Value* fixed = nullptr;
  size_t entry = 0;
  Value* at(JCParseState* s) const {
    return fixed != nullptr ? fixed : &s->objectStack.objects[entry];
  }
};

bool parseArray(JCParseState* s, JCResultSlot result);
bool parseDictionary(JCParseState* s, JCResultSlot result);

// The value dispatch for the current (value) token. `out` holds null on entry: the value is made
// in its place.
// Reads the value of the current token into `out`, which is raw storage or holds null (which needs
// no destruction).
bool parseValue(JCParseState* s, JCResultSlot out) {
  s->token.value.matchedItem = nullptr;
  switch (s->token.type) {
    case JCTokenTypeNumber:
    case JCTokenTypeString:
      cachedObjects(s);
      constructValue(s, s->token.value, out.at(s));
      return true;
    case JCTokenTypeObjectBegin:
      return parseDictionary(s, out);
    case JCTokenTypeArrayBegin:
      return parseArray(s, out);
    case JCTokenTypeTrue:
      new (out.at(s)) Value(true);
      return true;
    case JCTokenTypeFalse:
      new (out.at(s)) Value(false);
      return true;
    case JCTokenTypeNull:
      new (out.at(s)) Value();
      return true;
    default:
      reportError(s, "Internal error: Unknown token type. %s line #%d", "JSONDecoder", __LINE__);
      return false;
  }
}

bool enterContainer(JCParseState* s) {
  if (s->depth >= kMaxDecodeDepth) {
    s->atIndex = static_cast<size_t>(s->token.ptr - s->bytes);
    reportError(s, "The maximum nesting depth of %zu was exceeded.", kMaxDecodeDepth);
    return false;
  }
  ++s->depth;
  return true;
}

// Makes room for a few more entries before a token is read.
bool objectStackGrow(JCParseState* s, const char* container) {
  JCObjectStack* stack = &s->objectStack;
  // Grows by at least half its size (rounded to the stack's unit): 1024, 2048, 4096, 6144, ...,
  // so that very long arrays cost linear time, not quadratic.
  if (objectStackResize(s, std::max(stack->count + 128, stack->count + stack->count / 2)) == 0) {
    return true;
  }
  reportError(s, "Internal error: [%s] objectsIndex > %zu, resize failed? %s line #%d", container,
              stack->count - 4, "JSONDecoder", __LINE__);
  return false;
}

inline bool objectStackMakeRoom(JCParseState* s, const char* container) {
  if (s->objectStack.index + 4 <= s->objectStack.count) return true;
  return objectStackGrow(s, container);
}

// Pushes the current string token as an array member, made in place on the stack.
inline void objectStackPushScalar(JCParseState* s) {
  JCObjectStack* stack = &s->objectStack;
  cachedObjects(s);
  constructValue(s, s->token.value, &stack->objects[stack->index]);
  ++stack->index;
}

// Pushes the current number token as an array member, and with it the further members of a run
// of numbers separated by single commas (compact text). Each number of the run is read before the
// one in hand is cached and made, so that reading one overlaps with caching the one before. The
// run stops at anything else, having changed nothing for it, and the token loop reads it as usual.
inline void objectStackPushNumbers(JCParseState* s) {
  JCObjectStack* stack = &s->objectStack;
  JCTokenValue& value = s->token.value;
  uint64_t type = value.valueType;
  uint64_t bits = value.number.unsignedLongLongValue;
  uint64_t hash = value.valueHash;
  while (stack->index + 5 <= stack->count && s->length - s->atIndex >= 2) {
    const unsigned char* p = s->bytes + s->atIndex;
    if (p[0] != ',' || !(isDigit(p[1]) || p[1] == '-')) break;
    ++s->atIndex;
    const bool inside = s->length - s->atIndex >= 48;
    if (!(inside ? parseNumberInside(s, p + 1) : parseNumberFast(s))) {
      --s->atIndex;
      break;
    }
    cacheNumber(s, hash, static_cast<uint8_t>(type), bits);
    constructNumber(type, bits, &stack->objects[stack->index]);
    ++stack->index;
    type = value.valueType;
    bits = value.number.unsignedLongLongValue;
    hash = value.valueHash;
  }
  value.matchedItem = cacheNumber(s, hash, static_cast<uint8_t>(type), bits);
  constructNumber(type, bits, &stack->objects[stack->index]);
  ++stack->index;
}

bool parseArray(JCParseState* s, JCResultSlot result) {
  if (!enterContainer(s)) return false;
  JCObjectStack* stack = &s->objectStack;
  const size_t start = stack->index;
  int state = JCParseAcceptValueOrEnd;
  bool made = false;
  while (!s->hasError && s->atIndex < s->length) {
    if (!objectStackMakeRoom(s, "array")) break;
    if (parseNextToken(s) != 0) break;
    uint64_t type = s->token.type;
    if ((kValueTokenMask >> type) & 1) {
      if (!(state & JCParseAcceptValue)) {
        errorAtToken(s, "Unexpected value.");
        break;
      }
      if (type == JCTokenTypeNumber) {
        objectStackPushNumbers(s);
      } else if (type == JCTokenTypeString) {
        objectStackPushScalar(s);
      } else {
        // Made in the next entry once its own members (which start there) are taken over.
        if (!parseValue(s, JCResultSlot{nullptr, stack->index})) {
          reportError(s, "Internal error: Object == NULL");
          break;
        }
        ++stack->index;
      }
      state = JCParseAcceptCommaOrEnd;
    } else if (type == JCTokenTypeArrayEnd) {
      if (state & JCParseAcceptEnd) {
        const size_t count = stack->index - start;
        if (count != 0 && !s->makeMutable) {
          // Made in the document, which owns it: a reference without a count.
          JCArray* array =
              JCArray::JCArrayCreateInDocument(stack->objects + start, count, documentOf(s));
          new (result.at(s)) Value(base::ArrayRef(std::shared_ptr<JCArray>(), array));
        } else {
          new (result.at(s)) Value(base::ArrayRef(JCArray::JCArrayCreate(
              stack->objects + start, count, s->makeMutable, documentOf(s))));
        }
        made = true;
      } else {
        errorAtToken(s, "Unexpected ']'.");
      }
      break;
    } else if (type == JCTokenTypeComma) {
      if (!(state & JCParseAcceptComma)) {
        errorAtToken(s, "Unexpected ','.");
        break;
      }
      state = JCParseAcceptValue;
    } else {
      expectedTokenError(s, state, "a value", "a comma", "a ']'");
      break;
    }
  }
  if (made) {
    stack->index = start;  // the container took the entries over
  } else {
    objectStackPopTo(s, start);
  }
  --s->depth;
  return made;
}

// Reads the key the last one predicts (see lastKeySlot) when the text at the scan position is
// exactly that key: the token is then what the string scanner would make of it (the same bytes,
// in place, and the hash stored with them), without scanning or hashing it again. Returns the
// slot that holds the key, or kDecodeCacheSlots when the prediction does not hold: the scanner
// reads the token.
inline size_t parsePredictedKey(JCParseState* s) {
  if (s->lastKeySlot == kDecodeCacheSlots) return kDecodeCacheSlots;
  const JCTokenCache& cache = s->cache;
  const size_t slot = cache.nextKeySlot[s->lastKeySlot];
  if (slot == kDecodeCacheSlots || cache.slotType[slot] != JCValueTypeString ||
      !cache.slotPlain[slot]) {
    return kDecodeCacheSlots;
  }
  const size_t n = cache.slotLength[slot];
  const unsigned char* start = s->bytes + s->atIndex;
  // The opening quote, the text and the closing quote must all lie in the input.
  if (s->length - s->atIndex < n + 2 || start[0] != '"' || start[n + 1] != '"') {
    return kDecodeCacheSlots;
  }
  JCTokenValue& value = s->token.value;
  value.ptr = start + 1;
  value.length = n;
  if (!sameBytes(cache.items[slot].bytes.data(), value)) return kDecodeCacheSlots;
  s->token.ptr = start;
  s->token.length = n + 2;
  s->token.type = JCTokenTypeString;
  value.valueType = JCValueTypeString;
  value.valueHash = cache.slotHash[slot];
  s->atIndex += n + 2;
  return slot;
}

// Remembers the key just looked up in the cache as the successor of the one before it.
inline void noteKey(JCParseState* s) {
  const JCTokenCacheItem* item = s->token.value.matchedItem;
  const size_t slot =
      item != nullptr ? static_cast<size_t>(item - s->cache.items.get()) : kDecodeCacheSlots;
  if (s->lastKeySlot != kDecodeCacheSlots) {
    s->cache.nextKeySlot[s->lastKeySlot] = static_cast<uint16_t>(slot);
  }
  s->lastKeySlot = slot;
}

bool parseDictionary(JCParseState* s, JCResultSlot result) {
  if (!enterContainer(s)) return false;
  JCObjectStack* stack = &s->objectStack;
  const size_t start = stack->index;
  int state = JCParseAcceptValueOrEnd;
  bool made = false;
  while (!s->hasError && s->atIndex < s->length) {
    if (!objectStackMakeRoom(s, "dictionary")) break;
    const size_t predicted =
        (state & JCParseAcceptValue) ? parsePredictedKey(s) : kDecodeCacheSlots;
    if (predicted == kDecodeCacheSlots && parseNextToken(s) != 0) break;
    uint64_t type = s->token.type;
    if (type == JCTokenTypeComma) {
      if (!(state & JCParseAcceptComma)) {
        errorAtToken(s, "Unexpected ','.");
        break;
      }
      state = JCParseAcceptValue;
      continue;
    }
    if (type == JCTokenTypeObjectEnd) {
      if (state & JCParseAcceptEnd) {
        size_t n = stack->index - start;
        if (!s->makeMutable) {
          // Made in the document, which owns it: a reference without a count.
          if (JCDictionary* dictionary = JCDictionary::JCDictionaryCreateInDocument(
                  stack->keys + start, stack->cfHashes + start, stack->objects + start, n,
                  documentOf(s))) {
            new (result.at(s))
                Value(base::DictionaryRef(std::shared_ptr<JCDictionary>(), dictionary));
            made = true;
          }
        } else if (auto dictionary = JCDictionary::JCDictionaryCreate(
                       stack->keys + start, stack->cfHashes + start, stack->objects + start, n,
                       true)) {
          new (result.at(s)) Value(base::DictionaryRef(std::move(dictionary)));
          made = true;
        }
        if (!made) reportError(s, "Internal error: Object == NULL");
      } else {
        errorAtToken(s, "Unexpected '}'.");
      }
      break;
    }
    if (type != JCTokenTypeString) {
      expectedTokenError(s, state, "a \"STRING\"", "a comma", "a '}'");
      break;
    }
    if (!(state & JCParseAcceptValue)) {
      errorAtToken(s, "Unexpected string.");
      break;
    }
    if (predicted == (s->token.value.valueHash & (kDecodeCacheSlots - 1))) {
      // The key's slot is the first its probe run looks at, and holds it: the lookup stops there
      // with a hit.
      s->cache.ageTable[predicted] = static_cast<uint8_t>((s->cache.ageTable[predicted] << 1) | 1);
      cacheStringHit(s, predicted);
    } else {
      cachedObjects(s);
    }
    noteKey(s);
    // The pair's entry is taken now: the key is made in place, its value stays null until read
    // (a nested parse that moves the stack moves this entry with the others).
    const size_t entry = stack->index;
    objectStackSetKey(s, entry, hashKey(s));
    new (&stack->objects[entry]) Value();
    ++stack->index;

    if (parseNextToken(s) != 0) break;
    if (s->token.type != JCTokenTypeSeparator) {
      errorAtToken(s, "Expected ':'.");
      break;
    }
    if (parseNextToken(s) != 0) break;
    type = s->token.type;
    if (!((kValueTokenMask >> type) & 1)) {
      expectedTokenError(s, state, "a value", "a comma", "a '}'");
      break;
    }
    if (!(state & JCParseAcceptValue)) {
      errorAtToken(s, "Unexpected value.");
      break;
    }
    if (type == JCTokenTypeNumber || type == JCTokenTypeString) {
      cachedObjects(s);
      stack->objects[entry].~Value();
      constructValue(s, s->token.value, &stack->objects[entry]);
    } else {
      // Made in the entry, which holds null until then.
      stack->objects[entry].~Value();
      if (!parseValue(s, JCResultSlot{nullptr, entry})) {
        new (&stack->objects[entry]) Value();
        reportError(s, "Internal error: Object == NULL.");
        break;
      }
    }
    state = JCParseAcceptCommaOrEnd;
  }
  if (made) {
    stack->index = start;  // the container took the entries over
  } else {
    objectStackPopTo(s, start);
  }
  --s->depth;
  return made;
}

bool parseDocument(JCParseState* s, Value* result) {
  bool have = false;
  if (s->atIndex < s->length) {
    if (parseNextToken(s) == 0) {
      if (s->token.type == JCTokenTypeArrayBegin || s->token.type == JCTokenTypeObjectBegin) {
        have = parseValue(s, JCResultSlot{result, 0});
      } else {
        errorAtToken(s, "Expected either '[' or '{'.");
      }
    }
  }
  if (!have && s->atIndex >= s->length) reportError(s, "Reached the end of the buffer.");
  if (!have) reportError(s, "Unable to parse JSON.");
  if (have && s->atIndex < s->length) {
    parseSkipWhitespace(s);
    if (s->atIndex < s->length && !(s->parseFlags & JCParseFlagTrailingText)) {
      reportError(s,
                  "A valid JSON object was parsed but there were additional non-white-space "
                  "characters remaining.");
      *result = Value();
      have = false;
    }
  }
  return have;
}

base::Error makeError(const JCParseState* s) {
  return base::Error(
      kJCErrorDomain, kJCErrorCode,
      base::Dictionary::make({{base::kLocalizedDescriptionKey, Value(s->errorMessage)},
                              {kJCAtIndexKey, Value::unsignedInteger(s->errorIndex)},
                              {kJCLineNumberKey, Value::unsignedInteger(s->errorLine)}},
                             base::Mutability::Immutable));
}

}  // namespace

JSONDecoder::JSONDecoder(JCParseOptionFlags options) {
  if (options & ~JCParseFlagsValid) {
    throw base::Exception(base::kInvalidArgumentException, "Invalid parse options.");
  }
  parseState_ = std::make_unique<JCParseState>();
  parseState_->parseFlags = options;
  parseState_->token.tokenBuffer.roundUpTo = kTokenBufferRoundUpTo;
  parseState_->cache.items = std::make_unique<JCTokenCacheItem[]>(kDecodeCacheSlots);
}

JSONDecoder::~JSONDecoder() {
  managedBufferRelease(&parseState_->token.tokenBuffer);
  objectStackRelease(&parseState_->objectStack, false);  // empty between parses
}

std::unique_ptr<JSONDecoder> JSONDecoder::decoder() { return decoderWithParseOptions(0); }

std::unique_ptr<JSONDecoder> JSONDecoder::decoderWithParseOptions(JCParseOptionFlags options) {
  return std::make_unique<JSONDecoder>(options);
}

JCParseOptionFlags JSONDecoder::parseOptions() const { return parseState_->parseFlags; }

base::Result<Value> JSONDecoder::objectWithUTF8String(const char* string, size_t length) {
  return parse(string, length, false);
}

base::Result<Value> JSONDecoder::mutableObjectWithUTF8String(const char* string, size_t length) {
  return parse(string, length, true);
}

base::Result<Value> JSONDecoder::objectWithData(const base::Bytes& jsonData) {
  static const char kEmpty = 0;
  const char* bytes = jsonData.empty() ? &kEmpty : reinterpret_cast<const char*>(jsonData.data());
  return parse(bytes, jsonData.size(), false);
}

base::Result<Value> JSONDecoder::mutableObjectWithData(const base::Bytes& jsonData) {
  static const char kEmpty = 0;
  const char* bytes = jsonData.empty() ? &kEmpty : reinterpret_cast<const char*>(jsonData.data());
  return parse(bytes, jsonData.size(), true);
}

base::Result<Value> JSONDecoder::parse(const char* string, size_t length, bool makeMutable) {
  if (string == nullptr) {
    throw base::Exception(base::kInvalidArgumentException, "The string argument is NULL.");
  }
  JCParseState* s = parseState_.get();
  s->bytes = reinterpret_cast<const unsigned char*>(string);
  s->length = length;
  s->atIndex = 0;
  s->lineNumber = 1;
  s->lineStart = 0;
  s->hasError = false;
  s->makeMutable = makeMutable;
  if (static_cast<uint32_t>(++s->parseSerial) == 0) {
    // The low half of the serial (which marks the shared texts a document holds) starts again:
    // no mark of an earlier parse may stand for this one.
    for (size_t i = 0; i < s->cache.count; ++i) s->cache.items[i].documentTextSerial = 0;
    ++s->parseSerial;
  }
  s->depth = 0;
  s->statistics = JCParseStatistics{kTokenBufferFixedSize, false, kObjectStackFixedCount, false};

  // Small documents need no heap memory for scanning: a token area and the member stack live in
  // this frame and move to the heap only when outgrown.
  unsigned char tokenArea[kTokenBufferFixedSize];
  alignas(Value) unsigned char objectsArea[kObjectStackFixedCount * sizeof(Value)];
  alignas(JCPendingKey) unsigned char keysArea[kObjectStackFixedCount * sizeof(JCPendingKey)];
  uint64_t hashesArea[kObjectStackFixedCount];
  managedBufferSetToStackBuffer(&s->token.tokenBuffer, tokenArea, sizeof tokenArea);
  s->objectStack = JCObjectStack{};
  s->objectStack.objects = reinterpret_cast<Value*>(objectsArea);
  s->objectStack.keys = reinterpret_cast<JCPendingKey*>(keysArea);
  s->objectStack.cfHashes = hashesArea;
  s->objectStack.count = kObjectStackFixedCount;
  s->objectStack.index = 0;
  s->objectStack.roundUpTo = kObjectStackRoundUpTo;
  s->objectStack.flags = JCObjectStackOnStack;

  // The per-call state goes when the call ends, also when memory runs out mid-parse.
  struct CallEnd {
    JCParseState* s;
    ~CallEnd() {
      managedBufferRelease(&s->token.tokenBuffer);
      objectStackRelease(&s->objectStack, !s->makeMutable);
      s->token = JCParseToken{};
      s->token.tokenBuffer.roundUpTo = kTokenBufferRoundUpTo;
      s->bytes = nullptr;
      s->length = 0;
      if (!s->keyTexts.empty()) s->keyTexts.clear();
      s->document.reset();
    }
  };
  Value result;
  bool ok;
  {
    CallEnd callEnd{s};
    ok = parseDocument(s, &result);
    if (ok && s->document != nullptr) {
      // The result is the document's first reference from outside: it takes over the parse's.
      if (const base::Array* array = result.peekArray()) {
        result = Value(base::ArrayRef(std::move(s->document), const_cast<base::Array*>(array)));
      } else if (const base::Dictionary* dictionary = result.peekDictionary()) {
        result = Value(
            base::DictionaryRef(std::move(s->document), const_cast<base::Dictionary*>(dictionary)));
      }
    }
  }
  if (!ok) {
    base::Error error = makeError(s);
    s->hasError = false;
    s->errorMessage.clear();
    return error;
  }
  return result;
}

void JSONDecoder::clearCache() {
  JCTokenCache& cache = parseState_->cache;
  for (size_t i = 0; i < cache.count; ++i) cache.items[i] = JCTokenCacheItem{};
  cache.ageTable.fill(0);
  cache.slotType.fill(0);
  cache.slotHash.fill(0);
  cache.slotLength.fill(0);
  cache.slotWord.fill(0);
  cache.slotPlain.fill(0);
  cache.nextKeySlot.fill(kDecodeCacheSlots);
  cache.largeSlots.clear();
}

void JSONDecoder::trimCache(size_t maxBytes) {
  JCTokenCache& cache = parseState_->cache;
  for (size_t slot : cache.largeSlots) {
    JCTokenCacheItem& item = cache.items[slot];
    item.listedLarge = false;
    if (item.storedBytes() > maxBytes) {
      item = JCTokenCacheItem{};
      cache.ageTable[slot] = 0;
      cache.slotType[slot] = 0;
      cache.slotHash[slot] = 0;
      cache.slotLength[slot] = 0;
    }
  }
  cache.largeSlots.clear();
}

const JCParseStatistics& JSONDecoder::lastParseStatistics() const {
  return parseState_->statistics;
}

uint32_t JSONDecoder::cachePrngState() const { return parseState_->cache.prng_lfsr; }

uint8_t JSONDecoder::cacheAge(size_t slot) const { return parseState_->cache.ageTable.at(slot); }

bool JSONDecoder::cacheSlotHoldsValue(size_t slot) const {
  PORTICO_CHECK(slot < kDecodeCacheSlots);
  return parseState_->cache.slotType[slot] != 0;
}

}  // namespace portico::container::json
