/*
 * Tests the byte buffer that starts in caller-owned stack storage and moves to the heap when
 * outgrown, and the two UTF-8 conversion functions. A buffer is given its rounding unit and first
 * storage, resized as text grows, and finally released, or its heap block is taken out and later
 * handed back. The flags record where the bytes live and whether the buffer must free them. The
 * converters are checked for their result code, the character and how far the pointer moved.
 */
#include "container/json/JCManagedBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace portico::container::json {
namespace {

TEST(JCManagedBuffer, MovesToTheHeapWhenOutgrown) {
  unsigned char storage[4096];
  // A known pattern, i * 7 modulo 256, lets the later comparisons tell copied bytes from fresh
  // memory.
  for (size_t i = 0; i < sizeof storage; ++i) storage[i] = static_cast<unsigned char>(i * 7);
  JCManagedBuffer buffer;
  buffer.roundUpTo = 32768;
  managedBufferSetToStackBuffer(&buffer, storage, sizeof storage);
  EXPECT_EQ(buffer.flags & JCManagedBufferLocationMask, JCManagedBufferOnStack);
  unsigned char* grown = managedBufferResize(&buffer, 5000);
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, storage);
  // 5000 is rounded up to one whole unit of 32768.
  EXPECT_EQ(buffer.bytes.length, 32768u);
  EXPECT_EQ(std::memcmp(grown, storage, sizeof storage), 0);
  EXPECT_EQ(buffer.flags & JCManagedBufferLocationMask, JCManagedBufferOnHeap);
  EXPECT_NE(buffer.flags & JCManagedBufferMustFree, 0u);
  EXPECT_EQ(managedBufferResize(&buffer, 100), grown);    // never shrinks
  EXPECT_EQ(managedBufferResize(&buffer, 32768), grown);  // exactly the capacity
  EXPECT_EQ(buffer.bytes.length, 32768u);
  // One byte over the capacity forces another move, to two units: 2 * 32768 = 65536.
  grown = managedBufferResize(&buffer, 32769);
  EXPECT_EQ(buffer.bytes.length, 65536u);
  EXPECT_EQ(grown[4095], storage[4095]);
  // Ownership passes to the caller: the must-free flag is cleared and the pointer becomes null, so
  // the block is not freed twice and a second take finds nothing.
  std::unique_ptr<unsigned char, JCHeapBlockFree> taken = managedBufferTakeHeapBlock(&buffer);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(std::memcmp(taken.get(), storage, 10), 0);
  EXPECT_EQ(buffer.flags & JCManagedBufferMustFree, 0u);
  EXPECT_EQ(buffer.bytes.ptr, nullptr);
  EXPECT_EQ(managedBufferTakeHeapBlock(&buffer), nullptr);

  // A block taken out can be handed to a buffer again, contents and capacity as they were.
  managedBufferSetToHeapBlock(&buffer, std::move(taken), 65536);
  EXPECT_EQ(buffer.bytes.length, 65536u);
  EXPECT_EQ(buffer.bytes.ptr[4095], storage[4095]);
  EXPECT_EQ(buffer.flags & JCManagedBufferLocationMask, JCManagedBufferOnHeap);
  managedBufferRelease(&buffer);
}

// A text written in small steps moves a bounded number of times: the heap grows geometrically,
// keeping what was written.
TEST(JCManagedBuffer, GrowsGeometrically) {
  unsigned char storage[64];
  JCManagedBuffer buffer;
  buffer.roundUpTo = 4096;
  managedBufferSetToStackBuffer(&buffer, storage, sizeof storage);
  size_t moves = 0;
  size_t capacity = buffer.bytes.length;
  size_t last = 0;  // the size written before
  // Sizes run to 16 MiB in steps of 1000. Growing by one 4096-byte unit at a time would take about
  // 4096 moves, while doubling from 4096 takes about a dozen, so the limit of 40 tells the two
  // apart.
  for (size_t size = 1; size <= (size_t{16} << 20); size += 1000) {
    unsigned char* bytes = managedBufferResize(&buffer, size);
    ASSERT_NE(bytes, nullptr);
    if (buffer.bytes.length != capacity) {
      ++moves;
      capacity = buffer.bytes.length;
      EXPECT_EQ(capacity % 4096, 0u);
      // What was written before the move is still there.
      if (last > 0) {
        EXPECT_EQ(bytes[last - 1], static_cast<unsigned char>(last));
      }
    }
    // Marks the last byte of this size for the check after the next move: size 1001 writes 1001
    // modulo 256 = 233 at index 1000.
    bytes[size - 1] = static_cast<unsigned char>(size);
    last = size;
  }
  EXPECT_LT(moves, 40u);
  managedBufferRelease(&buffer);
}

// One input with the expected verdict. The code point is U+FFFD whenever the verdict is not
// success, and consumed tells where reading resumes.
struct Utf8Case {
  std::string bytes;
  ConversionResult result;
  UTF32 codePoint;
  size_t consumed;
};

TEST(ConvertSingleCodePointInUTF8, JudgesSequences) {
  for (const Utf8Case& c : {
           // The bits of C3 A9 combine as (3 << 6) | 0x29 = 0xE9. In the failing rows the bytes
           // consumed matter most: E2 41 uses up one byte, so the letter 41 is read again as
           // itself, while the cut sequence E2 82 is used up whole.
           Utf8Case{"\xc3\xa9", ConversionSucceeded, 0xE9, 2},
           Utf8Case{"\xf0\x9f\x98\x80", ConversionSucceeded, 0x1F600, 4},
           Utf8Case{"\xe2\x80\xa8z", ConversionSucceeded, 0x2028, 3},
           Utf8Case{"\xed\xa0\x80", ConversionIllegal, 0xFFFD, 3},      // an encoded surrogate
           Utf8Case{"\xc0\x80", ConversionIllegal, 0xFFFD, 2},          // overlong
           Utf8Case{"\xef\xbf\xbe", ConversionIllegal, 0xFFFD, 3},      // U+FFFE
           Utf8Case{"\xef\xb7\x90", ConversionIllegal, 0xFFFD, 3},      // U+FDD0
           Utf8Case{"\xf4\x8f\xbf\xbf", ConversionIllegal, 0xFFFD, 4},  // U+10FFFF
           Utf8Case{"\xf4\x90\x80\x80", ConversionIllegal, 0xFFFD, 4},  // above U+10FFFF
           Utf8Case{"\xe2\x82", ConversionTruncated, 0xFFFD, 2},
           Utf8Case{"\xe2\x41", ConversionIllegal, 0xFFFD, 1},
           Utf8Case{"\xed\x5d\x94", ConversionIllegal, 0xFFFD, 1},
           Utf8Case{"\xf4\x22\x80\x80", ConversionIllegal, 0xFFFD, 1},
           Utf8Case{"\x80\x80", ConversionIllegal, 0xFFFD, 1},
           Utf8Case{"\xff\x80\x80", ConversionTruncated, 0xFFFD, 3},
           Utf8Case{"\xff\"", ConversionIllegal, 0xFFFD, 1},
           Utf8Case{"\xf8\x88\x80\x80\x80", ConversionIllegal, 0xFFFD, 5},
       }) {
    const UTF8* begin = reinterpret_cast<const UTF8*>(c.bytes.data());
    // Starts as null, so the distance checked below is meaningful only if the function sets it on
    // failure too.
    const UTF8* next = nullptr;
    UTF32 codePoint = 0;
    EXPECT_EQ(ConvertSingleCodePointInUTF8(begin, begin + c.bytes.size(), &next, &codePoint),
              c.result)
        << c.bytes;
    EXPECT_EQ(codePoint, c.codePoint) << c.bytes;
    EXPECT_EQ(static_cast<size_t>(next - begin), c.consumed) << c.bytes;
  }
}

TEST(ConvertCodePointToUTF8, WritesOrReplacesOrRefusesForLackOfRoom) {
  UTF8 out[8];
  struct Case {
    UTF32 codePoint;
    ConversionResult result;
    std::string bytes;
  };
  // Illegal code points, 0 among them, still write three bytes, EF BF BD for U+FFFD, and report
  // the failure through the result alone.
  for (const Case& c :
       {Case{0x41, ConversionSucceeded, "A"}, Case{0xE9, ConversionSucceeded, "\xc3\xa9"},
        Case{0x1F600, ConversionSucceeded, "\xf0\x9f\x98\x80"},
        Case{0xD800, ConversionIllegal, "\xef\xbf\xbd"}, Case{0, ConversionIllegal, "\xef\xbf\xbd"},
        Case{0x110000, ConversionIllegal, "\xef\xbf\xbd"}}) {
    UTF8* p = out;
    EXPECT_EQ(ConvertCodePointToUTF8(c.codePoint, &p, out + sizeof out), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(p - out)), c.bytes);
  }
  UTF8* p = out;
  // Four bytes are needed and three are free, so the pointer must stay where it was, with no
  // partial character counted.
  EXPECT_EQ(ConvertCodePointToUTF8(0x1F600, &p, out + 3), ConversionTargetExhausted);
  EXPECT_EQ(p, out);
}

}  // namespace
}  // namespace portico::container::json
