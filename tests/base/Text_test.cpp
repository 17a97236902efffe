/*
 * Checks helpers that measure and cut UTF-8 text in UTF-16 units, escape and unescape percent
 * forms, compare, trim and validate. The cutting tests share kMixed, whose characters take one to
 * four bytes and one or two units, so a mix-up of bytes, characters and units gives a wrong
 * result. Malformed texts are used as well, to pin down how stray bytes are counted or refused.
 */
#include "base/Text.h"

#include <gtest/gtest.h>

namespace portico::base::text {
namespace {

// "a", "é" (2 bytes), "中" (3 bytes), "😀" (4 bytes, a surrogate pair in UTF-16).
constexpr std::string_view kMixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";

TEST(TextTest, Utf16Length) {
  struct Case {
    std::string_view text;
    size_t units;
  };
  // kMixed takes 11 bytes but 1 + 1 + 1 + 2 + 1 = 6 units.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {kMixed, 6},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4},
      {"\xFF", 1},              // a stray byte counts as one unit
      {"\xE4\xB8", 2},          // a cut-off sequence: each byte alone
      {"\xC0\xAF", 2},          // overlong form
      {"\xED\xA0\x80", 3},      // an encoded surrogate is not a character
      {"\xF4\x90\x80\x80", 4},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(TextTest, TruncationNeverSplitsASurrogatePair) {
  struct Case {
    size_t maxUnits;
    std::string_view prefix;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE4\xB8\xAD"},
      {4, "a\xC3\xA9\xE4\xB8\xAD"},  // would end between the halves of the emoji
      {5, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {6, kMixed},
      {100, kMixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncateUtf16(kMixed, c.maxUnits), c.prefix) << c.maxUnits;
    // The result may fall short of the limit but not pass it: at 4 it measures 3 units.
    EXPECT_LE(utf16Length(truncateUtf16(kMixed, c.maxUnits)), c.maxUnits);
  }
}

TEST(TextTest, OffsetsAndSubstrings) {
  EXPECT_EQ(utf8OffsetOfUtf16Index(kMixed, 0), 0u);
  // The first three characters take 1 + 2 + 3 = 6 bytes.
  EXPECT_EQ(utf8OffsetOfUtf16Index(kMixed, 3), 6u);
  EXPECT_EQ(utf8OffsetOfUtf16Index(kMixed, 4), 6u);  // mid-pair maps to the pair's start
  EXPECT_EQ(utf8OffsetOfUtf16Index(kMixed, 5), 10u);
  // An index past the end is cut back to the end of the text.
  EXPECT_EQ(utf8OffsetOfUtf16Index(kMixed, 99), kMixed.size());

  EXPECT_EQ(substringUtf16(kMixed, 1, 2), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(substringUtf16(kMixed, 3, 2), "\xF0\x9F\x98\x80");
  EXPECT_EQ(substringUtf16(kMixed, 5, 100), "z");
  EXPECT_EQ(substringUtf16(kMixed, 50, 2), "");
  // 1 + SIZE_MAX wraps round to 0, so an end worked out by plain addition would lose the text.
  EXPECT_EQ(substringUtf16(kMixed, 1, SIZE_MAX), kMixed.substr(1));
}

TEST(TextTest, PercentEscape) {
  struct Case {
    // extra lists characters to escape that would otherwise stay; legal lists those to keep that
    // would otherwise be escaped.
    std::string_view text, extra, legal, escaped;
  };
  const Case cases[] = {
      {"a b%c", "", "", "a%20b%25c"},
      {"key=v&x/y?z#f", "", "", "key=v&x/y?z#f"},
      {"key=v&x/y?z#f", "&=/?#", "", "key%3Dv%26x%2Fy%3Fz%23f"},
      {"a b", "", " ", "a b"},
      {"100%", "", "%", "100%"},
      {"\xC3\xA9\n\"<>", "", "", "%C3%A9%0A%22%3C%3E"},
      {"!$'()*+,-.:;@_~[]", "", "", "!$'()*+,-.:;@_~[]"},
      {"", "", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percentEscape(c.text, c.extra, c.legal), c.escaped) << c.text;
}

TEST(TextTest, PercentUnescape) {
  EXPECT_EQ(percentUnescape("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percentUnescape("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percentUnescape("plain+text"), "plain+text");  // '+' stays '+'
  // "%C3" and "%FF" are complete escapes, but the bytes they stand for are not valid UTF-8, so
  // they are refused too.
  for (std::string_view bad : {"%", "%2", "abc%", "%zz", "%2g", "%C3", "%FF"}) {
    EXPECT_FALSE(percentUnescape(bad).has_value()) << bad;
  }
  std::string all;
  // Stops below 128 because a lone higher byte would not be valid UTF-8 and could not be read
  // back. The range includes '%', which has to be escaped itself for the round trip to hold.
  for (int b = 1; b < 128; ++b) all.push_back(static_cast<char>(b));
  all += "\xE4\xB8\xAD";
  EXPECT_EQ(percentUnescape(percentEscape(all)), all);
}

TEST(TextTest, CaseInsensitiveCompare) {
  EXPECT_EQ(compareIgnoringCase("Content-Type", "content-type"), 0);
  EXPECT_LT(compareIgnoringCase("abc", "ABD"), 0);
  EXPECT_GT(compareIgnoringCase("abd", "ABC"), 0);
  // When one text is the start of the other, the shorter sorts first.
  EXPECT_LT(compareIgnoringCase("ab", "ABC"), 0);
  EXPECT_GT(compareIgnoringCase("\xC3\xA9", "z"), 0);  // bytes above ASCII compare unsigned
  EXPECT_TRUE(equalsIgnoringCase("YES", "yes"));
  EXPECT_FALSE(equalsIgnoringCase("yes", "yess"));
  // The last bytes, 0x89 and 0xA9, differ by 0x20 just as ASCII cases do, so folding without a
  // range check would make them equal.
  EXPECT_FALSE(equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
  EXPECT_EQ(toLower("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(toUpper("MiXeD-1"), "MIXED-1");
}

TEST(TextTest, TrimsTheGivenCharactersAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
  // The line end is not in the given set, so it stays and also shields the space before it.
  EXPECT_EQ(trim("\t text/html \r\n", kSpaceAndTab), "text/html \r\n");
  EXPECT_EQ(trim("--a-b--", "-"), "a-b");
}

TEST(TextTest, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8(kMixed));
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  // Covers a lone continuation byte, cut-off sequences, overlong forms, an encoded surrogate and
  // values above U+10FFFF; the last case has a good character on either side of the flaw.
  for (std::string_view bad : {"\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xB0\x80",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "a\xE4\xB8z"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace portico::base::text
