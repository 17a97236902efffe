#include "container/json/JCSerializer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/Error.h"
#include "base/Exception.h"
#include "base/Number.h"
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

// The codec's own containers, read directly; null for other implementations. The classes are
// final, so comparing the dynamic type is enough (and cheaper than a dynamic_cast).
inline const JCArray* asJCArray(const base::Array* array) {
  return typeid(*array) == typeid(JCArray) ? static_cast<const JCArray*>(array) : nullptr;
}
inline const JCDictionary* asJCDictionary(const base::Dictionary* dictionary) {
  return typeid(*dictionary) == typeid(JCDictionary) ? static_cast<const JCDictionary*>(dictionary)
                                                     : nullptr;
}

// Every byte as the string writer writes it when the text is well-formed UTF-8: the escape, or
// the byte itself (length 1; bytes of 0x80 or more are copied). Entries are 8 bytes so that one is
// stored with a single write.
struct JCByteText {
  char text[7];
  uint8_t length;
};
constexpr std::array<JCByteText, 256> byteTexts(bool escapeSlash) {
  std::array<JCByteText, 256> t{};
  for (int c = 0; c < 0x100; ++c) t[c] = JCByteText{{static_cast<char>(c)}, 1};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = JCByteText{{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15], 0}, 6};
  }
  t[0x08] = JCByteText{{'\\', 'b'}, 2};
  t[0x09] = JCByteText{{'\\', 't'}, 2};
  t[0x0A] = JCByteText{{'\\', 'n'}, 2};
  t[0x0C] = JCByteText{{'\\', 'f'}, 2};
  t[0x0D] = JCByteText{{'\\', 'r'}, 2};
  t['"'] = JCByteText{{'\\', '"'}, 2};
  t['\\'] = JCByteText{{'\\', '\\'}, 2};
  if (escapeSlash) t['/'] = JCByteText{{'\\', '/'}, 2};
  return t;
}
constexpr std::array<JCByteText, 256> kByteText = byteTexts(false);
constexpr std::array<JCByteText, 256> kByteTextEscapingSlash = byteTexts(true);

// A UTF-8 checker as a state machine whose step has no branch and one short dependency: each
// state is a multiple of 6 and a byte's row holds, at bit `state`, the next state. It accepts
// exactly the well-formed sequences (Unicode Table 3-7): no overlong forms, surrogates, values
// above U+10FFFF, stray continuation bytes or cut sequences.
namespace utf8check {
enum : uint8_t {
  kAccept = 0,
  kNeed1 = 6,     // one continuation byte to come
  kNeed2 = 12,    // two
  kNeed3 = 18,    // three
  kAfterE0 = 24,  // the second byte must be A0-BF
  kAfterED = 30,  // 80-9F
  kAfterF0 = 36,  // 90-BF
  kAfterF4 = 42,  // 80-8F
  kError = 48,    // stays
};
// The next state is in the low 6 bits of the result; the bits above are left as they are (a shift
// by the state only looks at its low 6 bits, so they cost nothing until the end).
constexpr uint64_t step(uint64_t row, uint64_t state) { return row >> (state & 63); }
constexpr uint64_t stateOf(uint64_t state) { return state & 63; }
constexpr uint8_t next(int b, uint8_t state) {
  bool continuation = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kNeed1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kNeed2;
      if (b == 0xF0) return kAfterF0;
      if (b == 0xF4) return kAfterF4;
      if (b >= 0xF1 && b <= 0xF3) return kNeed3;
      return kError;
    case kNeed1:
      return continuation ? kAccept : kError;
    case kNeed2:
      return continuation ? kNeed1 : kError;
    case kNeed3:
      return continuation ? kNeed2 : kError;
    case kAfterE0:
      return b >= 0xA0 && b <= 0xBF ? kNeed1 : kError;
    case kAfterED:
      return b >= 0x80 && b <= 0x9F ? kNeed1 : kError;
    case kAfterF0:
      return b >= 0x90 && b <= 0xBF ? kNeed2 : kError;
    case kAfterF4:
      return b >= 0x80 && b <= 0x8F ? kNeed2 : kError;
    default:
      return kError;
  }
}
constexpr std::array<uint64_t, 256> kRows = [] {
  std::array<uint64_t, 256> rows{};
  for (int b = 0; b < 256; ++b) {
    for (uint8_t state = kAccept; state <= kError; state += 6) {
      rows[b] |= static_cast<uint64_t>(next(b, state)) << state;
    }
  }
  return rows;
}();
}  // namespace utf8check

// What the string writer needs to know of 16 input bytes: bit i of `special` is set when byte i
// is not written as it stands or needs checking (a control, a quote, a backslash, the escaped
// slash, a byte of 0x80 or more); bit i of `backslashed` when byte i is written as a backslash and
// itself (the quote, the backslash, the escaped slash).
struct JCBlockMasks {
  uint32_t special;
  uint32_t backslashed;
  uint32_t high;  // bytes of 0x80 or more
};

#if defined(__SSE2__)
template <bool kEscapeSlash>
inline JCBlockMasks blockMasks(const unsigned char* p) {
  constexpr char slash = kEscapeSlash ? '/' : '"';  // a second quote test changes nothing
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed comparison: bytes of 0x80 or more are negative, so they count as below 0x20.
  __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  __m128i same = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(v, _mm_set1_epi8(slash)));
  return JCBlockMasks{static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(control, same))),
                      static_cast<uint32_t>(_mm_movemask_epi8(same)),
                      static_cast<uint32_t>(_mm_movemask_epi8(v))};
}

inline void copy16(unsigned char* out, const unsigned char* p) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Writes 16 bytes that are all written as a backslash and themselves (32 bytes out).
inline void writeBackslashed16(unsigned char* out, const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i backslashes = _mm_set1_epi8('\\');
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(backslashes, v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(backslashes, v));
}
#else
template <bool kEscapeSlash>
inline JCBlockMasks blockMasks(const unsigned char* p) {
  constexpr unsigned char slash = kEscapeSlash ? '/' : '"';
  JCBlockMasks masks{0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    unsigned char c = p[i];
    bool same = c == '"' || c == '\\' || c == slash;
    masks.backslashed |= static_cast<uint32_t>(same) << i;
    masks.high |= static_cast<uint32_t>(c >= 0x80) << i;
    masks.special |= static_cast<uint32_t>(same || c < 0x20 || c >= 0x80) << i;
  }
  return masks;
}

inline void copy16(unsigned char* out, const unsigned char* p) { std::memcpy(out, p, 16); }

inline void writeBackslashed16(unsigned char* out, const unsigned char* p) {
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = '\\';
    out[2 * i + 1] = p[i];
  }
}
#endif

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

[[gnu::format(printf, 2, 3)]] void encodeError(JCEncodeState* st, const char* format, ...) {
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
inline bool encodeReserve(JCEncodeState* st, size_t wanted, size_t request) {
  if (st->atIndex + wanted <= st->stringBuffer.bytes.length) return true;
  if (managedBufferResize(&st->stringBuffer, st->atIndex + request) == nullptr) {
    encodeError(st, "Unable to resize temporary buffer.");
    return false;
  }
  return true;
}

inline size_t cacheSlotFor(const void* object) {
  uint64_t p = reinterpret_cast<uintptr_t>(object);
  return (((p >> 21) ^ (p >> 9)) + (p >> 4)) & (kCacheSlots - 1);
}

void encodeUpdateCache(JCEncodeState* st, size_t slot, size_t startingAtIndex, const void* object,
                       uint32_t kind, uint64_t bits) {
  st->cache[slot] =
      JCEncodeCache{object, startingAtIndex, st->atIndex - startingAtIndex, bits, kind};
  st->cacheValid[slot / 64] |= uint64_t{1} << (slot % 64);
}

// appends `length` bytes.
inline int encodeWriteN(JCEncodeState* st, const char* bytes, size_t length) {
  if (st->stringBuffer.bytes.length - st->atIndex < length + 4) {
    if (!encodeReserve(st, length + 4, length + 4096)) return 1;
  }
  std::memcpy(st->stringBuffer.bytes.ptr + st->atIndex, bytes, length);
  st->atIndex += length;
  return 0;
}

inline int encodeWritePrettyPrintWhiteSpace(JCEncodeState* st) {
  size_t indent = 2 * st->depth;
  if (!encodeReserve(st, 2 * (st->depth + 1) + 16, 2 * (st->depth + 1) + 4096)) return 1;
  unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
  out[0] = '\n';
  std::memset(out + 1, ' ', indent);
  st->atIndex += 1 + indent;
  return 0;
}

// Structural characters in compact mode.
inline int encodeWrite1Fast(JCEncodeState* st, char c) {
  if (st->atIndex + 4 < st->stringBuffer.bytes.length) {
    st->stringBuffer.bytes.ptr[st->atIndex++] = static_cast<unsigned char>(c);
    return 0;
  }
  return encodeWriteN(st, &c, 1);
}

// Structural characters in pretty mode: an opening raises the depth and is followed by a newline
// and indentation, a closing lowers it and is preceded by them, a comma is followed by them, and a
// colon is written with one space after it.
int encodeWrite1Slow(JCEncodeState* st, int depthChange, char c) {
  if (!encodeReserve(st, 2 * (st->depth + 1) + 16, 2 * (st->depth + 1) + 4096)) return 1;
  PORTICO_CHECK(depthChange >= -1 && depthChange <= 1);
  PORTICO_CHECK(!(depthChange == -1 && st->depth == 0));
  st->depth += depthChange;
  if (c == ':') return encodeWriteN(st, ": ", 2);
  if (depthChange == -1) {
    if (encodeWritePrettyPrintWhiteSpace(st)) return 1;
    return encodeWriteN(st, &c, 1);
  }
  if (encodeWriteN(st, &c, 1)) return 1;
  return encodeWritePrettyPrintWhiteSpace(st);
}

inline int encodeWrite1(JCEncodeState* st, int depthChange, char c) {
  if (st->serializeOptionFlags & JCSerializeOptionPretty) {
    return encodeWrite1Slow(st, depthChange, c);
  }
  return encodeWrite1Fast(st, c);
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

// Strings are written in pieces of this many input bytes, each with room made first for its
// longest form (6 output bytes per input byte) and kSlack bytes more.
constexpr size_t kStringPiece = 4096;
constexpr size_t kSlack = 64;

// Writes the string's bytes one by one by the escape rules, for any text: an ill-formed sequence
// becomes one "?" for the bytes a decoder would skip, and with JCSerializeOptionEscapeNonASCII
// every other character above U+007F becomes \u escapes.
int encodeStringCarefully(JCEncodeState* st, const unsigned char* p, const unsigned char* end,
                          const JCByteText* texts, bool escapeNonASCII) {
  unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
  while (p < end) {
    const unsigned char* pieceEnd =
        end - p > static_cast<ptrdiff_t>(kStringPiece) ? p + kStringPiece : end;
    // Room for the piece at its longest, plus a sequence that runs past the piece's end.
    size_t wanted = 6 * static_cast<size_t>(pieceEnd - p) + kSlack;
    st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
    if (!encodeReserve(st, wanted, wanted + 1024)) return 1;
    out = st->stringBuffer.bytes.ptr + st->atIndex;
    while (p < pieceEnd) {
      unsigned char c = *p;
      if (c < 0x80) {
        std::memcpy(out, texts[c].text, 8);
        out += texts[c].length;
        ++p;
        continue;
      }
      const UTF8* next = nullptr;
      UTF32 codePoint = 0;
      size_t length = wellFormedLength(p, end);
      if (length == 0) {
        ConvertSingleCodePointInUTF8(p, end, &next, &codePoint);
        *out++ = '?';
        p = next;
      } else if (!escapeNonASCII) {
        std::memcpy(out, p, length);
        out += length;
        p += length;
      } else if (ConvertSingleCodePointInUTF8(p, end, &next, &codePoint) != ConversionSucceeded) {
        // A well-formed noncharacter has no escape.
        st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
        encodeError(st, "Error converting UTF8.");
        return 1;
      } else {
        if (codePoint > 0xFFFF) {
          out = writeUnicodeEscape(out, (codePoint >> 10) + 0xD7C0);
          out = writeUnicodeEscape(out, (codePoint & 0x3FF) + 0xDC00);
        } else {
          out = writeUnicodeEscape(out, codePoint);
        }
        p = next;
      }
    }
  }
  st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
  return 0;
}

// Writes 16 bytes by the table and feeds them to the UTF-8 checker. With `kTail`, only the first
// `count` bytes are written (the others are zero padding, which the checker may take).
template <bool kTail>
inline void writeBlockByTable(const unsigned char* p, unsigned char*& out, uint64_t& state,
                              const JCByteText* texts, size_t count) {
  for (size_t i = 0; i < 16; ++i) {
    unsigned char c = p[i];
    std::memcpy(out, texts[c].text, 8);
    size_t length = texts[c].length;
    if (kTail) length &= 0 - static_cast<size_t>(i < count);
    out += length;
    state = utf8check::step(utf8check::kRows[c], state);
  }
}

// Feeds 16 bytes to the UTF-8 checker.
inline void checkBlock(const unsigned char* p, uint64_t& state) {
  for (size_t i = 0; i < 16; ++i) state = utf8check::step(utf8check::kRows[p[i]], state);
}

// Copies the last `rest` bytes of a string (fewer than 16) to `padded`, zero-filled after them.
// The bytes are gathered in registers and stored at once, so that reading the block back does not
// wait on several narrow stores.
inline void loadTail(unsigned char* padded, const unsigned char* p, size_t rest) {
  uint64_t low = 0;
  uint64_t high = 0;
  if (rest >= 8) {
    uint64_t last;
    std::memcpy(&low, p, 8);
    std::memcpy(&last, p + rest - 8, 8);
    size_t shift = 8 * (16 - rest);  // the bytes before p + 8 leave
    high = shift == 64 ? 0 : last >> shift;
  } else if (rest >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + rest - 4, 4);
    low = first | (static_cast<uint64_t>(last) << (8 * (rest - 4)));
  } else if (rest > 0) {
    low = p[0] | (static_cast<uint64_t>(p[rest / 2]) << (8 * (rest / 2))) |
          (static_cast<uint64_t>(p[rest - 1]) << (8 * (rest - 1)));
  }
#if defined(__SSE2__)
  _mm_store_si128(reinterpret_cast<__m128i*>(padded),
                  _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
#else
  std::memcpy(padded, &low, 8);
  std::memcpy(padded + 8, &high, 8);
#endif
}

// The quick way for text without JCSerializeOptionEscapeNonASCII: 16 bytes at a time; plain runs
// are copied whole, runs of quotes and backslashes are interleaved with backslashes, and any
// other block goes byte by byte through the table without a branch, each byte also going through
// the UTF-8 checker. The last bytes (fewer than 16) come from a zero-padded copy, so no read passes
// the string's end. When the text turns out not to be well-formed UTF-8, what was written must be
// written again the careful way. The caller has made room for the first kStringPiece input bytes;
// room for each later piece is made here, always for 6 output bytes per input byte and kSlack
// more, so at least kSlack - 16 bytes stay free after any write.
enum class JCQuickWrite { Written, NotUTF8, Failed };
template <bool kEscapeSlash>
JCQuickWrite encodeStringQuickly(JCEncodeState* st, const unsigned char* p,
                                 const unsigned char* end) {
  const JCByteText* texts = kEscapeSlash ? kByteTextEscapingSlash.data() : kByteText.data();
  const bool longText = static_cast<size_t>(end - p) > kStringPiece;
  bool firstPiece = true;
  unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
  uint64_t state = utf8check::kAccept;
  // A plain or backslashed block leaves a checker that was not between characters in error.
  auto asciiBlock = [](uint64_t s) -> uint64_t {
    return utf8check::stateOf(s) == utf8check::kAccept ? utf8check::kAccept : utf8check::kError;
  };
  while (end - p >= 16) {
    size_t pieceLength = std::min(kStringPiece, static_cast<size_t>(end - p) & ~size_t{15});
    const unsigned char* pieceEnd = p + pieceLength;
    if (!firstPiece) {
      size_t wanted = 6 * pieceLength + kSlack;
      st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
      if (!encodeReserve(st, wanted, wanted + 1024)) return JCQuickWrite::Failed;
      out = st->stringBuffer.bytes.ptr + st->atIndex;
    }
    firstPiece = false;
    for (; p < pieceEnd; p += 16) {
      JCBlockMasks masks = blockMasks<kEscapeSlash>(p);
      if (masks.special == 0) {
        copy16(out, p);
        out += 16;
        state = asciiBlock(state);
      } else if (masks.backslashed == 0xFFFF) {
        writeBackslashed16(out, p);
        out += 32;
        state = asciiBlock(state);
      } else if (masks.special == masks.high) {
        // Text in other scripts, nothing to escape: only checked.
        copy16(out, p);
        out += 16;
        checkBlock(p, state);
      } else {
        writeBlockByTable<false>(p, out, state, texts, 16);
      }
    }
  }
  if (p < end) {
    size_t rest = static_cast<size_t>(end - p);
    if (longText) {
      st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
      if (!encodeReserve(st, 6 * rest + kSlack, 6 * rest + kSlack + 1024)) {
        return JCQuickWrite::Failed;
      }
      out = st->stringBuffer.bytes.ptr + st->atIndex;
    }
    alignas(16) unsigned char padded[16];
    loadTail(padded, p, rest);
    JCBlockMasks masks = blockMasks<kEscapeSlash>(padded);
    if ((masks.special & ((1u << rest) - 1)) == 0) {
      copy16(out, padded);
      out += rest;
      state = asciiBlock(state);
    } else {
      writeBlockByTable<true>(padded, out, state, texts, rest);
    }
  }
  st->atIndex = static_cast<size_t>(out - st->stringBuffer.bytes.ptr);
  return utf8check::stateOf(state) == utf8check::kAccept ? JCQuickWrite::Written
                                                         : JCQuickWrite::NotUTF8;
}

// Writes a string by the escape rules, with its quotes unless JCEncodeOptionStringObjTrimQuotes.
// Well-formed UTF-8 goes the quick way; anything else, and escaped text beyond ASCII, the
// careful way.
[[gnu::noinline]] int encodeAnyString(JCEncodeState* st, std::string_view text) {
  const bool quotes = (st->encodeOption & JCEncodeOptionStringObjTrimQuotes) == 0;
  const bool escapeSlash = (st->serializeOptionFlags & JCSerializeOptionEscapeSlash) != 0;
  const bool escapeNonASCII = (st->serializeOptionFlags & JCSerializeOptionEscapeNonASCII) != 0;
  const JCByteText* texts = escapeSlash ? kByteTextEscapingSlash.data() : kByteText.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();

  // Room for both quotes and the first piece at its longest; the writers make room for the rest
  // and always leave room for the closing quote.
  size_t first = 6 * std::min(text.size(), kStringPiece) + kSlack + 2;
  if (!encodeReserve(st, first, first + 1024)) return 1;
  if (quotes) st->stringBuffer.bytes.ptr[st->atIndex++] = '"';
  size_t textStart = st->atIndex;
  JCQuickWrite quick = JCQuickWrite::NotUTF8;
  if (!escapeNonASCII) {
    quick = escapeSlash ? encodeStringQuickly<true>(st, p, end)
                        : encodeStringQuickly<false>(st, p, end);
    if (quick == JCQuickWrite::Failed) return 1;
  }
  if (quick == JCQuickWrite::NotUTF8) {
    st->atIndex = textStart;
    if (encodeStringCarefully(st, p, end, texts, escapeNonASCII)) return 1;
  }
  if (quotes) st->stringBuffer.bytes.ptr[st->atIndex++] = '"';
  return 0;
}

// As encodeAnyString. A string of fewer than 16 bytes with nothing to escape or check (most
// keys) is written here whole, without a call.
inline int encodeString(JCEncodeState* st, std::string_view text) {
  constexpr JCSerializeOptionFlags kEscapes =
      JCSerializeOptionEscapeSlash | JCSerializeOptionEscapeNonASCII;
  size_t length = text.size();
  if (length < 16 && (st->serializeOptionFlags & kEscapes) == 0) {
    alignas(16) unsigned char padded[16];
    loadTail(padded, reinterpret_cast<const unsigned char*>(text.data()), length);
    if ((blockMasks<false>(padded).special & ((1u << length) - 1)) == 0) {
      if (!encodeReserve(st, 34, 1024)) return 1;
      unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
      size_t quote = (st->encodeOption & JCEncodeOptionStringObjTrimQuotes) ? 0 : 1;
      out[0] = '"';
      copy16(out + quote, padded);
      out[quote + length] = '"';
      st->atIndex += length + 2 * quote;
      return 0;
    }
  }
  return encodeAnyString(st, text);
}

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// 10^0 to 10^19.
constexpr std::array<uint64_t, 20> kPowersOf10 = [] {
  std::array<uint64_t, 20> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Writes the integer straight into the text: its digit count is known first, so the digits go
// into place from the last pair backwards, two per division.
int encodeInteger(JCEncodeState* st, const base::Integer& integer) {
  if (!encodeReserve(st, 32, 4096)) return 1;
  char* out = reinterpret_cast<char*>(st->stringBuffer.bytes.ptr + st->atIndex);
  bool negative = !integer.isUnsigned && integer.asSigned() < 0;
  // The magnitude as unsigned, so the most negative value is written correctly.
  uint64_t magnitude = negative ? 0 - integer.bits : integer.bits;
  if (negative) *out++ = '-';
  // The bit width gives the digit count or one more (log10(2) is about 1233 / 4096).
  int estimate = (std::bit_width(magnitude | 1) * 1233) >> 12;
  int count = estimate + 1 - ((magnitude | 1) < kPowersOf10[estimate] ? 1 : 0);
  char* end = out + count;
  char* p = end;
  while (magnitude >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (magnitude % 100)], 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * magnitude], 2);
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  st->atIndex =
      static_cast<size_t>(reinterpret_cast<unsigned char*>(end) - st->stringBuffer.bytes.ptr);
  return 0;
}

// Writes `v` (below 10^8) as exactly 8 digits.
inline void writeEightDigits(char* out, uint32_t v) {
  uint32_t high = v / 10000;
  uint32_t low = v % 10000;
  std::memcpy(out, &kDigitPairs[2 * (high / 100)], 2);
  std::memcpy(out + 2, &kDigitPairs[2 * (high % 100)], 2);
  std::memcpy(out + 4, &kDigitPairs[2 * (low / 100)], 2);
  std::memcpy(out + 6, &kDigitPairs[2 * (low % 100)], 2);
}

// Writes the 17 significant digits `digits` (10^16 <= digits < 10^17) with decimal exponent
// `exponent` (value = d.dddd x 10^exponent) in the layout of printf("%.17g"): fixed notation for
// exponents from -4 to 16, otherwise d.ddde+XX; trailing zeros of the fraction and a bare point are
// dropped. `out` needs 48 bytes of room (copies are of fixed length). Returns the end of the text.
char* formatSignificant17(char* out, uint64_t digits, int exponent) {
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
bool fastPercent17g(double value, char* out, char** end) {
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
    *end = formatSignificant17(p, digits, exponent10);
    return true;
  }
  return false;
}

// printf("%.17g") in the C locale, whatever the process locale is.
int encodeDouble(JCEncodeState* st, double value) {
  if (!std::isfinite(value)) {
    encodeError(st,
                "Floating point values must be finite.  JSON does not support NaN or "
                "Infinity.");
    return 1;
  }
  // Formatted straight into the text, with room for the longest form and the fixed-length copies.
  constexpr size_t kRoom = 64;
  if (!encodeReserve(st, kRoom, kRoom + 4096)) return 1;
  char* buffer = reinterpret_cast<char*>(st->stringBuffer.bytes.ptr + st->atIndex);
  char* end = buffer;
  if (value == 0) {
    end = std::signbit(value) ? std::copy_n("-0", 2, buffer) : std::copy_n("0", 1, buffer);
  } else if (!fastPercent17g(value, buffer, &end)) {
    // The exact conversion, for values the fast path cannot decide; at most 24 characters.
    const std::string text = base::formatGeneral(value, 17);
    end = std::copy(text.begin(), text.end(), buffer);
  }
  st->atIndex += static_cast<size_t>(end - buffer);
  return 0;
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

// The payload that, with the type, decides the text of a real, a data or a date value.
uint64_t payloadBits(const Value& value) {
  switch (value.type()) {
    case ValueType::Real: {
      double d = *value.asDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return bits;
    }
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

// Copies the text of a value written before (it lies wholly before the write position) to the
// write position. Short texts are copied as two 16-byte halves, both read before either is
// written; what lands past the text is in the room made first and is written over later.
inline int encodeCopyCached(JCEncodeState* st, const JCEncodeCache& entry) {
  if (!encodeReserve(st, entry.length + 256, entry.length + 1024)) return 1;
  unsigned char* out = st->stringBuffer.bytes.ptr + st->atIndex;
  const unsigned char* from = st->stringBuffer.bytes.ptr + entry.offset;
  if (entry.length <= 32) {
    unsigned char first[16];
    unsigned char second[16];
    std::memcpy(first, from, 16);
    std::memcpy(second, from + 16, 16);
    std::memcpy(out, first, 16);
    std::memcpy(out + 16, second, 16);
  } else {
    std::memcpy(out, from, entry.length);
  }
  st->atIndex += entry.length;
  return 0;
}

int encodeAddAtomToBuffer(JCEncodeState* st, const Value& value);

// A string key or value through the identity cache.
int encodeCachedString(JCEncodeState* st, std::string_view text, const void* identity) {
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
      return encodeCopyCached(st, entry);
    }
  }
  size_t startingAtIndex = st->atIndex;
  if (encodeString(st, text)) return 1;
  encodeUpdateCache(st, slot, startingAtIndex, identity, kStringKind, text.size());
  return 0;
}

bool encodeEnterContainer(JCEncodeState* st, const Value& value, const void* container) {
  if (std::find(st->containerPath, st->containerPath + st->containerDepth, container) !=
      st->containerPath + st->containerDepth) {
    encodeError(st, "Unable to serialize object class %s that contains itself.", className(value));
    return false;
  }
  if (st->containerDepth >= kMaxDepth) {
    encodeError(st, "The maximum nesting depth of %zu was exceeded.", kMaxDepth);
    return false;
  }
  st->containerPath[st->containerDepth++] = container;
  return true;
}

int encodeArray(JCEncodeState* st, const Value& value) {
  const base::Array* array = value.peekArray();
  if (!encodeEnterContainer(st, value, array)) return 1;
  if (encodeWrite1(st, 1, '[')) return 1;
  size_t count = array->count();
  if (const auto* jcArray = asJCArray(array)) {
    const Value* objects = jcArray->objects();
    for (size_t i = 0; i < count; ++i) {
      if (i != 0 && encodeWrite1(st, 0, ',')) return 1;
      if (encodeAddAtomToBuffer(st, objects[i])) return 1;
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (i != 0 && encodeWrite1(st, 0, ',')) return 1;
      if (encodeAddAtomToBuffer(st, array->at(i))) return 1;
    }
  }
  if (encodeWrite1(st, -1, ']')) return 1;
  --st->containerDepth;
  return 0;
}

int encodePair(JCEncodeState* st, bool first, const std::string& key, const Value& object) {
  if (!first && encodeWrite1(st, 0, ',')) return 1;
  if (encodeCachedString(st, key, &key)) return 1;
  if (encodeWrite1(st, 0, ':')) return 1;
  return encodeAddAtomToBuffer(st, object);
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

int encodeDictionary(JCEncodeState* st, const Value& value) {
  const base::Dictionary* dictionary = value.peekDictionary();
  if (!encodeEnterContainer(st, value, dictionary)) return 1;
  if (encodeWrite1(st, 1, '{')) return 1;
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
      if (encodePair(st, first, *key, *object)) return 1;
      first = false;
    }
  } else if (const auto* jcDictionary = asJCDictionary(dictionary)) {
    bool first = true;
    size_t capacity = jcDictionary->capacity();
    for (size_t slot = 0; slot < capacity; ++slot) {
      const JCHashTableEntry* entry = jcDictionary->entryAtSlot(slot);
      if (entry == nullptr) continue;
      if (encodePair(st, first, entry->key, entry->object)) return 1;
      first = false;
    }
  } else {
    bool first = true;
    bool failed = false;
    dictionary->forEach([&](const std::string& key, const Value& object) {
      failed = encodePair(st, first, key, object) != 0;
      first = false;
      return !failed;
    });
    if (failed) return 1;
  }
  if (encodeWrite1(st, -1, '}')) return 1;
  --st->containerDepth;
  return 0;
}

// Writes one supported value (no cache).
int encodeSupported(JCEncodeState* st, const Value& value) {
  switch (value.type()) {
    case ValueType::String:
      return encodeString(st, *value.asString());
    case ValueType::Boolean:
      return *value.asBool() ? encodeWriteN(st, "true", 4) : encodeWriteN(st, "false", 5);
    case ValueType::Integer:
      return encodeInteger(st, *value.asInteger());
    case ValueType::Real:
      return encodeDouble(st, *value.asDouble());
    case ValueType::Null:
      return encodeWriteN(st, "null", 4);
    case ValueType::Array:
      return encodeArray(st, value);
    case ValueType::Dictionary:
      return encodeDictionary(st, value);
    default:
      return 1;
  }
}

inline bool isSupported(const Value& value) {
  return value.type() != ValueType::Data && value.type() != ValueType::Date;
}

int encodeAddAtomToBuffer(JCEncodeState* st, const Value& value) {
  ValueType type = value.type();
  if (type == ValueType::Array) return encodeArray(st, value);
  if (type == ValueType::Dictionary) return encodeDictionary(st, value);
  if (type == ValueType::String) {
    // The identity of a string is its text: values that share one text (a decoder hands repeated
    // strings out that way) are the same string object, written once and copied after.
    const std::string_view text = *value.asString();
    return encodeCachedString(st, text, text.data());
  }
  // Integers, booleans and null are written again rather than copied from an earlier occurrence:
  // the copy could only give the same few bytes, and looking for it costs more than writing them.
  if (type == ValueType::Boolean || type == ValueType::Null || type == ValueType::Integer) {
    return encodeSupported(st, value);
  }

  size_t slot = cacheSlotFor(&value);
  auto kind = static_cast<uint32_t>(value.type());
  uint64_t bits = payloadBits(value);
  if (st->cacheValid[slot / 64] & (uint64_t{1} << (slot % 64))) {
    const JCEncodeCache& entry = st->cache[slot];
    if (entry.object == &value && entry.kind == kind && entry.bits == bits) {
      return encodeCopyCached(st, entry);
    }
  }
  size_t startingAtIndex = st->atIndex;
  if (isSupported(value)) {
    if (encodeSupported(st, value)) return 1;
  } else {
    // Consulted once: the replacement is written in the value's place by the same rules.
    std::optional<Value> replacement;
    if (st->classFormatter != nullptr && *st->classFormatter) {
      replacement = (*st->classFormatter)(value);
    }
    if (!replacement) {
      encodeError(st, "Unable to serialize object class %s.", className(value));
      return 1;
    }
    if (!st->formatterResults) st->formatterResults = std::make_unique<std::deque<Value>>();
    const Value& written = st->formatterResults->emplace_back(std::move(*replacement));
    if (!isSupported(written)) {
      encodeError(st,
                  "Unable to serialize object class %s that was returned by the unsupported "
                  "class formatter.  Original object class was %s.",
                  className(written), className(value));
      return 1;
    }
    if (written.type() == ValueType::String) {
      if (encodeString(st, *written.asString())) return 1;
    } else if (encodeSupported(st, written)) {
      return 1;
    }
  }
  encodeUpdateCache(st, slot, startingAtIndex, &value, kind, bits);
  return 0;
}

// The heap block of this thread's last text that outgrew the fixed area, kept for the next one:
// the pages of a block in use are already mapped, so a long text written again (a page asking for
// the same large result) costs no fresh memory, which is most of the price of a first write.
struct JCKeptBlock {
  std::unique_ptr<unsigned char, JCHeapBlockFree> block;
  size_t capacity = 0;
};
thread_local JCKeptBlock tKeptBlock;
// Larger blocks are freed rather than kept.
constexpr size_t kKeptBlockLimit = size_t{32} << 20;

// Empties `buffer`, keeping its heap block for the thread's next text when it is not too large.
void keepHeapBlock(JCManagedBuffer* buffer) {
  size_t capacity = buffer->bytes.length;
  std::unique_ptr<unsigned char, JCHeapBlockFree> block = managedBufferTakeHeapBlock(buffer);
  managedBufferRelease(buffer);
  // A text encoded inside a formatter has already given its block back: the larger stays.
  if (block && capacity <= kKeptBlockLimit && capacity > tKeptBlock.capacity) {
    tKeptBlock.block = std::move(block);
    tKeptBlock.capacity = capacity;
  }
}

}  // namespace

base::Status JCSerializer::serializeInto(const base::Value& object, JCSerializeOptionFlags options,
                                         JCEncodeOptionFlags encodeOption,
                                         const JCUnsupportedFormatter& formatter,
                                         std::string_view prefix, std::string_view suffix,
                                         const std::function<void(std::string_view)>& use) {
  PORTICO_CHECK(!((encodeOption & JCEncodeOptionCollectionObj) &&
                  (encodeOption & (JCEncodeOptionStringObj | JCEncodeOptionStringObjTrimQuotes))));
  PORTICO_CHECK(
      !((encodeOption & JCEncodeOptionStringObj) && (encodeOption & JCEncodeOptionCollectionObj)));

  // Small texts are built without heap memory, in this frame, unless the thread kept a block.
  unsigned char stackBuffer[kStringBufferFixedSize];
  // Default-initialised on purpose: the cache slots are only read after they were written.
  JCEncodeState state;
  JCEncodeState* st = &state;
  st->serializeOptionFlags = options;
  st->encodeOption = encodeOption;
  st->classFormatter = &formatter;
  st->stringBuffer.roundUpTo = kStringBufferRoundUpTo;
  managedBufferSetToStackBuffer(&st->stringBuffer, stackBuffer, sizeof stackBuffer);
  if (tKeptBlock.block) {
    managedBufferSetToHeapBlock(&st->stringBuffer, std::move(tKeptBlock.block),
                                std::exchange(tKeptBlock.capacity, 0));
  }

  if ((encodeOption & JCEncodeOptionCollectionObj) && !object.isArray() && !object.isDictionary()) {
    encodeError(st, "Unable to serialize object class %s, expected a NSArray or NSDictionary.",
                className(object));
  } else if ((encodeOption & JCEncodeOptionStringObj) && !object.isString()) {
    encodeError(st, "Unable to serialize object class %s, expected a NSString.", className(object));
  } else if ((prefix.empty() || encodeWriteN(st, prefix.data(), prefix.size()) == 0) &&
             encodeAddAtomToBuffer(st, object) == 0 && !suffix.empty()) {
    (void)encodeWriteN(st, suffix.data(), suffix.size());  // a failure is recorded in `st`
  }

  JCEncodeOptionFlags asType = encodeOption & JCEncodeOptionAsTypeMask;
  if (!st->hasError && asType != JCEncodeOptionAsData && asType != JCEncodeOptionAsString) {
    encodeError(st, "Unknown encode as type.");
  }
  if (st->hasError) {
    keepHeapBlock(&st->stringBuffer);
    return base::Error::withDescription(kJCErrorDomain, kJCErrorCode, st->error);
  }
  // The block is kept even when `use` throws.
  struct Keep {
    JCManagedBuffer* buffer;
    ~Keep() { keepHeapBlock(buffer); }
  } keep{&st->stringBuffer};
  use(std::string_view(reinterpret_cast<const char*>(st->stringBuffer.bytes.ptr), st->atIndex));
  return {};
}

base::Result<std::string> JCSerializer::serializeObject(
    const base::Value& object, JCSerializeOptionFlags options, JCEncodeOptionFlags encodeOption,
    const JCUnsupportedFormatter& formatter, std::string_view prefix, std::string_view suffix) {
  std::string text;
  base::Status done = serializeInto(object, options, encodeOption, formatter, prefix, suffix,
                                    [&text](std::string_view written) { text.assign(written); });
  if (!done.ok()) return done.error();
  return text;
}

}  // namespace portico::container::json
