#include "container/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::container {
namespace {

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64EncodedString(bytesOf(c.input)), c.expected) << c.input;
  }
}

TEST(Base64Test, LineSeparationNeverWritesALineBreak) {
  base::Bytes input(100);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  std::string separated = base64Encode(input.data(), input.size(), true);
  std::string whole = base64Encode(input.data(), input.size(), false);
  EXPECT_EQ(separated, whole);
  EXPECT_EQ(separated.size(), 136u);  // 4 * ceil(100 / 3)
  EXPECT_EQ(separated.find('\n'), std::string::npos);
  EXPECT_EQ(base64Decode(separated), input);
}

TEST(Base64Test, DecodesLeniently) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"YWJj\n", "abc"},                // a trailing line break is skipped and removes nothing
      {"YW", "a"},                      // missing padding decodes like padded text
      {"YQ==", "a"},        {"Y", ""},  // one character of a group gives nothing
      {"YW=Jj", "abc"},                 // an equals sign inside the text is skipped
      {"YW Jj\r\n", "abc"},             // white space anywhere is skipped
      {"YWI", "ab"},        {"", ""},
      {"====", ""},         {"#$%YWJj!", "abc"},  // any other byte is skipped too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text), bytesOf(c.expected)) << c.text;
  }
}

TEST(Base64Test, NonAsciiTextGivesEmptyData) {
  EXPECT_EQ(dataFromBase64String("YWJj"), bytesOf("abc"));
  EXPECT_TRUE(dataFromBase64String("YWJj\xc3\xa9").empty());
}

TEST(Base64Test, RoundTripsEveryByte) {
  base::Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    base::Bytes part(all.begin(), all.begin() + static_cast<ptrdiff_t>(len));
    EXPECT_EQ(dataFromBase64String(base64EncodedString(part)), part) << len;
  }
}

}  // namespace
}  // namespace portico::container
