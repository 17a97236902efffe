/*
 * Checks conversion between UTF-8 text and bytes in other character sets, in both directions,
 * along with the lookups that lead to an encoding from a charset name or a number. The lookups
 * answer nullopt for what they do not know, while encode and decode return a result holding either
 * the value or an error with a domain and a code. Many of the tests walk a table, so a new charset
 * or malformed sequence is usually one more row. Exact bytes are spelled out where the form
 * matters; round trips cover longer text.
 */
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include "base/Text.h"
#include "tests/support/Assertions.h"

namespace portico::platform::text {
namespace {

// Takes ints so that a list can mix values such as 0x80 and 'x' without narrowing errors; each is
// cut to its low eight bits, so a value above 0xFF would wrap silently.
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
  // Several names may share one encoding: GBK, gb2312 and GB18030 all give GB18030. Names are not
  // trimmed, so the trailing space in the last row makes it unknown.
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
      {"Big5", Encoding::Big5},
      {"BIG5", Encoding::Big5},
      {"cn-big5", Encoding::Big5},
      {"Big5-HKSCS", Encoding::Big5HKSCS},
      {"klingon", std::nullopt},
      {"", std::nullopt},
      {"utf-8 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(encodingForIANACharsetName(c.name), c.expected) << c.name;
  // The way back yields one lower-case name whichever alias was used: SJIS leads to ShiftJIS,
  // which reports shift_jis.
  EXPECT_EQ(IANACharsetName(Encoding::ShiftJIS), "shift_jis");
  EXPECT_EQ(IANACharsetName(Encoding::Big5), "big5");
  EXPECT_EQ(encodingFromNumber(0x80000632), Encoding::GB18030);
  EXPECT_EQ(encodingFromNumber(0x80000A03), Encoding::Big5);
  EXPECT_EQ(encodingFromNumber(0), std::nullopt);
}

// Character sets the system has no identifier of its own for are the converter's, by any of the
// converter's names, in any letter case; the number each gets names it from then on.
TEST(TextEncodingTest, EveryNameTheConverterKnowsIsAnEncoding) {
  struct Case {
    const char* name;
    const char* otherSpelling;  // the same name in other letters, or an alias
    base::Bytes encoded;
    const char* text;
  };
  const Case cases[] = {
      {"EUC-KR", "euc-kr", bytes({0xC7, 0xD1, 0xB1, 0xB9}), "한국"},
      {"KOI8-R", "koi8-r", bytes({0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4}), "Привет"},
      {"windows-1252", "WINDOWS-1252", bytes({0x80, 'x'}), "€x"},
      {"CP950", "cp950", bytes({0xA4, 0xA4}), "中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Encoding> encoding = encodingForIANACharsetName(c.name);
    ASSERT_TRUE(encoding);
    // These encodings are told apart by their number, which lies at or above
    // kFirstConverterEncoding. The number must also lead back to the same encoding, as checked
    // below.
    EXPECT_GE(static_cast<uint32_t>(*encoding), kFirstConverterEncoding);
    EXPECT_EQ(encodingForIANACharsetName(c.otherSpelling), encoding);
    EXPECT_EQ(encodingFromNumber(static_cast<uint64_t>(*encoding)), encoding);
    EXPECT_EQ(IANACharsetName(*encoding), base::text::toLower(c.name));
    // The fallbacks turn a failed conversion into an ordinary mismatch: no row has the text "?" or
    // an empty byte list.
    EXPECT_EQ(decode(c.encoded, *encoding).valueOr("?"), c.text);
    EXPECT_EQ(encode(c.text, *encoding).valueOr({}), c.encoded);
  }
  // Names the converter would read as options or strip to a name it knows are not names.
  for (const char* name : {"UTF-8//TRANSLIT", "EUC-KR//IGNORE", "EUC+KR", "EUC KR", "EUC-KR/"}) {
    EXPECT_EQ(encodingForIANACharsetName(name), std::nullopt) << name;
  }
  // Lying in the converter's range is not enough: a number far past the first one still has to
  // belong to a known charset.
  EXPECT_EQ(encodingFromNumber(kFirstConverterEncoding + 100000), std::nullopt);
}

TEST(TextEncodingTest, KnownBytes) {
  // "中文" in GB 18030 and "日本" in Shift-JIS; "é" in Latin-1; GB 18030 four-byte sequences
  // for characters outside GBK ("©" and an emoji).
  struct Case {
    Encoding encoding;
    const char* text;
    base::Bytes encoded;
  };
  // Each row is checked both ways, so its bytes must be the exact form encode writes. UTF16 and
  // UTF32 without a named order write the mark FF FE (then 00 00 for UTF32) and go on
  // little-endian; the LE and BE forms write no mark. The emoji U+1F600 shows a surrogate pair:
  // less 0x10000 it is 0xF600, giving D83D and DE00, stored low byte first as 3D D8 00 DE.
  const Case cases[] = {
      {Encoding::GB18030, "中文", bytes({0xD6, 0xD0, 0xCE, 0xC4})},
      {Encoding::GB18030, "©😀", bytes({0x81, 0x30, 0x84, 0x38, 0x94, 0x39, 0xFC, 0x36})},
      {Encoding::Big5, "你好，世界",
       bytes({0xA7, 0x41, 0xA6, 0x6E, 0xA1, 0x41, 0xA5, 0x40, 0xAC, 0xC9})},
      // "嘅" is one of the Hong Kong characters plain Big5 lacks.
      {Encoding::Big5HKSCS, "你嘅", bytes({0xA7, 0x41, 0x9D, 0xEF})},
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
  // A round trip alone would miss a mistake that both directions share, which is why KnownBytes
  // fixes the bytes themselves. The legacy charsets get text in their own language, the Unicode
  // forms both texts joined.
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
  // A mark chooses the byte order and is left out of the text: after FF FE, 48 00 reads as 0x0048,
  // "H". Since encode writes UTF16 little-endian, its mark has to stay with the bytes; without it
  // 41 00 would be read as U+4100 instead of "A".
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
  // The overlong row packs "/" (0x2F) into two bytes where one is required. The lone surrogate is
  // D83D followed by 0041 instead of a low half, and 0x110000 is one past the last code point,
  // U+10FFFF. Rows that begin with a good 'a' show that a valid start does not rescue the input:
  // the whole decode fails.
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
  // GB 18030 can hold any character, so this failure is about the source: 0xFF never occurs in
  // UTF-8. Hence the code is InvalidInput, not Unrepresentable as for the two valid characters
  // above.
  auto invalid = encode(std::string_view("\xff", 1), Encoding::GB18030);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code(), kTextEncodingInvalidInput);
}

TEST(TextEncodingTest, LargeInputGrowsTheBuffer) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "汉字";
  auto encoded = encode(text, Encoding::UTF32);
  ASSERT_OK(encoded);
  // Four bytes of mark and four for each of the 10000 characters make 40004, more than the 30000
  // bytes of UTF-8 that went in.
  EXPECT_EQ(encoded->size(), 4u + 10000u * 4u);
  EXPECT_EQ(decode(*encoded, Encoding::UTF32).valueOr(""), text);
}

}  // namespace
}  // namespace portico::platform::text
