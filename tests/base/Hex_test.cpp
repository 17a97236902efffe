/*
 * Checks that each byte becomes two hex digits, lower case unless upper is asked for, and that
 * decoding takes both cases but refuses a text with anything else in it.
 */
#include "base/Hex.h"

#include <gtest/gtest.h>

namespace portico::base {
namespace {

TEST(HexTest, EncodesBothCases) {
  // 0x00 and 0x0f would lose their leading zeros if digits were not padded.
  const base::Bytes bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(toHex(bytes), "000fa5ff");
  EXPECT_EQ(toHex(bytes, HexCase::Upper), "000FA5FF");
  EXPECT_EQ(toHex(base::Bytes{}), "");
}

TEST(HexTest, Decodes) {
  struct Case {
    const char* text;
    std::optional<base::Bytes> expected;
  };
  const Case cases[] = {
      {"", base::Bytes{}},    {"000fA5Ff", base::Bytes{0x00, 0x0f, 0xa5, 0xff}},
      {"abc", std::nullopt},   // odd length
      {"0g", std::nullopt},    // not a digit
      {"0x12", std::nullopt},  // no prefix allowed
      {" 12", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fromHex(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace portico::base
