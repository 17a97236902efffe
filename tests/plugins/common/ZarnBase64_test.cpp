/*
 * Checks Base64 encoding and decoding in the standard and web-safe alphabets through the string,
 * data and raw byte forms. Tables pin exact results, including nil for empty or malformed input,
 * and a last test sends data of many lengths through both directions.
 */
#include "plugins/common/ZarnBase64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/FileBytes.h"

namespace portico::plugins {
namespace {

using testing::bytes;

// Lets byte results be compared with string literals while keeping nil distinct from an empty
// value.
std::optional<std::string> text(const std::optional<base::Bytes>& b) {
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

TEST(ZarnBase64Test, EncodesInBothAlphabets) {
  struct Case {
    base::Bytes input;
    std::optional<std::string> standard;
    std::optional<std::string> webSafePadded;
    std::optional<std::string> webSafeUnpadded;
  };
  // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are where the
  // alphabets differ: "+/" against "-_"; 60 is "8" in both.
  const Case cases[] = {
      {bytes("abc"), "YWJj", "YWJj", "YWJj"},
      {bytes("a"), "YQ==", "YQ==", "YQ"},
      {bytes("ab"), "YWI=", "YWI=", "YWI"},
      {{0xFB, 0xFF}, "+/8=", "-_8=", "-_8"},
      {{0x00}, "AA==", "AA==", "AA"},
      {{}, std::nullopt, std::nullopt, std::nullopt},  // empty input encodes to nil
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(text(ZarnBase64::encodeData(c.input)), c.standard);
    EXPECT_EQ(ZarnBase64::stringByEncodingBytes(c.input.data(), c.input.size()), c.standard);
    EXPECT_EQ(ZarnBase64::stringByWebSafeEncodingData(c.input, true), c.webSafePadded);
    EXPECT_EQ(text(ZarnBase64::webSafeEncodeBytes(c.input.data(), c.input.size(), false)),
              c.webSafeUnpadded);
  }
}

TEST(ZarnBase64Test, DecodesStrictlyInBothAlphabets) {
  struct Case {
    std::string input;
    std::optional<base::Bytes> standard;
    std::optional<base::Bytes> webSafe;
  };
  const base::Bytes a = bytes("a");
  // In "YR==" the R is 17, or 010001, and its low four bits belong to no byte, so they must be
  // zero as in Q, 010000. The input "YW\0Jj" stops at "YW", where W is 010110, so even the decoder
  // that needs no padding refuses it.
  const Case cases[] = {
      {"YWJj", bytes("abc"), bytes("abc")},
      {"YQ==", a, a},
      {"YQ", std::nullopt, a},                   // padding required only by the standard decoder
      {"YQ=", std::nullopt, std::nullopt},       // the second "=" is missing
      {"YQ= =", a, a},                           // white space between the two "="
      {"YQ==YQ==", std::nullopt, std::nullopt},  // data after the padding
      {"YR==", std::nullopt, std::nullopt},      // leftover bits are not zero
      {"Y", std::nullopt, std::nullopt},         // one character cannot form a byte
      {"YWJjY", std::nullopt, std::nullopt},
      {"+/8=", base::Bytes{0xFB, 0xFF}, std::nullopt},
      {"-_8=", std::nullopt, base::Bytes{0xFB, 0xFF}},
      {"-_8", std::nullopt, base::Bytes{0xFB, 0xFF}},
      {" Y\tQ=\r\n= \n", a, a},  // white space inside and after
      {"YQ==\n", a, a},
      {"YWJj=", std::nullopt, std::nullopt},     // padding after a complete group
      {std::string("YQ==\0garbage", 12), a, a},  // a zero byte ends the input
      {std::string("YW\0Jj", 5), std::nullopt, std::nullopt},
      {"YW*j", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" \r\n\t", std::nullopt, std::nullopt},  // only white space decodes to nothing
      {"AA==", base::Bytes{0x00}, base::Bytes{0x00}},
      {"YWJ\xC3\xA9", std::nullopt, std::nullopt},  // no ASCII form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ZarnBase64::decodeString(c.input), c.standard);
    EXPECT_EQ(ZarnBase64::webSafeDecodeString(c.input), c.webSafe);
  }
}

TEST(ZarnBase64Test, ByteFormsSkipTheHighWhiteSpaceBytes) {
  // A0 and FF are skipped as white space, even between the two padding signs, but 80 below is not
  // and makes the input invalid.
  const base::Bytes input = {'Y', 0xA0, 'Q', '=', 0xFF, '='};
  EXPECT_EQ(ZarnBase64::decodeData(input), bytes("a"));
  EXPECT_EQ(ZarnBase64::webSafeDecodeBytes(input.data(), input.size()), bytes("a"));
  const base::Bytes outside = {'Y', 0x80, 'Q', '=', '='};
  EXPECT_EQ(ZarnBase64::decodeBytes(outside.data(), outside.size()), std::nullopt);
}

TEST(ZarnBase64Test, RoundTripsEveryLength) {
  base::Bytes data;
  // At the top of each pass data holds n bytes, so lengths 1 to 69 are tried, covering every
  // remainder modulo 3. Length 0 is skipped because empty input encodes to nil.
  for (int n = 0; n < 70; ++n) {
    if (n > 0) {
      auto encoded = ZarnBase64::encodeData(data);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(encoded->size() % 4, 0u);
      EXPECT_EQ(ZarnBase64::decodeData(*encoded), data);
      auto safe = ZarnBase64::webSafeEncodeData(data, false);
      ASSERT_TRUE(safe);
      EXPECT_EQ(ZarnBase64::webSafeDecodeData(*safe), data);
    }
    // The cast wraps modulo 256: n = 0 gives 250 and n = 1 gives 31, so the data mixes high and
    // low bytes.
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

}  // namespace
}  // namespace portico::plugins
