#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include "tests/support/Assertions.h"

namespace portico::platform::text {
namespace {

base::Bytes bytes(std::initializer_list<int> list) {
  base::Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(TextEncodingTest, CharsetNames) {
  struct Case {
    const char* name;
    std::optional<Encoding> expected;
  };
  const Case cases[] = {
      {"UTF-8", Encoding::UTF8},
      {"utf8", Encoding::UTF8},
      {"ISO-8859-1", Encoding::ISOLatin1},
      {"Latin1", Encoding::ISOLatin1},
      {"GBK", Encoding::GB18030},
      {"gb2312", Encoding::GB18030},
      {"GB18030", Encoding::GB18030},
      {"Shift_JIS", Encoding::ShiftJIS},
      {"SJIS", Encoding::ShiftJIS},
      {"utf-16le", Encoding::UTF16LE},
      {"UTF-32", Encoding::UTF32},
      {"us-ascii", Encoding::ASCII},
      {"klingon", std::nullopt},
      {"", std::nullopt},
      {"utf-8 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(encodingForIANACharsetName(c.name), c.expected) << c.name;
  EXPECT_EQ(IANACharsetName(Encoding::ShiftJIS), "shift_jis");
  EXPECT_EQ(encodingFromNumber(0x80000632), Encoding::GB18030);
  EXPECT_EQ(encodingFromNumber(0), std::nullopt);
}

TEST(TextEncodingTest, KnownBytes) {
  // "中文" in GB 18030 and "日本" in Shift-JIS; "é" in Latin-1; GB 18030 four-byte sequences
  // for characters outside GBK ("©" and an emoji).
  struct Case {
    Encoding encoding;
    const char* text;
    base::Bytes encoded;
  };
  const Case cases[] = {
      {Encoding::GB18030, "中文", bytes({0xD6, 0xD0, 0xCE, 0xC4})},
      {Encoding::GB18030, "©😀", bytes({0x81, 0x30, 0x84, 0x38, 0x94, 0x39, 0xFC, 0x36})},
      {Encoding::ShiftJIS, "日本", bytes({0x93, 0xFA, 0x96, 0x7B})},
      {Encoding::ShiftJIS, "a\\b", bytes({'a', 0x5C, 'b'})},  // 0x5C stays a backslash
      {Encoding::ISOLatin1, "café", bytes({'c', 'a', 'f', 0xE9})},
      {Encoding::UTF16BE, "A€", bytes({0x00, 0x41, 0x20, 0xAC})},
      {Encoding::UTF16LE, "A😀", bytes({0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE})},
      {Encoding::UTF16, "A", bytes({0xFF, 0xFE, 0x41, 0x00})},
      {Encoding::UTF32, "A", bytes({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00})},
      {Encoding::UTF32BE, "A", bytes({0x00, 0x00, 0x00, 0x41})},
      {Encoding::UTF8, "", base::Bytes{}},
  };
  for (const Case& c : cases) {
    auto encoded = encode(c.text, c.encoding);
    ASSERT_OK(encoded);
    EXPECT_EQ(*encoded, c.encoded) << c.text;
    auto decoded = decode(c.encoded, c.encoding);
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, c.text);
  }
}

TEST(TextEncodingTest, RoundTripsMixedText) {
  const std::string chinese = "客服中心：您好，欢迎使用！ABC 123 ￥";
  const std::string japanese = "お問い合わせ：カスタマーサービス～ABC 123";
  for (auto [encoding, text] :
       {std::pair{Encoding::GB18030, chinese}, std::pair{Encoding::ShiftJIS, japanese},
        std::pair{Encoding::UTF16, chinese + japanese},
        std::pair{Encoding::UTF32LE, chinese + japanese}}) {
    auto encoded = encode(text, encoding);
    ASSERT_OK(encoded);
    auto decoded = decode(*encoded, encoding);
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, text) << IANACharsetName(encoding);
  }
  // GB 18030 covers all of Unicode, so even text outside GBK survives.
  const std::string outsideGbk = "😀 ♪ Ω";
  auto encoded = encode(outsideGbk, Encoding::GB18030);
  ASSERT_OK(encoded);
  EXPECT_EQ(decode(*encoded, Encoding::GB18030).valueOr(""), outsideGbk);
}

TEST(TextEncodingTest, ByteOrderMarkDetection) {
  struct Case {
    Encoding encoding;
    base::Bytes input;
  };
  const Case cases[] = {
      {Encoding::UTF16, bytes({0xFE, 0xFF, 0x00, 0x48, 0x00, 0x69})},
      {Encoding::UTF16, bytes({0xFF, 0xFE, 0x48, 0x00, 0x69, 0x00})},
      {Encoding::UTF16, bytes({0x00, 0x48, 0x00, 0x69})},  // no mark: big-endian
      {Encoding::UTF32, bytes({0x00, 0x00, 0xFE, 0xFF, 0, 0, 0, 0x48, 0, 0, 0, 0x69})},
      {Encoding::UTF32, bytes({0xFF, 0xFE, 0x00, 0x00, 0x48, 0, 0, 0, 0x69, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    auto decoded = decode(c.input, c.encoding);
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, "Hi");
  }
}

TEST(TextEncodingTest, InvalidInput) {
  struct Case {
    const char* name;
    Encoding encoding;
    base::Bytes input;
  };
  const Case cases[] = {
      {"utf-8 overlong", Encoding::UTF8, bytes({0xC0, 0xAF})},
      {"utf-8 truncated", Encoding::UTF8, bytes({'a', 0xE4, 0xB8})},
      {"ascii high byte", Encoding::ASCII, bytes({'a', 0x80})},
      {"gb18030 truncated", Encoding::GB18030, bytes({'a', 0xD6})},
      {"gb18030 bad trail", Encoding::GB18030, bytes({0xD6, 0x20})},
      {"shift-jis bad trail", Encoding::ShiftJIS, bytes({0x93, 0x0A})},
      {"utf-16 odd length", Encoding::UTF16LE, bytes({0x41, 0x00, 0x42})},
      {"utf-16 lone surrogate", Encoding::UTF16BE, bytes({0xD8, 0x3D, 0x00, 0x41})},
      {"utf-32 beyond unicode", Encoding::UTF32BE, bytes({0x00, 0x11, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    auto decoded = decode(c.input, c.encoding);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().domain(), kTextEncodingErrorDomain);
    EXPECT_EQ(decoded.error().code(), kTextEncodingInvalidInput) << c.name;
  }
  // Latin-1 gives every byte a character.
  EXPECT_EQ(decode(bytes({0xFF, 0x80}), Encoding::ISOLatin1).valueOr(""), "ÿ\u0080");
}

TEST(TextEncodingTest, EncodingFailures) {
  auto latin = encode("中", Encoding::ISOLatin1);
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(latin.error().code(), kTextEncodingUnrepresentable);
  auto ascii = encode("é", Encoding::ASCII);
  ASSERT_FALSE(ascii.ok());
  EXPECT_EQ(ascii.error().code(), kTextEncodingUnrepresentable);
  auto invalid = encode(std::string_view("\xff", 1), Encoding::GB18030);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code(), kTextEncodingInvalidInput);
}

TEST(TextEncodingTest, LargeInputGrowsTheBuffer) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "汉字";
  auto encoded = encode(text, Encoding::UTF32);
  ASSERT_OK(encoded);
  EXPECT_EQ(encoded->size(), 4u + 10000u * 4u);
  EXPECT_EQ(decode(*encoded, Encoding::UTF32).valueOr(""), text);
}

}  // namespace
}  // namespace portico::platform::text
