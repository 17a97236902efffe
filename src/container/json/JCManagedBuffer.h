#pragma once

// Building blocks shared by the JSON decoder and encoder: a byte buffer that starts in storage
// supplied by its owner (normally a region of the caller's stack) and moves to the heap only when
// it must grow, and the UTF-8 code point routines both halves use to judge and write text.
//
// Thread rule: a buffer belongs to one owner on one thread; the conversion routines keep no state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace portico::container::json {

using UTF8 = uint8_t;
using UTF32 = uint32_t;

struct JCPtrRange {
  unsigned char* ptr = nullptr;
  size_t length = 0;  // bytes
};

inline constexpr uint64_t JCManagedBufferLocationMask = 3;
inline constexpr uint64_t JCManagedBufferOnStack = 1;
inline constexpr uint64_t JCManagedBufferOnHeap = 2;
inline constexpr uint64_t JCManagedBufferMustFree = 4;

// Frees a heap block of a JCManagedBuffer.
struct JCHeapBlockFree {
  void operator()(unsigned char* block) const noexcept { std::free(block); }
};

// A byte buffer with a capacity (`bytes.length`) that never shrinks. The heap block is plain
// malloc memory, grown geometrically and never cleared: the bytes past what the owner wrote are
// unspecified, so growing costs neither a fill nor, where the allocator can extend the block in
// place, a copy.
struct JCManagedBuffer {
  JCPtrRange bytes;
  uint64_t flags = 0;
  uint64_t roundUpTo = 0;  // growth unit: resizes round up to a multiple of it; 0 means none
  std::unique_ptr<unsigned char, JCHeapBlockFree> heap;  // while flags say JCManagedBufferOnHeap
};

// Releases `buffer`, then points it at the owner's fixed `storage` of `size` bytes.
void managedBufferSetToStackBuffer(JCManagedBuffer* buffer, unsigned char* storage, size_t size);
// Frees owned heap bytes and empties the buffer.
void managedBufferRelease(JCManagedBuffer* buffer);
// Makes the capacity at least `newSize`, keeping the contents; a heap buffer grows by half its
// capacity at least, so that a text written in small steps moves a bounded number of times. The
// capacity is rounded up to the growth unit, and the bytes past the old capacity are not set.
// Returns the byte pointer, or null when memory ran out (a fixed buffer is then left as it was; a
// heap buffer is freed and emptied).
unsigned char* managedBufferResize(JCManagedBuffer* buffer, size_t newSize);
// Releases `buffer`, then makes it own the heap block `block` of `capacity` bytes.
void managedBufferSetToHeapBlock(JCManagedBuffer* buffer,
                                 std::unique_ptr<unsigned char, JCHeapBlockFree> block,
                                 size_t capacity);
// Takes the heap block out of a buffer on the heap (its capacity is `bytes.length` before the
// call) and empties the buffer; null for a buffer not on the heap.
std::unique_ptr<unsigned char, JCHeapBlockFree> managedBufferTakeHeapBlock(JCManagedBuffer* buffer);

enum ConversionResult : int {
  ConversionSucceeded = 0,
  ConversionTruncated = 1,        // the sequence runs past the end of the input
  ConversionTargetExhausted = 2,  // no room to write (ConvertCodePointToUTF8 only)
  ConversionIllegal = 3,          // ill-formed sequence or rejected code point
};

// True when the `length` bytes at `source` form one well-formed UTF-8 sequence.
bool IsLegalUTF8Sequence(const UTF8* source, size_t length);

// Decodes the UTF-8 sequence starting at `sourceStart` (whose first byte is 0x80 or more) and
// judges it: surrogates, noncharacters (U+FDD0-U+FDEF, code points ending in FFFE/FFFF) and U+0000
// are rejected. Always stores the position after the consumed bytes and the code point (U+FFFD for
// anything but success). Never reads at or past `sourceEnd`.
ConversionResult ConvertSingleCodePointInUTF8(const UTF8* sourceStart, const UTF8* sourceEnd,
                                              const UTF8** nextUTF8, UTF32* convertedUTF32);

// True for a noncharacter: U+FDD0 to U+FDEF, and a code point up to U+10FFFF whose low 16 bits
// are FFFE or FFFF.
inline bool isNoncharacter(UTF32 c) {
  return c >= 0xFDD0 && c <= 0x10FFFF && (c <= 0xFDEF || (c & 0xFFFE) == 0xFFFE);
}

// True for a code point no text may carry: a surrogate, a noncharacter up to U+10FFFF, or U+0000.
inline bool isIllegalCodePoint(UTF32 c) {
  return (c >= 0xD800 && c <= 0xDFFF) || c == 0 || isNoncharacter(c);
}

// Writes `codePoint` as UTF-8 at `*target` and advances it. Illegal code points (as above, and
// anything above U+10FFFF) are written as U+FFFD with ConversionIllegal, except noncharacters when
// `allowNoncharacters` is set; when the bytes would not fit before `targetEnd` nothing is written
// and ConversionTargetExhausted is returned.

inline ConversionResult ConvertCodePointToUTF8(UTF32 codePoint, UTF8** target,
                                               const UTF8* targetEnd,
                                               bool allowNoncharacters = false) {
  ConversionResult result = ConversionSucceeded;
  if ((isIllegalCodePoint(codePoint) && !(allowNoncharacters && isNoncharacter(codePoint))) ||
      codePoint > 0x10FFFF) {
    codePoint = 0xFFFD;
    result = ConversionIllegal;
  }
  size_t length = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
  UTF8* p = *target;
  if (static_cast<size_t>(targetEnd - p) < length) return ConversionTargetExhausted;
  switch (length) {
    case 1:
      p[0] = static_cast<UTF8>(codePoint);
      break;
    case 2:
      p[0] = static_cast<UTF8>(0xC0 | (codePoint >> 6));
      p[1] = static_cast<UTF8>(0x80 | (codePoint & 0x3F));
      break;
    case 3:
      p[0] = static_cast<UTF8>(0xE0 | (codePoint >> 12));
      p[1] = static_cast<UTF8>(0x80 | ((codePoint >> 6) & 0x3F));
      p[2] = static_cast<UTF8>(0x80 | (codePoint & 0x3F));
      break;
    default:
      p[0] = static_cast<UTF8>(0xF0 | (codePoint >> 18));
      p[1] = static_cast<UTF8>(0x80 | ((codePoint >> 12) & 0x3F));
      p[2] = static_cast<UTF8>(0x80 | ((codePoint >> 6) & 0x3F));
      p[3] = static_cast<UTF8>(0x80 | (codePoint & 0x3F));
  }
  *target = p + length;
  return result;
}

}  // namespace portico::container::json
