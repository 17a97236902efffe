/*
 * Keeps a byte buffer that starts in storage lent by the caller and moves to an owned heap block
 * once it must grow, and decodes UTF-8 one code point at a time. The location flags say where the
 * bytes lie, and the must-free flag goes with ownership of the heap block, so setting, growing,
 * taking and releasing change them together with pointer and length. Growth can move the bytes, so
 * callers continue from the returned pointer. The decoder finds a sequence's length from its first
 * byte, validates it, then assembles the bits or steps over the bad bytes.
 */
#include "container/json/JCManagedBuffer.h"

#include <cstring>
#include <new>

#include "base/Exception.h"

namespace portico::container::json {

// The storage stays the caller's and must outlive its use here; releasing the buffer merely
// forgets it. The release comes first because it also clears the pointer and length set below.
void managedBufferSetToStackBuffer(JCManagedBuffer* buffer, unsigned char* storage, size_t size) {
  managedBufferRelease(buffer);
  buffer->bytes.ptr = storage;
  buffer->bytes.length = size;
  buffer->flags = (buffer->flags & ~JCManagedBufferLocationMask) | JCManagedBufferOnStack;
}

void managedBufferRelease(JCManagedBuffer* buffer) {
  if (buffer->flags & JCManagedBufferMustFree) {
    buffer->heap.reset();
    buffer->flags &= ~JCManagedBufferMustFree;
  }
  buffer->bytes.ptr = nullptr;
  buffer->bytes.length = 0;
  buffer->flags &= ~JCManagedBufferLocationMask;
}

// The recorded length is the capacity, not the number of bytes written. Null means failure: a
// failed move off the stack leaves the buffer as it was, while a failed heap growth releases it
// and loses its contents.
unsigned char* managedBufferResize(JCManagedBuffer* buffer, size_t newSize) {
  if (newSize <= buffer->bytes.length) return buffer->bytes.ptr;
  const bool onHeap = (buffer->flags & JCManagedBufferLocationMask) == JCManagedBufferOnHeap;
  size_t capacity = newSize;
  // Geometric growth on the heap: a long text written a piece at a time is moved O(log n) times.
  if (onHeap && capacity - buffer->bytes.length < buffer->bytes.length / 2) {
    // From 1000 bytes, a request for 1001 gives 1500, and rounding up to a multiple of 16 makes
    // that 1504; a request for 1600 is already large enough a step and stays 1600.
    capacity = buffer->bytes.length + buffer->bytes.length / 2;
  }
  if (buffer->roundUpTo != 0) {
    capacity += (buffer->roundUpTo - (capacity % buffer->roundUpTo)) % buffer->roundUpTo;
  }

  if (!onHeap) {
    PORTICO_CHECK((buffer->flags & JCManagedBufferLocationMask) == JCManagedBufferOnStack);
    PORTICO_CHECK((buffer->flags & JCManagedBufferMustFree) == 0);
    auto* block = static_cast<unsigned char*>(std::malloc(capacity));
    if (block == nullptr) return nullptr;
    std::memcpy(block, buffer->bytes.ptr, buffer->bytes.length);
    buffer->heap.reset(block);
    buffer->flags = (buffer->flags & ~JCManagedBufferLocationMask) | JCManagedBufferOnHeap |
                    JCManagedBufferMustFree;
  } else {
    PORTICO_CHECK((buffer->flags & JCManagedBufferMustFree) != 0);
    auto* block = static_cast<unsigned char*>(std::realloc(buffer->heap.get(), capacity));
    if (block == nullptr) {
      managedBufferRelease(buffer);
      return nullptr;
    }
    (void)buffer->heap.release();  // realloc has taken the old block over
    buffer->heap.reset(block);
  }
  buffer->bytes.ptr = buffer->heap.get();
  buffer->bytes.length = capacity;
  return buffer->bytes.ptr;
}

void managedBufferSetToHeapBlock(JCManagedBuffer* buffer,
                                 std::unique_ptr<unsigned char, JCHeapBlockFree> block,
                                 size_t capacity) {
  managedBufferRelease(buffer);
  buffer->heap = std::move(block);
  buffer->bytes.ptr = buffer->heap.get();
  buffer->bytes.length = capacity;
  buffer->flags = (buffer->flags & ~JCManagedBufferLocationMask) | JCManagedBufferOnHeap |
                  JCManagedBufferMustFree;
}

// Returns null and leaves the buffer unchanged when it owns no heap block. Otherwise the buffer
// ends up empty and the caller owns the block.
std::unique_ptr<unsigned char, JCHeapBlockFree> managedBufferTakeHeapBlock(
    JCManagedBuffer* buffer) {
  if ((buffer->flags & JCManagedBufferMustFree) == 0) return nullptr;
  std::unique_ptr<unsigned char, JCHeapBlockFree> block = std::move(buffer->heap);
  buffer->flags &= ~JCManagedBufferMustFree;
  managedBufferRelease(buffer);
  return block;
}

namespace {

// Extra bytes after a first byte, from the count of 1 bits below its top bit. 0xFF is longer
// than any input can be.
constexpr size_t kLongerThanAnyInput = static_cast<size_t>(-1) / 2;

inline size_t trailingBytesForUTF8(UTF8 b) {
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  if (b < 0xFE) return 5;
  if (b == 0xFE) return 6;
  // Half the size range, so that adding one for the first byte cannot wrap to zero.
  return kLongerThanAnyInput;
}

inline bool isContinuation(UTF8 b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The length must be the one the first byte calls for: a lone 0xE2 passed with length 1 would be
// accepted.
bool IsLegalUTF8Sequence(const UTF8* source, size_t length) {
  if (length < 1 || length > 4) return false;
  UTF8 first = source[0];
  switch (length) {
    case 4:
      if (source[3] < 0x80 || source[3] > 0xBF) return false;
      [[fallthrough]];
    case 3:
      if (source[2] < 0x80 || source[2] > 0xBF) return false;
      [[fallthrough]];
    case 2: {
      UTF8 a = source[1];
      // Every second byte is a continuation byte, whatever narrower range the first byte asks for
      // (ED 5D 94 is not a character, and must not swallow an ASCII byte such as a quote).
      if (a < 0x80 || a > 0xBF) return false;
      // These bounds reject overlong forms after E0 and F0, surrogates after ED, and values above
      // U+10FFFF after F4.
      switch (first) {
        case 0xE0:
          if (a < 0xA0) return false;
          break;
        case 0xED:
          if (a > 0x9F) return false;
          break;
        case 0xF0:
          if (a < 0x90) return false;
          break;
        case 0xF4:
          if (a > 0x8F) return false;
          break;
        default:
          if (a < 0x80) return false;
      }
      [[fallthrough]];
    }
    case 1:
      if (first >= 0x80 && first < 0xC2) return false;
  }
  return first <= 0xF4;
}

// Needs at least one byte of input, and always moves the next position forward, so a decoding loop
// cannot stall on bad bytes.
ConversionResult ConvertSingleCodePointInUTF8(const UTF8* sourceStart, const UTF8* sourceEnd,
                                              const UTF8** nextUTF8, UTF32* convertedUTF32) {
  size_t extra = trailingBytesForUTF8(*sourceStart);
  size_t available = static_cast<size_t>(sourceEnd - sourceStart);
  bool runsPastEnd = extra >= available;
  if (runsPastEnd || !IsLegalUTF8Sequence(sourceStart, extra + 1)) {
    const UTF8* p = sourceStart + 1;
    size_t skipped = 1;
    while (p < sourceEnd && skipped < extra + 1 && isContinuation(*p)) {
      ++p;
      ++skipped;
    }
    *nextUTF8 = p;
    *convertedUTF32 = 0xFFFD;
    // E2 82 at the end of input is truncated, but E2 followed by a quote is illegal even when the
    // input ends there, since more bytes could not complete it. The quote is left for the next
    // call.
    if (p < sourceEnd && !isContinuation(*p)) return ConversionIllegal;
    return runsPastEnd ? ConversionTruncated : ConversionIllegal;
  }

  UTF32 c;
  // Validation has limited the extra bytes to three. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is
  // U+20AC.
  switch (extra) {
    case 1:
      c = ((sourceStart[0] & 0x1Fu) << 6) | (sourceStart[1] & 0x3Fu);
      break;
    case 2:
      c = ((sourceStart[0] & 0x0Fu) << 12) | ((sourceStart[1] & 0x3Fu) << 6) |
          (sourceStart[2] & 0x3Fu);
      break;
    case 3:
      c = ((sourceStart[0] & 0x07u) << 18) | ((sourceStart[1] & 0x3Fu) << 12) |
          ((sourceStart[2] & 0x3Fu) << 6) | (sourceStart[3] & 0x3Fu);
      break;
    default:
      c = sourceStart[0];
  }
  *nextUTF8 = sourceStart + extra + 1;
  if (isIllegalCodePoint(c)) {
    *convertedUTF32 = 0xFFFD;
    return ConversionIllegal;
  }
  *convertedUTF32 = c;
  return ConversionSucceeded;
}

}  // namespace portico::container::json
