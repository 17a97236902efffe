/*
 * Checks Base64 encoding against known pairs and the lenient decoder against both clean and untidy
 * text. The decoder reports no errors: it skips characters outside the alphabet and returns
 * whatever whole bytes remain.
 */
#include "base/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::base {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, EncodesTheRfc4648Vectors) {
  // The last pair is built with an explicit length because its final byte is zero, which would
  // otherwise end the string early. Its bits also produce both + and /.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64Encode(bytesOf(plain)), text) << plain;
    EXPECT_EQ(base64DecodeLenient(text), bytesOf(plain)) << text;
  }
}

TEST(Base64Test, RoundTripsEveryByteAtEveryTailLength) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // Divided by three, these lengths leave 1, 2, 0 and 1 bytes over, so each form of padding
  // occurs.
  for (size_t length : {253u, 254u, 255u, 256u}) {
    Bytes input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(base64DecodeLenient(base64Encode(input)), input) << length;
  }
}

TEST(Base64Test, DecodingSkipsWhatIsNotInTheAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks
      {" Z m 9 v ", "foo"},        // spaces anywhere
      {"Zm9vYg", "foob"},          // padding left out
      {"Zm9vY", "foo"},            // a single trailing character gives nothing
      {"Zm=9v", "foo"},            // padding in the middle is skipped like any other
      {"*%$", ""},
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(base64DecodeLenient(text), bytesOf(plain)) << text;
  }
}

}  // namespace
}  // namespace portico::base
