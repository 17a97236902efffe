/*
 * Drives a JSON decoder with fixed and generated texts and checks the values, the errors and the
 * internal state that come out. A table of malformed texts feeds one parameterised test, which
 * pins the message, byte index and line of the first error. Generated texts are judged against a
 * second source: strtod for reals, a byte-at-a-time string reader for escapes, or another decoder
 * given the same content laid out differently. Cache ages, slots and register state carry over
 * from one parse to the next, so decoders are compared after equal histories. The random engines
 * have fixed seeds, so a failing text comes up again on the next run.
 */
#include "container/json/JSONDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "container/json/JCArray.h"
#include "container/json/JCDictionary.h"
#include "container/json/JCManagedBuffer.h"
#include "container/json/JSON.h"
#include "tests/support/Assertions.h"

namespace portico::container::json {
namespace {

using base::Value;

struct ErrorCase {
  std::string text;
  JCParseOptionFlags options;
  std::string message;
  uint64_t index;
  uint64_t line;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ErrorCase. Without it a failing case would be shown as the raw bytes of the
// struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "text: " << c.text; }

class DecoderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecoderErrorTest, ReportsFirstErrorWithIndexAndLine) {
  const ErrorCase& c = GetParam();
  JSONDecoder decoder(c.options);
  base::Result<Value> result = decoder.objectWithUTF8String(c.text.data(), c.text.size());
  // This has to be a fatal assertion: it ends the test before result.error() is read from a result
  // that holds a value.
  ASSERT_FALSE(result.ok()) << result.value().debugDescription();
  const base::Error& error = result.error();
  EXPECT_EQ(error.domain(), "JCErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.localizedDescription(), c.message);
  EXPECT_EQ(error.userInfo()->get(kJCAtIndexKey), Value::unsignedInteger(c.index));
  EXPECT_EQ(error.userInfo()->get(kJCLineNumberKey), Value::unsignedInteger(c.line));
  // The flag is checked apart from the comparisons above, so the test does not depend on whether
  // Value equality tells a signed 3 from an unsigned 3.
  EXPECT_TRUE(error.userInfo()->get(kJCAtIndexKey).asInteger()->isUnsigned);
  EXPECT_TRUE(error.userInfo()->get(kJCLineNumberKey).asInteger()->isUnsigned);
}

const char* kUnexpectedToken =
    "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', "
    "'\"STRING\"', 'NUMBER'.";
const char* kExpectedEither = "Expected either '[' or '{'.";
// Expected where the text stops and a key or value could still follow, as in "", "[" and "[1,". A
// text of blanks gets the unexpected-token message instead, at an index equal to its length.
const char* kEnd = "Reached the end of the buffer.";

INSTANTIATE_TEST_SUITE_P(
    Edges, DecoderErrorTest,
    ::testing::Values(
        ErrorCase{"", 0, kEnd, 0, 1}, ErrorCase{"  \t ", 0, kUnexpectedToken, 4, 1},
        ErrorCase{"[", 0, kEnd, 1, 1}, ErrorCase{"{", 0, kEnd, 1, 1},
        ErrorCase{"[1,", 0, kEnd, 3, 1}, ErrorCase{"[1", 0, "Invalid number.", 2, 1},
        ErrorCase{"\"x\"", 0, kExpectedEither, 0, 1}, ErrorCase{" 1 ", 0, kExpectedEither, 1, 1},
        ErrorCase{"true ", 0, kExpectedEither, 0, 1}, ErrorCase{"null ", 0, kExpectedEither, 0, 1},
        ErrorCase{"[true", 0, kUnexpectedToken, 1, 1},
        ErrorCase{"[tru]", 0, kUnexpectedToken, 1, 1},
        ErrorCase{"[TRUE]", 0, kUnexpectedToken, 1, 1},
        ErrorCase{"[1,]", 0, "Unexpected ']'.", 3, 1},
        ErrorCase{"[,1]", 0, "Unexpected ','.", 1, 1},
        ErrorCase{"[1,,2]", 0, "Unexpected ','.", 3, 1},
        ErrorCase{"[1 2]", 0, "Unexpected value.", 3, 1},
        ErrorCase{"{\"a\" 1}", 0, "Expected ':'.", 5, 1},
        ErrorCase{"{\"a\":1 \"b\":2}", 0, "Unexpected string.", 7, 1},
        ErrorCase{"{\"a\":1,}", 0, "Unexpected '}'.", 7, 1},
        ErrorCase{"[1:2]", 0, "Expected a comma or a ']', not ':'", 2, 1},
        ErrorCase{"{1:2}", 0, "Expected a \"STRING\" or a '}', not '1'", 1, 1},
        ErrorCase{"{\"a\":}", 0, "Expected a value or a '}', not '}'", 5, 1},
        ErrorCase{"{\"a\":1,\"b\":}", 0, "Expected a value, not '}'", 11, 1},
        ErrorCase{"[01]", 0, "Unexpected value.", 2, 1},
        ErrorCase{"[-]", 0, "Invalid number.", 2, 1}, ErrorCase{"[1.]", 0, "Invalid number.", 3, 1},
        ErrorCase{"[1e+]", 0, "Invalid number.", 4, 1},
        ErrorCase{"[+1]", 0, kUnexpectedToken, 1, 1}, ErrorCase{"[.5]", 0, kUnexpectedToken, 1, 1},
        ErrorCase{"[18446744073709551616]", 0,
                  "The value '18446744073709551616' exceeded the maximum value that could be "
                  "represented: 18446744073709551615.",
                  1, 1},
        ErrorCase{"[-9223372036854775809]", 0,
                  "The value '-9223372036854775809' exceeded the minimum value that could be "
                  "represented: -9223372036854775808.",
                  1, 1},
        ErrorCase{"[1e400]", 0,
                  "The value '1e400' could not be represented as a 'double' due to overflow.", 1,
                  1},
        ErrorCase{"[-1e400]", 0,
                  "The value '-1e400' could not be represented as a 'double' due to overflow.", 1,
                  1},
        ErrorCase{"[1e-400]", 0,
                  "The value '1e-400' could not be represented as a 'double' due to underflow.", 1,
                  1},
        ErrorCase{"[0.0000001e-400]", 0,
                  "The value '0.0000001e-400' could not be represented as a 'double' due to "
                  "underflow.",
                  1, 1},
        ErrorCase{"[\"\\u0000\"]", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        ErrorCase{"[\"ab\\udc00\"]", 0, "Illegal \\u Unicode escape sequence.", 4, 1},
        ErrorCase{"[\"\\ufffe\"]", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        ErrorCase{"[\"\\ud83d\\u0041\"]", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        ErrorCase{"[\"\\ud83dx\"]", 0,
                  "Required a second \\u Unicode escape sequence following a surrogate \\u "
                  "Unicode escape sequence.",
                  8, 1},
        ErrorCase{"[\"a\\xb\"]", 0, "Invalid escape sequence found in \"\" string.", 4, 1},
        ErrorCase{"[\"\\u12g4\"]", 0,
                  "Unexpected character found in \\u Unicode escape sequence.  Found 'g', "
                  "expected [0-9a-fA-F].",
                  6, 1},
        ErrorCase{"[\"a\x1f\"]", 0, "Invalid character < 0x20 found in string: 0x1f.", 3, 1},
        ErrorCase{"[\"\xff\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        ErrorCase{"[\"\xc0\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        ErrorCase{"[\"\xed\"\x94]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        ErrorCase{"[\"\xef\xbf\xbe\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        ErrorCase{"[\"\xe2\x82", 0, "End of buffer reached while parsing UTF8 in \"\" string.", 2,
                  1},
        ErrorCase{"[\"abc", 0, "Invalid string.", 5, 1},
        ErrorCase{"[1] x", 0,
                  "A valid JSON object was parsed but there were additional non-white-space "
                  "characters remaining.",
                  4, 1},
        ErrorCase{"[1,/*c*/2]", 0, kUnexpectedToken, 3, 1},
        ErrorCase{"[1,//c\n2]", 0, kUnexpectedToken, 3, 1},
        ErrorCase{"[\x0c]", 0, kUnexpectedToken, 1, 1},
        // CR LF is one line break, CR alone and LF alone one each.
        ErrorCase{"[\r\n1,\r2,\n]", 0, "Unexpected ']'.", 9, 4},
        ErrorCase{"[\r\r1,]", 0, "Unexpected ']'.", 5, 3},
        ErrorCase{"[1,/*\n\n*/\n]", JCParseFlagComments, "Unexpected ']'.", 10, 4},
        ErrorCase{"[1,\xe2\x80\xa8]", JCParseFlagUnicodeLineBreaks, "Unexpected ']'.", 6, 2},
        ErrorCase{"[1,\xe2\x80\xa8]", 0, kUnexpectedToken, 3, 1},
        ErrorCase{"[1]\n\n x", 0,
                  "A valid JSON object was parsed but there were additional non-white-space "
                  "characters remaining.",
                  6, 3}));

// A function that returns a value cannot use GoogleTest's fatal assertions, so a failed parse is
// recorded as a failure and a default Value is handed back to the caller.
Value decode(std::string_view text, JCParseOptionFlags options = 0) {
  base::Result<Value> result = objectFromJSONString(text, options);
  EXPECT_OK(result);
  return result.ok() ? result.value() : Value();
}

// Decodes with strict options and returns the first element, so the text must be an array with at
// least one member.
Value first(std::string_view text) { return decode(text).asArray()->at(0); }

TEST(JSONDecoder, NumberBoundaries) {
  // An integer has no negative zero, so "-0" must come back as a real to keep its sign, although
  // its text has neither a fraction nor an exponent.
  Value negativeZero = first("[-0]");
  ASSERT_TRUE(negativeZero.isReal());
  // -0.0 compares equal to 0.0, so this line says nothing about the sign; the signbit check that
  // follows does.
  EXPECT_EQ(*negativeZero.asDouble(), 0.0);
  EXPECT_TRUE(std::signbit(*negativeZero.asDouble()));
  EXPECT_TRUE(std::signbit(*first("[-0.0]").asDouble()));
  EXPECT_TRUE(std::signbit(*first("[-0e3]").asDouble()));

  struct IntegerCase {
    const char* text;
    // The integer as a 64-bit two's complement pattern, so -5 is expected as uint64_t(-5).
    uint64_t bits;
    bool isUnsigned;
  };
  // The flag changes between 9223372036854775807 and 9223372036854775808. The pattern 1 << 63 is
  // listed twice, once for -9223372036854775808 and once for 9223372036854775808, and the flag
  // alone tells the two apart.
  for (const IntegerCase& c :
       {IntegerCase{"[0]", 0, false}, IntegerCase{"[-5]", uint64_t(-5), false},
        IntegerCase{"[9223372036854775807]", 9223372036854775807ULL, false},
        IntegerCase{"[-9223372036854775808]", 1ULL << 63, false},
        IntegerCase{"[9223372036854775808]", 1ULL << 63, true},
        IntegerCase{"[18446744073709551615]", ~0ULL, true}}) {
    Value v = first(c.text);
    ASSERT_TRUE(v.isInteger()) << c.text;
    EXPECT_EQ(v.asInteger()->bits, c.bits) << c.text;
    EXPECT_EQ(v.asInteger()->isUnsigned, c.isUnsigned) << c.text;
  }

  struct RealCase {
    const char* text;
    double value;
  };
  // These values lie at the ends of the double range and are compared exactly.
  // 1.7976931348623157e308 is the largest finite double, while 4.9e-324 and 1e-310 are subnormal
  // and must be accepted, unlike 1e-400, which the error table lists as underflow. The last text
  // has more digits than a double can hold and must round to the nearest one.
  for (const RealCase& c : {RealCase{"[1.5e3]", 1500.0}, RealCase{"[1E+2]", 100.0},
                            RealCase{"[0.1]", 0.1}, RealCase{"[-2.5E-3]", -2.5e-3},
                            RealCase{"[1.7976931348623157e308]", 1.7976931348623157e308},
                            RealCase{"[4.9e-324]", 4.9e-324}, RealCase{"[1e-310]", 1e-310},
                            RealCase{"[1234567890123456789012345.0]", 1.2345678901234568e24}}) {
    Value v = first(c.text);
    ASSERT_TRUE(v.isReal()) << c.text;
    EXPECT_EQ(*v.asDouble(), c.value) << c.text;
  }
}

// Builds one array of 20000 random reals, decodes it in a single parse and compares each element
// bit for bit with strtod on the same text.
TEST(JSONDecoder, RealsConvertAsTheCLibraryDoes) {
  std::mt19937_64 random(99);
  std::string text = "[";
  std::vector<std::string> numbers;
  for (int i = 0; i < 20000; ++i) {
    std::string n = (random() % 2) ? "-" : "";
    int digits = 1 + static_cast<int>(random() % 20);
    // Ranges from 0 to digits - 1. The loop below starts at 1, so 0 means no point is written, and
    // another value leaves at least one digit on both sides of the point, as JSON requires.
    int point = static_cast<int>(random() % digits);
    n += static_cast<char>('1' + random() % 9);
    for (int d = 1; d < digits; ++d) {
      if (d == point) n += ".";
      n += static_cast<char>('0' + random() % 10);
    }
    // A text without a point must get an exponent. Otherwise it would be an integer, which could
    // overflow 64 bits and would not decode as a real. The exponent runs from -40 to 39, and
    // to_string supplies the minus sign.
    if (random() % 2 || point == 0) n += "e" + std::to_string(static_cast<int>(random() % 80) - 40);
    if (i % 5 == 0) {
      // Texts as printf("%.17g") writes them, the encoder's own output.
      uint64_t bits = random();
      double d;
      // Copying random bits into the double reaches exponents that the digit loop above does not,
      // and memcpy does so without breaking the aliasing rules.
      std::memcpy(&d, &bits, 8);
      // printf writes infinities and NaNs as words that are not JSON numbers, so these bit
      // patterns are replaced.
      if (!std::isfinite(d)) d = 1.5;
      char buffer[40];
      // %.17e writes one digit, a point, 17 more digits and an exponent, so the text decodes as a
      // real even when the value is whole. The longest result has 25 characters, such as a sign,
      // 19 for the mantissa and 5 for "e-308", and fits the buffer.
      std::snprintf(buffer, sizeof buffer, "%.17e", d);
      n = buffer;
    }
    numbers.push_back(n);
    text += (i ? "," : "") + n;
  }
  text += "]";
  Value v = decode(text);
  ASSERT_TRUE(v.isArray());
  for (size_t i = 0; i < numbers.size(); ++i) {
    double expected = std::strtod(numbers[i].c_str(), nullptr);
    ASSERT_TRUE(v.asArray()->at(i).isReal()) << numbers[i];
    double got = *v.asArray()->at(i).asDouble();
    // Comparing the bytes makes an error in the last bit fail the test, with no tolerance.
    ASSERT_EQ(std::memcmp(&got, &expected, 8), 0) << numbers[i] << " gave " << got;
  }
}

TEST(JSONDecoder, NumberRunsConvertAndCacheAsSingleNumbersDo) {
  // Numbers separated by single commas in a long text take the decoder's quickest paths; the same
  // numbers with a blank after each comma are read one token at a time. Both give strtod's
  // doubles and the same integers, and leave the value cache in the same state.
  std::mt19937_64 random(7);
  std::vector<std::string> numbers;
  for (int i = 0; i < 6000; ++i) {
    std::string n = random() % 2 ? "-" : "";
    // Gives 0 to 5. Both 0 and 1 produce a single digit, '0' for 0 and 1 to 9 for 1, so no number
    // starts with a zero followed by more digits.
    int whole = static_cast<int>(random() % 6);  // 0: a leading zero
    n += whole == 0 ? '0' : static_cast<char>('1' + random() % 9);
    for (int d = 1; d < whole; ++d) n += static_cast<char>('0' + random() % 10);
    // Up to 22 digits are drawn, so some mantissas pass the 19 or 20 digits that a 64-bit integer
    // can hold.
    int fraction = static_cast<int>(random() % 23);  // 0: an integer
    if (fraction != 0) n += '.';
    for (int d = 0; d < fraction; ++d) n += static_cast<char>('0' + random() % 10);
    // Repeated numbers meet their cache slots again.
    if (i % 5 == 0 && !numbers.empty()) n = numbers[random() % numbers.size()];
    numbers.push_back(n);
  }
  std::string compact = "[";
  std::string spaced = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The two texts differ in the blank after each comma and in nothing else, so a difference in
    // value or cache state comes from the way the numbers were read.
    compact += (i ? "," : "") + numbers[i];
    spaced += (i ? ", " : "") + numbers[i];
  }
  compact += "]";
  spaced += "]";
  // Each text gets a new decoder, because the cache comparison at the end is meaningful only if
  // both start in the same state.
  JSONDecoder compactDecoder;
  JSONDecoder spacedDecoder;
  base::Result<Value> fromCompact =
      compactDecoder.objectWithUTF8String(compact.data(), compact.size());
  base::Result<Value> fromSpaced = spacedDecoder.objectWithUTF8String(spaced.data(), spaced.size());
  ASSERT_OK(fromCompact);
  ASSERT_OK(fromSpaced);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const std::string& n = numbers[i];
    const Value& got = fromCompact.value().asArray()->at(i);
    const Value& other = fromSpaced.value().asArray()->at(i);
    // "-0" is the one text without a point that must decode as a real.
    if (n.find('.') != std::string::npos || n == "-0") {
      double expected = std::strtod(n.c_str(), nullptr);
      ASSERT_TRUE(got.isReal() && other.isReal()) << n;
      double a = *got.asDouble();
      double b = *other.asDouble();
      ASSERT_EQ(std::memcmp(&a, &expected, 8), 0) << n << " gave " << a;
      ASSERT_EQ(std::memcmp(&b, &expected, 8), 0) << n << " gave " << b;
    } else {
      ASSERT_TRUE(got.isInteger() && other.isInteger()) << n;
      // Integers here have at most five digits, so strtoll and asSigned() cannot overflow.
      EXPECT_EQ(got.asInteger()->asSigned(), std::strtoll(n.c_str(), nullptr, 10)) << n;
      EXPECT_EQ(other.asInteger()->asSigned(), std::strtoll(n.c_str(), nullptr, 10)) << n;
    }
  }
  // The register moves when the cache ages a slot, so equal states point to the same aging steps
  // in both decoders. Comparing the slots as well shows that the same entries were kept.
  EXPECT_EQ(compactDecoder.cachePrngState(), spacedDecoder.cachePrngState());
  for (size_t slot = 0; slot < 1024; ++slot) {
    ASSERT_EQ(compactDecoder.cacheSlotHoldsValue(slot), spacedDecoder.cacheSlotHoldsValue(slot))
        << slot;
    ASSERT_EQ(compactDecoder.cacheAge(slot), spacedDecoder.cacheAge(slot)) << slot;
  }
}

TEST(JSONDecoder, NumberErrorsInsideALongRunAreThoseOfAShortText) {
  // The errors of "[<number>]" (at `index` there), met after a long run of numbers.
  struct Case {
    std::string number;
    std::string message;
    size_t index;
  };
  // Long enough that the failing number is met in the middle of a run. It is 63 bytes long and has
  // no closing bracket, since the loop appends a comma, the number and the bracket.
  const std::string run = "[0.25,1.5,-2.75,3,4.125,-5.5,6.0625,7.5,8.25,9.5,10.75,-11,12.5";
  for (const Case& c : {
           Case{"01", "Unexpected value.", 2},
           Case{"-", "Invalid number.", 2},
           Case{"1.", "Invalid number.", 3},
           Case{"1e+", "Invalid number.", 4},
           Case{"-01.5", "Unexpected value.", 3},
           Case{"18446744073709551616",
                "The value '18446744073709551616' exceeded the maximum value that could be "
                "represented: 18446744073709551615.",
                1},
           Case{"-9223372036854775809",
                "The value '-9223372036854775809' exceeded the minimum value that could be "
                "represented: -9223372036854775808.",
                1},
           Case{"1e400",
                "The value '1e400' could not be represented as a 'double' due to overflow.", 1},
       }) {
    std::string text = run + "," + c.number + "]";
    base::Result<Value> result = objectFromJSONString(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().localizedDescription(), c.message) << text;
    // In "[<number>]" the number starts at index 1, and here it starts at run.size() + 1, after
    // the added comma. The offset is therefore run.size() in both: "01" fails at 2 when alone and
    // at 63 + 2 = 65 here.
    EXPECT_EQ(result.error().userInfo()->get(kJCAtIndexKey),
              Value::unsignedInteger(run.size() + c.index))
        << text;
  }
}

TEST(JSONDecoder, LongIntegerTextWithoutFractionIsRefused) {
  // Integers are integers: a 30-digit integer does not silently become a real.
  base::Result<Value> result = objectFromJSONString("[123456789012345678901234567890]");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().localizedDescription(),
            "The value '123456789012345678901234567890' exceeded the maximum value that could be "
            "represented: 18446744073709551615.");
}

TEST(JSONDecoder, StringsAndEscapes) {
  Value v = decode(R"(["a\"\\\/\b\f\n\r\t", "\u00e9", "é", "\ud83d\ude00", "", "x\u0041y"])");
  base::ArrayRef a = v.asArray();
  EXPECT_EQ(*a->at(0).asString(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a->at(1).asString(), "\xc3\xa9");
  EXPECT_EQ(*a->at(2).asString(), "\xc3\xa9");
  EXPECT_EQ(*a->at(3).asString(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(*a->at(4).asString(), "");
  EXPECT_EQ(*a->at(5).asString(), "xAy");
  // A raw U+2028 is ordinary text inside a string, with or without the line-break option.
  EXPECT_EQ(*first("[\"\xe2\x80\xa8\"]").asString(), "\xe2\x80\xa8");
}

TEST(JSONDecoder, LenientUnicodeReplacesIllegalSequences) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c :
       {Case{"[\"\\u0000\"]", "\xef\xbf\xbd"},
        Case{"[\"a\xff"
             "b\"]",
             "a\xef\xbf\xbd"
             "b"},
        Case{"[\"\\ud83dx\"]", "\xef\xbf\xbdx"}, Case{"[\"\\ud83d\\n\"]", "\xef\xbf\xbd\n"},
        Case{"[\"\\udc00z\"]", "\xef\xbf\xbdz"}}) {
    base::Result<Value> result = objectFromJSONString(c.text, JCParseFlagLenientUnicode);
    ASSERT_OK(result) << c.text;
    EXPECT_EQ(*result.value().asArray()->at(0).asString(), c.expected) << c.text;
  }
  // A sequence cut off by the end of the input is an error even when lenient.
  base::Result<Value> cut = objectFromJSONString("[\"\xe2\x82", JCParseFlagLenientUnicode);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().localizedDescription(),
            "End of buffer reached while parsing UTF8 in \"\" string.");
}

// Noncharacters, raw or escaped, are text under loose Unicode; what is not Unicode at all still
// becomes U+FFFD. Both the plain scan and the unescaping path see each case.
TEST(JSONDecoder, LooseUnicodeKeepsNoncharacters) {
  struct Case {
    std::string text;      // the string's JSON content
    std::string expected;  // its value under loose Unicode
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"\xef\xbf\xbe", "\xef\xbf\xbe"},          // U+FFFE
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},          // U+FFFF
      {"\xef\xb7\x90", "\xef\xb7\x90"},          // U+FDD0
      {"\xf0\x9f\xbf\xbe", "\xf0\x9f\xbf\xbe"},  // U+1FFFE
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\\ufffe", "\xef\xbf\xbe"},               // escaped
      {"\\ufdef", "\xef\xb7\xaf"},               // escaped
      {"\\udbff\\udfff", "\xf4\x8f\xbf\xbf"},    // escaped pair, U+10FFFF
      {"\\ud83f\\udffe", "\xf0\x9f\xbf\xbe"},    // escaped pair, U+1FFFE
      {"\xed\xa0\x80", fffd},                    // a raw surrogate is ill-formed
      {"a\xff"
       "b",
       "a" + fffd + "b"},  // ill-formed
      {"\xc0\x80", fffd},  // overlong
      {"\xe8"
       "b\xf0\x9f"
       "c",
       fffd + "b" + fffd + "c"},  // lead bytes cut short
      {"\\ud800x", fffd + "x"},   // lone high surrogate
      {"\\udc00", fffd},          // lone low surrogate
      {"\\u0000", fffd},
  };
  // Each case is run under loose, strict and lenient rules, both alone and after an escape, so an
  // entry in the table covers the agreement of the two reading paths too.
  for (const Case& c : cases) {
    // Alone, and after an escape so that the unescaping path reads it.
    for (const std::string& prefix : {std::string(), std::string("\\n")}) {
      std::string text = "[\"" + prefix + c.text + "\"]";
      std::string expected = (prefix.empty() ? "" : "\n") + c.expected;
      base::Result<Value> result = objectFromJSONString(text, JCParseFlagLooseUnicode);
      ASSERT_OK(result) << text;
      EXPECT_EQ(*result.value().asArray()->at(0).asString(), expected) << text;
      // Strict and lenient parsing still refuse or replace the noncharacters.
      if (c.expected != fffd && c.expected.find(fffd) == std::string::npos) {
        EXPECT_FALSE(objectFromJSONString(text).ok()) << text;
        base::Result<Value> lenient = objectFromJSONString(text, JCParseFlagLenientUnicode);
        ASSERT_OK(lenient) << text;
        EXPECT_EQ(*lenient.value().asArray()->at(0).asString(), (prefix.empty() ? "" : "\n") + fffd)
            << text;
      }
    }
  }
  // A cut-off sequence is still an error.
  EXPECT_FALSE(objectFromJSONString("[\"\xef\xbf", JCParseFlagLooseUnicode).ok());
}

TEST(JSONDecoder, OptionsRelaxTheGrammar) {
  EXPECT_OK(objectFromJSONString("[1,/* two\n */2 // end\n]", JCParseFlagComments));
  EXPECT_OK(objectFromJSONString("[1] x", JCParseFlagTrailingText));
  EXPECT_OK(objectFromJSONString("[1] \r\n\t "));
  // After the document has ended, a comment left open by the end of the text is accepted.
  EXPECT_OK(objectFromJSONString("/*a*/[1]/*", JCParseFlagComments));
  // The two bytes are U+0085, taken as white space between tokens under this option.
  EXPECT_OK(objectFromJSONString("[1,\xc2\x85 2]", JCParseFlagUnicodeLineBreaks));
  // This proves that the constructor throws. The try block below reads the name and reason, and
  // would pass in silence if nothing were thrown.
  EXPECT_THROW(JSONDecoder decoder(0x20), base::Exception);
  try {
    JSONDecoder decoder(0x20);
  } catch (const base::Exception& e) {
    EXPECT_EQ(e.name(), base::kInvalidArgumentException);
    EXPECT_EQ(e.reason(), "Invalid parse options.");
  }
  JSONDecoder decoder;
  // A null pointer is a caller's error and is reported by an exception, unlike malformed text,
  // which comes back as an error in the Result.
  EXPECT_THROW((void)decoder.objectWithUTF8String(nullptr, 0), base::Exception);
}

TEST(JSONDecoder, DuplicateKeyKeepsLastValue) {
  Value v = decode(R"({"a":1,"b":0,"a":2})");
  base::DictionaryRef d = v.asDictionary();
  EXPECT_EQ(d->count(), 2u);
  EXPECT_EQ(d->get("a"), Value(2));
}

// Keys and values both contain escapes here. If a key's text lay in storage that is reused for the
// next unescaped string, the key would change before its member was stored, and the lookups below
// would fail.
TEST(JSONDecoder, KeysWithEscapesKeepTheirTextWhileLaterStringsAreDecoded) {
  for (bool makeMutable : {false, true}) {
    const std::string text =
        R"({"k\"1":"v\"1","k\n2":{"k\u00e93":"\\","x\ty":[1]},"k\"1":"last\/"})";
    JSONDecoder decoder;
    base::Result<Value> result = makeMutable
                                     ? decoder.mutableObjectWithUTF8String(text.data(), text.size())
                                     : decoder.objectWithUTF8String(text.data(), text.size());
    ASSERT_OK(result);
    base::DictionaryRef d = result.value().asDictionary();
    // The outer object names k"1 twice, so three members in the text leave two keys.
    EXPECT_EQ(d->count(), 2u);
    EXPECT_EQ(d->get("k\"1"), Value("last/"));
    base::DictionaryRef inner = d->get("k\n2").asDictionary();
    ASSERT_TRUE(inner);
    // The literal is split because '3' is a hex digit and would otherwise become part of the \xa9
    // escape.
    EXPECT_EQ(inner->get("k\xc3\xa9"
                         "3"),
              Value("\\"));
    EXPECT_EQ(inner->get("x\ty"), base::makeArray({1}));
  }
}

// Immutable documents keep their containers in one block of memory: every way of taking a
// container or value out of one keeps it alive after the rest of the document is gone.
TEST(JSONDecoder, WhatIsTakenOutOfAnImmutableDocumentOutlivesIt) {
  const std::string text =
      R"({"list":[[1,"a long string of text that is not short",2.5],{"k":"v"}],)"
      R"("map":{"x":{"y":[true]},"z":"zz"},"none":[],"nothing":{},)"
      R"("texts":["a text longer than fifteen bytes","another one, longer still"]})";
  base::ArrayRef list;
  Value longText;
  Value assignedText;
  Value textsCopy;
  base::ArrayRef emptyList;
  Value emptyMap;
  std::unique_ptr<JCDictionaryEnumerator> noKeys;
  base::DictionaryRef map;
  Value copied;
  Value assigned;
  std::vector<Value> members;
  std::unique_ptr<JCDictionaryEnumerator> keys;
  std::vector<Value> objects;
  {
    Value root = decode(text);
    base::DictionaryRef d = root.asDictionary();
    list = d->get("list").asArray();
    map = d->find("map")->asDictionary();
    copied = *map->find("x");
    assigned = list->at(0);
    members = list->at(0).asArray()->values();
    keys = std::static_pointer_cast<const JCDictionary>(map)->keyEnumerator();
    // getObjects writes through the pointer it is given, so the vector needs its two elements
    // beforehand.
    objects.resize(2);
    std::static_pointer_cast<const JCArray>(list)->getObjects(objects.data(), 0, 2);
    emptyList = d->get("none").asArray();
    emptyMap = *d->find("nothing");
    noKeys = std::static_pointer_cast<const JCDictionary>(emptyMap.asDictionary())->keyEnumerator();
    // This is a borrowed reference into the document and takes no share in keeping it alive, so it
    // is used only within the block. The Values taken from it must live on by themselves.
    const base::Array& texts = *d->find("texts")->peekArray();
    longText = texts.at(0);
    // The variable gets an integer first, so the next line replaces an existing value and does not
    // merely fill a default one.
    assignedText = Value(1);
    assignedText = texts.at(1);
    textsCopy = texts.at(0).deepCopy(base::Mutability::Mutable);
  }
  EXPECT_EQ(*longText.asString(), "a text longer than fifteen bytes");
  EXPECT_EQ(*assignedText.asString(), "another one, longer still");
  EXPECT_EQ(textsCopy, longText);
  EXPECT_EQ(Value(longText), Value("a text longer than fifteen bytes"));
  EXPECT_EQ(emptyList->count(), 0u);
  EXPECT_FALSE(emptyList->isMutable());
  EXPECT_EQ(emptyMap.asDictionary()->count(), 0u);
  EXPECT_FALSE(noKeys->nextObject().has_value());
  EXPECT_EQ(list->count(), 2u);
  EXPECT_EQ(*list->at(0).asArray()->at(1).asString(), "a long string of text that is not short");
  EXPECT_EQ(map->get("z"), Value("zz"));
  EXPECT_EQ(copied.asDictionary()->get("y"), base::makeArray({true}));
  EXPECT_EQ(assigned.asArray()->at(2), Value(2.5));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0], Value(1));
  std::vector<std::string> all = keys->allObjects();
  // The enumerator is not held to an order, so the keys are sorted before the comparison.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(objects[1].asDictionary()->get("k"), Value("v"));
  // Dropping the last references frees the document (the sanitizer build reports a leak or a
  // use after free otherwise).
  list.reset();
  map.reset();
  copied = Value();
  assigned = Value();
  members.clear();
  keys.reset();
  objects.clear();
  emptyList.reset();
  emptyMap = Value();
  noKeys.reset();
}

// A long string met again is one shared text, which an immutable document holds once for all
// its values: a copy taken out holds it on its own, a later document of the same decoder holds
// it again, and a parse that fails (or replaces a repeated key) drops nothing it does not hold.
TEST(JSONDecoder, SharedTextsOfADocumentOutliveIt) {
  const std::string text = "a long string of text met again and again";
  const std::string quoted = "\"" + text + "\"";
  // The long string appears six times: twice under the repeated key "k", twice in the list, once
  // in the nested object and once under "j". The repeated key leaves three keys in the result.
  const std::string document = "{\"k\":" + quoted + ",\"k\":" + quoted + ",\"list\":[" + quoted +
                               "," + quoted + ",{\"x\":" + quoted + "}],\"j\":" + quoted + "}";
  // The decoder is held by a pointer so that the test can destroy it midway and then look at the
  // values it produced.
  auto decoder = JSONDecoder::decoder();
  Value copied;
  Value second;
  // The first round meets the string with an empty cache, and later rounds find what earlier
  // parses left there. Assigning copied and second again each time also drops the hold of the
  // round before.
  for (int round = 0; round < 3; ++round) {
    base::Result<Value> first = decoder->objectWithUTF8String(document.data(), document.size());
    ASSERT_OK(first);
    const base::Dictionary& d = *first.value().peekDictionary();
    ASSERT_EQ(d.count(), 3u);
    EXPECT_EQ(d.get("k"), Value(text));
    copied = d.get("list").asArray()->at(1);
    // A failing parse after the same strings.
    const std::string broken = "[" + quoted + "," + quoted + ",{\"x\":" + quoted + ",]";
    EXPECT_FALSE(decoder->objectWithUTF8String(broken.data(), broken.size()).ok());
    base::Result<Value> mutableResult =
        decoder->mutableObjectWithUTF8String(document.data(), document.size());
    ASSERT_OK(mutableResult);
    second = mutableResult.value().asDictionary()->get("list");
  }
  EXPECT_EQ(copied, Value(text));
  EXPECT_EQ(second.asArray()->at(2).asDictionary()->get("x"), Value(text));
  // Emptying the cache and destroying the decoder takes away their holds on the text. The checks
  // that follow must succeed on what copied and second hold themselves.
  decoder->clearCache();
  decoder.reset();
  EXPECT_EQ(copied, Value(text));
  EXPECT_EQ(second.asArray()->at(0), Value(text));
}

TEST(JSONDecoder, MutabilityAppliesAtEveryDepth) {
  const std::string text = R"({"list":[{}, [1]], "s":"x"})";
  base::Result<Value> mutableResult = mutableObjectFromJSONString(text);
  ASSERT_OK(mutableResult);
  base::DictionaryRef top = mutableResult.value().asDictionary();
  base::ArrayRef list = top->get("list").asArray();
  EXPECT_TRUE(top->isMutable());
  EXPECT_TRUE(list->isMutable());
  EXPECT_TRUE(list->at(0).asDictionary()->isMutable());
  EXPECT_TRUE(list->at(1).asArray()->isMutable());
  // The changes go through handles taken from the parsed tree. The append gives the list a third
  // member after {} and [1].
  list->at(0).asDictionary()->set("k", Value(1));
  list->append(Value("more"));
  EXPECT_EQ(list->count(), 3u);
  // The casts show that the decoder builds its own container classes; the base interface would
  // answer the checks above just as well.
  EXPECT_NE(dynamic_cast<JCDictionary*>(top.get()), nullptr);
  EXPECT_NE(dynamic_cast<JCArray*>(list.get()), nullptr);

  base::Result<Value> immutableResult = objectFromJSONString(text);
  ASSERT_OK(immutableResult);
  base::DictionaryRef itop = immutableResult.value().asDictionary();
  base::ArrayRef ilist = itop->get("list").asArray();
  EXPECT_FALSE(itop->isMutable());
  EXPECT_FALSE(ilist->isMutable());
  EXPECT_FALSE(ilist->at(0).asDictionary()->isMutable());
  EXPECT_FALSE(ilist->at(1).asArray()->isMutable());
  try {
    ilist->at(0).asDictionary()->set("k", Value(1));
    // Reached only when set() does not throw; without it the test would pass although the object
    // had been changed.
    ADD_FAILURE() << "no exception";
  } catch (const base::Exception& e) {
    EXPECT_EQ(e.name(), base::kInternalInconsistencyException);
    EXPECT_EQ(e.reason(),
              "*** -[JCDictionary setObject:forKey:]: mutating method sent to immutable object");
  }
  EXPECT_THROW(ilist->append(Value()), base::Exception);
}

TEST(JSONDecoder, DeepNestingIsAParseErrorNotACrash) {
  // Far deeper than the limit, so a decoder that recursed once per bracket without a bound could
  // run out of call stack here.
  std::string deep(100000, '[');
  base::Result<Value> result = objectFromJSONString(deep);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().localizedDescription(),
            "The maximum nesting depth of 512 was exceeded.");
  // The bracket at index i opens level i + 1, so the one at index 512 would open level 513 and is
  // the first to be refused.
  EXPECT_EQ(result.error().userInfo()->get(kJCAtIndexKey), Value::unsignedInteger(512));

  // Exactly 512 levels are still allowed, which fixes the limit from the other side.
  std::string allowed = std::string(512, '[') + std::string(512, ']');
  EXPECT_OK(objectFromJSONString(allowed));
  std::string objects;
  // Objects count towards the depth as arrays do. The 600 levels are properly closed below, so the
  // depth is the one thing that can make this text fail.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  EXPECT_FALSE(objectFromJSONString(objects + "1" + std::string(600, '}')).ok());
}

// One decoder is used for three strings, and the statistics describe the latest parse. The 1501
// bytes of the second string stay off the heap even though the first had moved the buffer there.
TEST(JSONDecoder, TokenBufferMovesToTheHeapForLongEscapedStrings) {
  std::string escaped;
  // Even positions give two bytes after decoding and odd ones give one, so 3000 escapes make 1500
  // * 2 + 1500 = 4500 bytes, too many for 4096.
  for (int i = 0; i < 3000; ++i) escaped += (i % 2) ? "\\n" : "\\u00e9";
  std::string text = "[\"" + escaped + "\"]";
  JSONDecoder decoder;
  base::Result<Value> result = decoder.objectWithUTF8String(text.data(), text.size());
  ASSERT_OK(result);
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += (i % 2) ? "\n" : "\xc3\xa9";
  EXPECT_EQ(*result.value().asArray()->at(0).asString(), expected);
  EXPECT_TRUE(decoder.lastParseStatistics().tokenBufferOnHeap);
  EXPECT_EQ(decoder.lastParseStatistics().tokenBufferCapacity, 8192u);  // 4500 bytes decoded

  std::string shorter = "[\"" + std::string(1500, 'x') + "\\t\"]";
  ASSERT_OK(decoder.objectWithUTF8String(shorter.data(), shorter.size()));
  EXPECT_FALSE(decoder.lastParseStatistics().tokenBufferOnHeap);

  // The escape comes after 3000 plain bytes, so text already gathered must survive the move to the
  // heap. The 3001 decoded bytes fit a capacity of 4096.
  std::string crossing = "[\"" + std::string(3000, 'y') + "\\t\"]";
  result = decoder.objectWithUTF8String(crossing.data(), crossing.size());
  ASSERT_OK(result);
  EXPECT_EQ(*result.value().asArray()->at(0).asString(), std::string(3000, 'y') + "\t");
  EXPECT_EQ(decoder.lastParseStatistics().tokenBufferCapacity, 4096u);
}

// Up to 1024 pending members need no heap. Beyond that the expected counts are multiples of 2048:
// 2000 members give 2048, 3000 give 4096 and 5000 give 6144.
TEST(JSONDecoder, ObjectStackGrowsAcrossItsThresholds) {
  struct Case {
    int members;
    bool onHeap;
    size_t count;
  };
  for (const Case& c : {Case{1000, false, 1024}, Case{2000, true, 2048}, Case{3000, true, 4096},
                        Case{5000, true, 6144}}) {
    std::string text = "[";
    for (int i = 0; i < c.members; ++i) text += (i ? "," : "") + std::to_string(i);
    text += "]";
    JSONDecoder decoder;
    base::Result<Value> result = decoder.objectWithUTF8String(text.data(), text.size());
    ASSERT_OK(result);
    base::ArrayRef a = result.value().asArray();
    ASSERT_EQ(a->count(), static_cast<size_t>(c.members));
    // Checking each member in turn shows that growth neither loses nor reorders what was already
    // on the stack.
    for (int i = 0; i < c.members; ++i) ASSERT_EQ(a->at(i), Value(i)) << i;
    EXPECT_EQ(decoder.lastParseStatistics().objectStackOnHeap, c.onHeap) << c.members;
    EXPECT_EQ(decoder.lastParseStatistics().objectStackCount, c.count) << c.members;
  }
  // Members pending in outer containers survive the move of the stack.
  std::string nested = "[{\"k\":\"outer\",\"list\":[";
  // 2500 strings pass both 1024 and 2048, so the stack grows while the members of the enclosing
  // object and array are unfinished.
  for (int i = 0; i < 2500; ++i) nested += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  nested += "],\"after\":true}, \"tail\"]";
  Value v = decode(nested);
  base::DictionaryRef d = v.asArray()->at(0).asDictionary();
  EXPECT_EQ(d->get("k"), Value("outer"));
  EXPECT_EQ(d->get("list").asArray()->at(2499), Value("2499"));
  EXPECT_EQ(d->get("after"), Value(true));
  EXPECT_EQ(v.asArray()->at(1), Value("tail"));
}

// Three-letter strings whose value hashes share their low 10 bits, so they use the same cache
// probe run.
std::vector<std::string> keysWithSlot(uint64_t slot, size_t n) {
  std::vector<std::string> keys;
  // The search order is fixed, so the same slot yields the same keys on each run. It stops once n
  // keys are found and may return fewer, so callers check the size or use at(), which throws.
  for (char a = 'A'; a <= 'z' && keys.size() < n; ++a) {
    for (char b = 'A'; b <= 'z' && keys.size() < n; ++b) {
      for (char c = 'A'; c <= 'z' && keys.size() < n; ++c) {
        // A backslash lies between 'A' and 'z' and would start an escape when the key is put
        // between quotes in JSON. The double quote lies below 'A' and cannot occur.
        if (a == '\\' || b == '\\' || c == '\\') continue;
        std::string s{a, b, c};
        // The mask keeps the low 10 bits, which number the 1024 cache slots.
        if ((stringHash(s) & 1023) == slot) keys.push_back(s);
      }
    }
  }
  return keys;
}

// Brings known slots to known ages, forces the cache to age, and then runs the shift register
// separately to work out which slots must have been halved and how often.
TEST(JSONDecoder, CacheAgesSlotsWithTheLinearFeedbackShiftRegister) {
  JSONDecoder decoder;
  EXPECT_EQ(decoder.cachePrngState(), 1u);
  std::string aged = "[";
  for (uint64_t slot : {1, 2, 3}) {
    std::string key = keysWithSlot(slot, 1).at(0);
    // The first sight stores the string with age 0 and three hits shift in a 1 each: 0, 1, 3, 7.
    for (int i = 0; i < 4; ++i) aged += "\"" + key + "\",";
  }
  std::vector<std::string> colliding = keysWithSlot(600, 5);
  ASSERT_EQ(colliding.size(), 5u);
  // The first four fill the probe run, one hit each gives them age 1; the fifth then finds every
  // probe taken and ages the cache twice per probe.
  for (int i = 0; i < 4; ++i) aged += "\"" + colliding[i] + "\",";
  for (int i = 0; i < 4; ++i) aged += "\"" + colliding[i] + "\",";
  aged += "\"" + colliding[4] + "\"]";
  ASSERT_OK(decoder.objectWithUTF8String(aged.data(), aged.size()));

  // The register runs 0x80200003, 0xC0300002, 0x60180001, 0xB02C0003, ... from 1, and each step
  // halves the age of slot (value & 1023): slots 3, 2, 1, 3 first.
  uint32_t lfsr = 1;
  std::vector<uint32_t> sequence;
  for (int i = 0; i < 64; ++i) {
    // One step shifts right and, when the bit shifted out is 1, folds in the constant. From 1 this
    // gives 0x80200003, then 0x40100001 ^ 0x80200003 = 0xC0300002. The constant has to match the
    // decoder's own, or the search below finds no equal state.
    lfsr = (lfsr >> 1) ^ ((lfsr & 1) ? 0x80200003u : 0u);
    sequence.push_back(lfsr);
  }
  EXPECT_EQ(sequence[0], 0x80200003u);
  EXPECT_EQ(sequence[1], 0xC0300002u);
  EXPECT_EQ(sequence[2], 0x60180001u);
  EXPECT_EQ(sequence[3], 0xB02C0003u);
  size_t steps = 0;
  while (steps < sequence.size() && sequence[steps] != decoder.cachePrngState()) ++steps;
  // Stops the test if the register is not among the 64 computed states, before the count is used
  // to index the sequence.
  ASSERT_LT(steps, sequence.size());
  // The entry at position i is the state after i + 1 steps, so the position found becomes the
  // number of steps taken.
  ++steps;
  // Looking up the second key met the first one's slot with age 1 before its own: that slot was
  // halved and the cache aged twice.
  EXPECT_GE(steps, 2u);
  // Slots 1, 2 and 3 reached age 7 (three hits each) before any aging; each step halved one.
  int halvings[1024] = {};
  for (size_t i = 0; i < steps; ++i) ++halvings[sequence[i] & 1023];
  for (uint64_t slot : {1, 2, 3}) {
    EXPECT_EQ(decoder.cacheAge(slot), 7 >> halvings[slot]) << slot;
  }
  // At least two steps were taken, and the first two land on slots 3 and 2, so these two slots
  // must have been halved.
  EXPECT_GT(halvings[3], 0);
  EXPECT_GT(halvings[2], 0);

  decoder.clearCache();
  for (size_t slot = 0; slot < 1024; ++slot) {
    ASSERT_FALSE(decoder.cacheSlotHoldsValue(slot));
    ASSERT_EQ(decoder.cacheAge(slot), 0);
  }
  // The same text must decode in full after the cache has been emptied. Its 21 members are three
  // keys four times each, four colliding keys twice each and the fifth once.
  base::Result<Value> again = decoder.objectWithUTF8String(aged.data(), aged.size());
  ASSERT_OK(again);
  EXPECT_EQ(again.value().asArray()->count(), 21u);
}

TEST(JSONDecoder, EscapedAndRawTextHashAlike) {
  // The escape of U+00E9 and its raw bytes make the same string with the same value hash: the
  // second one finds the first in the cache, so one slot is taken.
  JSONDecoder decoder;
  std::string text = "[\"\\u00e9\", \"\xc3\xa9\"]";
  base::Result<Value> result = decoder.objectWithUTF8String(text.data(), text.size());
  ASSERT_OK(result);
  EXPECT_EQ(result.value().asArray()->at(0), result.value().asArray()->at(1));
  size_t used = 0;
  for (size_t slot = 0; slot < 1024; ++slot) used += decoder.cacheSlotHoldsValue(slot) ? 1 : 0;
  EXPECT_EQ(used, 1u);
  EXPECT_TRUE(decoder.cacheSlotHoldsValue(stringHash("\xc3\xa9") & 1023));
  // The escaped form stores the string with age 0 and the raw form is one hit, which makes the age
  // 1.
  EXPECT_EQ(decoder.cacheAge(stringHash("\xc3\xa9") & 1023), 1);
}

TEST(JSONDecoder, ReusedDecoderGivesEqualResults) {
  JSONDecoder decoder;
  std::string text = R"({"service":"Device","args":[1,2.5,"x",true,null,{"service":"x"}]})";
  base::Result<Value> a = decoder.objectWithUTF8String(text.data(), text.size());
  base::Result<Value> b = decoder.objectWithUTF8String(text.data(), text.size());
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a.value(), b.value());
  base::Bytes bytes(text.begin(), text.end());
  base::Result<Value> c = decoder.mutableObjectWithData(bytes);
  ASSERT_OK(c);
  // Equality compares contents, so a mutable result can equal an immutable one; mutability is
  // checked separately on the next line.
  EXPECT_EQ(a.value(), c.value());
  EXPECT_TRUE(c.value().asDictionary()->isMutable());

  std::string longText(1000, 'z');
  std::string withLong = "[\"" + longText + "\"]";
  ASSERT_OK(decoder.objectWithUTF8String(withLong.data(), withLong.size()));
  size_t slot = stringHash(longText) & 1023;
  EXPECT_TRUE(decoder.cacheSlotHoldsValue(slot));
  // The limit of 256 lies between the lengths of the two strings looked up: the 1000-byte one must
  // leave its slot, while the 7 bytes of "service" stay.
  decoder.trimCache(256);
  EXPECT_FALSE(decoder.cacheSlotHoldsValue(slot));
  EXPECT_TRUE(decoder.cacheSlotHoldsValue(stringHash("service") & 1023));
}

// Objects of one shape list their keys in one order; a decoder that has seen the order reads the
// next key from what came before. Whatever the text at that place holds, the result (or the error)
// is the one a decoder that never saw the order gives, and every key still goes through the cache.
TEST(JSONDecoder, KeysInAKnownOrderDecodeAsAnyOther) {
  const std::string shape = R"({"alpha":1,"beta":2,"gamma":{"delta":"x"}})";
  const std::vector<std::string> texts = {
      R"({"alpha":1,"beta":2,"gamma":{"delta":"x"}})",   // the known order
      R"({"alpha":1,"bet":2,"gamma":{"delta":"x"}})",    // a prefix of the known key
      R"({"alpha":1,"betax":2,"gamma":{"delta":"x"}})",  // the known key and more
      R"({"alpha":1,"beta":2,"gamma":{"delta":"x"}})",   // the same key, escaped
      R"({"alpha":1,"béta":2})",                         // another key of the same length
      R"({"alpha":1,"gamma":2,"beta":3})",               // another order
      R"({"alpha":1,"beta":2,"beta":3})",                // a repeated key
      R"({"alpha":1,"beta)",                             // the input ends inside the key
      R"({"alpha":1,"beta")",                            // ... right after it
      R"({"alpha":1,"beta"})",                           // a key without a value
      R"({"alpha":1,)",                                  // ... before it
      R"({"alpha":1, "beta":2})",                        // white space before it
      R"({"alpha":1,"b"c":2,"gamma":3})",                // a key with a quote in its text
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    JSONDecoder trained;
    // Repeating the shape teaches the decoder the order alpha, beta, gamma, so the next text
    // departs from or follows an order it already knows.
    for (int i = 0; i < 3; ++i) ASSERT_OK(trained.objectWithUTF8String(shape.data(), shape.size()));
    // Twice: the second time the keys of `text` are the known order.
    for (int i = 0; i < 2; ++i) {
      JSONDecoder fresh;
      base::Result<Value> expected = fresh.objectWithUTF8String(text.data(), text.size());
      base::Result<Value> got = trained.objectWithUTF8String(text.data(), text.size());
      ASSERT_EQ(got.ok(), expected.ok());
      if (expected.ok()) {
        EXPECT_EQ(got.value(), expected.value());
        std::vector<std::string> expectedKeys = expected.value().asDictionary()->keys();
        // Comparing the key lists as vectors also requires the same order of keys in both
        // dictionaries.
        EXPECT_EQ(got.value().asDictionary()->keys(), expectedKeys);
      } else {
        EXPECT_EQ(got.error().localizedDescription(), expected.error().localizedDescription());
      }
    }
  }
  // Three sightings of "beta": stored, then two hits, each shifting a 1 into its age.
  JSONDecoder decoder;
  for (int i = 0; i < 3; ++i) ASSERT_OK(decoder.objectWithUTF8String(shape.data(), shape.size()));
  EXPECT_EQ(decoder.cacheAge(stringHash("beta") & 1023), 3);
  EXPECT_EQ(decoder.cacheAge(stringHash("delta") & 1023), 3);
}

// The cache sees a key read from the known order exactly as one read by the scanner: a decoder
// given compact text and one given the same text with a blank before every key (which the known
// order never reads) end every parse with the same results, ages, slots and register state. The
// keys share probe runs, so hits are met at every probe position and slots get taken over.
TEST(JSONDecoder, KeysReadFromTheKnownOrderAgeTheCacheAsScannedOnes) {
  // Six keys start at slot 77 while a probe run has room for four, so some lookups find the run
  // full of other keys.
  std::vector<std::string> keys = keysWithSlot(77, 6);
  for (std::string k : {"alpha", "beta", "gamma"}) keys.push_back(k);
  std::mt19937 random(7);
  JSONDecoder compact;
  JSONDecoder spaced;
  for (int round = 0; round < 200; ++round) {
    std::string a = "[";
    std::string b = "[";
    int objects = 1 + static_cast<int>(random() % 4);
    for (int o = 0; o < objects; ++o) {
      a += o ? ",{" : "{";
      b += o ? ",{" : "{";
      // Mostly one fixed order, sometimes a random one.
      bool fixed = random() % 4 != 0;
      for (size_t k = 0; k < 5; ++k) {
        // In the fixed case an object lists keys 0 to 4 in even rounds and 1 to 5 in odd ones, all
        // from the colliding six, so the known order keeps changing. A random object draws from
        // all nine and may repeat a key.
        const std::string& key = keys[fixed ? (round % 2) + k : random() % keys.size()];
        // Values stay within 0 to 2, so they are met again and go through the same cache as the
        // keys.
        std::string member = "\"" + key + "\":" + std::to_string(random() % 3);
        a += (k ? "," : "") + member;
        // The first member gets a blank as well, directly after the brace, so no key in this text
        // follows a brace or comma immediately.
        b += (k ? ", " : " ") + member;
      }
      a += "}";
      b += "}";
    }
    a += "]";
    b += "]";
    SCOPED_TRACE(a);
    base::Result<Value> ra = compact.objectWithUTF8String(a.data(), a.size());
    base::Result<Value> rb = spaced.objectWithUTF8String(b.data(), b.size());
    ASSERT_OK(ra);
    ASSERT_OK(rb);
    ASSERT_EQ(ra.value(), rb.value());
    // Checked after each round, so a difference is reported with the text that first caused it and
    // not 200 parses later.
    ASSERT_EQ(compact.cachePrngState(), spaced.cachePrngState());
    for (size_t slot = 0; slot < 1024; ++slot) {
      ASSERT_EQ(compact.cacheAge(slot), spaced.cacheAge(slot)) << slot;
      ASSERT_EQ(compact.cacheSlotHoldsValue(slot), spaced.cacheSlotHoldsValue(slot)) << slot;
    }
  }
}

// Random number texts: 1 to 25 digits before an optional fraction of 1 to 25 digits and an
// optional exponent, within the range of doubles; long mantissas and far exponents take the
// decoder's slower conversions.
class RandomJSON {
 public:
  explicit RandomJSON(uint64_t seed) : random_(seed) {}

  // Text without a point is given an exponent below, so the result is written as a real in every
  // case.
  std::string number() {
    std::string text = random_() % 2 ? "-" : "";
    // One time in four the integer part may have up to 25 digits, otherwise up to 8.
    int whole = 1 + static_cast<int>(random_() % (random_() % 4 == 0 ? 25 : 8));
    text += static_cast<char>('1' + random_() % 9);
    for (int i = 1; i < whole; ++i) text += static_cast<char>('0' + random_() % 10);
    // One time in four the digits are cut off, the sign is kept and a single 0 takes their place,
    // so "-12345" becomes "-0". JSON allows a leading zero only when it is the whole integer part.
    if (random_() % 4 == 0) text = text.substr(0, text.size() - whole) + "0";
    if (random_() % 3 != 0) {
      text += '.';
      int fraction = 1 + static_cast<int>(random_() % (random_() % 4 == 0 ? 25 : 17));
      for (int i = 0; i < fraction; ++i) text += static_cast<char>('0' + random_() % 10);
    }
    // Integers beyond 64 bits are errors: a long run of digits gets an exponent.
    if (random_() % 3 == 0 || text.find('.') == std::string::npos) {
      text += random_() % 2 ? 'e' : 'E';
      // Gives -280 to 279. With at most 25 digits in front of the point the value stays below 1e25
      // * 1e279 = 1e304, and the smallest nonzero one is 1e-25 * 1e-280 = 1e-305, so neither
      // overflow nor underflow can happen.
      int exponent = static_cast<int>(random_() % 560) - 280;
      // Half the time the sign is written out, including '+'; otherwise a minus appears when
      // needed. The digits come from the absolute value so that the minus is not written twice.
      if (random_() % 2)
        text += exponent < 0 ? "-" : "+";
      else if (exponent < 0)
        text += "-";
      text += std::to_string(std::abs(exponent));
    }
    return text;
  }

  std::string string() {
    static const char* const kPieces[] = {
        "a",        "\\n",          "\\\"", "\\\\", "\\/",     "\\u00e9", "\\ud83d\\ude00",
        "\xc3\xa9", "\xe4\xbb\x8a", " ",    "\\t",  "\\u0001", "key",     "\\u4eca"};
    std::string text = "\"";
    size_t n = random_() % 10;
    // The 14 is the number of entries in kPieces and has to change with it. The entries are valid
    // under the strict rules in any combination.
    for (size_t i = 0; i < n; ++i) text += kPieces[random_() % 14];
    return text + "\"";
  }

  std::string value(int depth) {
    // With 9 choices, 7 and 8 reach the default case and open a container. From depth 4 on there
    // are 7 choices, so no further container is opened and the recursion ends.
    switch (random_() % (depth < 4 ? 9 : 7)) {
      case 0:
        return "null";
      case 1:
        return random_() % 2 ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
        // Shifting a 64-bit number by 0 to 63 places spreads the integers over all magnitudes, and
        // the result still fits a signed 64-bit integer.
        return std::to_string(static_cast<int64_t>(random_()) >> (random_() % 64));
      case 5:
      case 6:
        return string();
      default:
        return container(depth + 1);
    }
  }

  // Writes an array or object of 0 to 5 members at the given depth. Starting from 0, containers
  // nest through depth 4, five levels in all. Keys may be empty or repeated.
  std::string container(int depth) {
    size_t n = random_() % 6;
    bool array = random_() % 2;
    std::string text = array ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ",";
      if (!array) text += string() + ":";
      text += value(depth);
    }
    return text + (array ? "]" : "}");
  }

 private:
  // One engine serves all the methods, so the sequence of calls decides each text. A draw added in
  // one method changes everything generated after it.
  std::mt19937_64 random_;
};

// Sharing can't be seen in the values, so the test compares the addresses of the character data.
// For the short strings only the values are checked.
TEST(JSONDecoder, ALongStringMetAgainSharesItsText) {
  JSONDecoder decoder;
  const std::string text =
      R"(["a string of more than fifteen bytes","a string of more than fifteen bytes",)"
      R"("a string of more than fifteen bytes","short","short"])";
  base::Result<Value> result = decoder.objectWithUTF8String(text.data(), text.size());
  ASSERT_OK(result);
  base::ArrayRef array = result.value().asArray();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*array->at(i).asString(), "a string of more than fifteen bytes");
  }
  // The first is a copy of its own; the later ones share one text.
  EXPECT_NE(array->at(0).asString()->data(), array->at(1).asString()->data());
  EXPECT_EQ(array->at(1).asString()->data(), array->at(2).asString()->data());
  EXPECT_EQ(*array->at(3).asString(), "short");
  EXPECT_EQ(*array->at(4).asString(), "short");
}

TEST(JSONDecoder, ConvertsEveryNumberTextAsStrtodDoes) {
  RandomJSON json(99);
  // A single decoder reads all the numbers, so the cache fills up and its slots are taken over as
  // the loop runs.
  JSONDecoder decoder;
  for (int i = 0; i < 50000; ++i) {
    std::string number = json.number();
    std::string text = "[" + number + "]";
    base::Result<Value> result = decoder.objectWithUTF8String(text.data(), text.size());
    ASSERT_OK(result) << text;
    const Value& element = result.value().asArray()->at(0);
    bool floating = number.find_first_of(".eE") != std::string::npos || number == "-0";
    if (!floating) continue;  // integers are covered by the integer cases
    ASSERT_TRUE(element.isReal()) << number;
    double expected = std::strtod(number.c_str(), nullptr);
    double got = *element.asDouble();
    ASSERT_EQ(std::memcmp(&expected, &got, 8), 0)
        << number << " gave " << got << ", strtod " << expected;
  }
}

// Equal kinds and bit-for-bit equal numbers. A real without a fraction comes back from its text
// as the integer of the same value ("%.17g" writes 100.0 as 100).
bool sameBits(const Value& a, const Value& b) {
  // This makes the comparison one-sided: a is the value before encoding and b the one read back.
  // An integer that returns as a real counts as a difference.
  if (a.isReal() && b.isInteger()) {
    double d = *a.asDouble();
    // Besides the value, the signs must agree. -0.0 equals 0 as a number, but its sign bit is set
    // while the integer 0 is not negative, so losing the sign is reported.
    return d == std::trunc(d) && !std::signbit(d) == !(b.asInteger()->isNegative()) &&
           d == b.doubleValue();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case base::ValueType::Real: {
      double x = *a.asDouble();
      double y = *b.asDouble();
      return std::memcmp(&x, &y, 8) == 0;
    }
    case base::ValueType::Integer:
      return a.asInteger()->bits == b.asInteger()->bits &&
             a.asInteger()->isUnsigned == b.asInteger()->isUnsigned;
    case base::ValueType::Array: {
      base::ArrayRef x = a.asArray();
      base::ArrayRef y = b.asArray();
      if (x->count() != y->count()) return false;
      for (size_t i = 0; i < x->count(); ++i) {
        if (!sameBits(x->at(i), y->at(i))) return false;
      }
      return true;
    }
    case base::ValueType::Dictionary: {
      base::DictionaryRef x = a.asDictionary();
      base::DictionaryRef y = b.asDictionary();
      // With equal counts, finding each key of x in y is enough; y has no room for a key that x
      // lacks.
      if (x->count() != y->count()) return false;
      bool same = true;
      x->forEach([&](const std::string& key, const Value& v) {
        const Value* other = y->find(key);
        // The variable is overwritten on each call, so the comparison relies on the walk ending
        // when false is returned. If it went on, a later match would hide an earlier difference.
        same = other != nullptr && sameBits(v, *other);
        return same;
      });
      return same;
    }
    default:
      return a == b;
  }
}

TEST(JSONDecoder, DecodeEncodeDecodeGivesTheSameValues) {
  RandomJSON json(4242);
  for (int i = 0; i < 5000; ++i) {
    // The text starts with a container because the decoder refuses any other value at the top
    // level.
    std::string text = json.container(0);
    // The first parse builds mutable containers and the second immutable ones, so the two ways of
    // building are compared with each other as well.
    base::Result<Value> first = mutableObjectFromJSONString(text);
    ASSERT_OK(first) << text;
    base::Result<std::string> encoded = JSONString(first.value());
    ASSERT_OK(encoded) << text;
    base::Result<Value> second = objectFromJSONString(encoded.value());
    ASSERT_OK(second) << encoded.value();
    ASSERT_TRUE(sameBits(first.value(), second.value())) << text << "\n"
                                                         << encoded.value() << "\n"
                                                         << second.value().debugDescription();
  }
}

// The string rules spelled out one byte at a time: the decoded text, or the first error's message
// and index.
struct ReferenceString {
  bool ok = false;
  std::string text;
  std::string message;
  uint64_t index = 0;
};

// Reads one string whose opening quote is at index quote and stops at the closing quote or at the
// first error. A replaced sequence adds one U+FFFD and reading goes on. The text after the closing
// quote is not looked at.
ReferenceString referenceDecodeString(const std::string& input, size_t quote, bool lenient) {
  ReferenceString r;
  const size_t end = input.size();
  // Fills in the shared result and returns a copy of it. ok is left false, so text gathered before
  // the error doesn't count.
  auto fail = [&](size_t at, std::string message) {
    r.index = at;
    r.message = std::move(message);
    return r;
  };
  auto atEnd = [&] { return fail(end, "Invalid string."); };
  auto append = [&](uint32_t cp) {
    unsigned char bytes[4];
    UTF8* target = bytes;
    // The helper moves target past the bytes it writes, which gives the length below. UTF-8 needs
    // at most four bytes for a code point.
    ConvertCodePointToUTF8(cp, &target, bytes + 4);
    r.text.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(target - bytes));
  };
  // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the range
  // checks below.
  const auto* u = reinterpret_cast<const unsigned char*>(input.data());
  // The value of the hex digits at `at`, or the error of the first bad or missing one.
  auto hex4 = [&](size_t at, uint32_t* value) -> std::optional<ReferenceString> {
    *value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      if (i >= end) return atEnd();
      unsigned char c = u[i];
      int digit =
          std::isxdigit(c) ? (std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
      if (digit < 0) {
        char message[128];
        std::snprintf(message, sizeof message,
                      "Unexpected character found in \\u Unicode escape sequence.  Found '%c', "
                      "expected [0-9a-fA-F].",
                      c);
        return fail(i, message);
      }
      *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    return std::nullopt;
  };
  size_t p = quote + 1;
  for (;;) {
    if (p >= end) return atEnd();
    unsigned char c = u[p];
    if (c == '"') {
      r.ok = true;
      return r;
    }
    if (c < 0x20) {
      char message[64];
      std::snprintf(message, sizeof message, "Invalid character < 0x20 found in string: 0x%2.2x.",
                    c);
      return fail(p, message);
    }
    if (c >= 0x80) {
      const UTF8* next = nullptr;
      UTF32 cp = 0;
      ConversionResult result = ConvertSingleCodePointInUTF8(u + p, u + end, &next, &cp);
      // Checked ahead of the lenient flag, because a sequence cut off by the end of the input is
      // an error in both modes.
      if (result == ConversionTruncated) {
        return fail(p, "End of buffer reached while parsing UTF8 in \"\" string.");
      }
      if (result == ConversionIllegal && !lenient) {
        return fail(p, "Illegal UTF8 sequence found in \"\" string.");
      }
      // In lenient mode the ill-formed part becomes one U+FFFD. The helper sets next in this case
      // too, and reading goes on from there, so an ASCII letter after a broken lead byte is kept.
      if (result == ConversionIllegal) {
        append(0xFFFD);
      } else {
        r.text.append(input, p, static_cast<size_t>(next - (u + p)));
      }
      p = static_cast<size_t>(next - u);
      continue;
    }
    if (c != '\\') {
      r.text += static_cast<char>(c);
      ++p;
      continue;
    }
    const size_t escape = p;
    if (p + 1 >= end) return atEnd();
    // The two strings run in parallel: the letter at position k stands for the byte at position k
    // in the next one, so 'b' at 3 becomes a backspace. Change both together.
    const std::string_view letters = "\"\\/bfnrt";
    const std::string_view bytes = "\"\\/\b\f\n\r\t";
    if (size_t k = letters.find(static_cast<char>(u[p + 1])); k != std::string_view::npos) {
      r.text += bytes[k];
      p += 2;
      continue;
    }
    // The error points at the letter after the backslash, not at the backslash itself.
    if (u[p + 1] != 'u') return fail(p + 1, "Invalid escape sequence found in \"\" string.");
    uint32_t cp = 0;
    if (auto error = hex4(p + 2, &cp)) return *error;
    p += 6;
    bool legal = !(cp >= 0xDC00 && cp <= 0xDFFF);
    // A high surrogate needs a second escape. The input may also end right here or after the
    // backslash, and that is reported as an unfinished string and not as a missing escape.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p >= end) return atEnd();
      bool backslash = u[p] == '\\';
      if (backslash && p + 1 >= end) return atEnd();
      if (!backslash || u[p + 1] != 'u') {
        if (!lenient) {
          return fail(backslash ? p + 1 : p,
                      "Required a second \\u Unicode escape sequence following a surrogate \\u "
                      "Unicode escape sequence.");
        }
        append(0xFFFD);
        continue;
      }
      uint32_t second = 0;
      if (auto error = hex4(p + 2, &second)) return *error;
      p += 6;
      if (second >= 0xDC00 && second <= 0xDFFF) {
        cp = ((cp - 0xD800) << 10) + (second - 0xDC00) + 0x10000;
      } else {
        legal = false;
      }
    }
    if (legal && isIllegalCodePoint(cp)) legal = false;
    // The position has already moved past the escape, so the error uses the saved start. For a
    // pair this is the backslash of the first half.
    if (!legal && !lenient) return fail(escape, "Illegal \\u Unicode escape sequence.");
    append(legal ? cp : 0xFFFD);
  }
}

TEST(JSONDecoder, EscapeDenseStringsDecodeAsTheRulesSay) {
  // Pieces chosen around every boundary of the string rules, and runs of one escape; strings long
  // enough for the scanner's wide steps, followed by enough text for its look-ahead.
  static const std::string kQuoteRun = [] {
    std::string run;
    for (int i = 0; i < 41; ++i) run += "\\\"";
    return run;
  }();
  static const std::string kNewLineRun = [] {
    std::string run;
    for (int i = 0; i < 17; ++i) run += "\\n";
    return run;
  }();
  const char* const kPieces[] = {"\\n",
                                 "\\\"",
                                 "\\\\",
                                 "\\/",
                                 "\\t",
                                 "\\b",
                                 "\\f",
                                 "\\r",
                                 kQuoteRun.c_str(),
                                 kNewLineRun.c_str(),
                                 "abc",
                                 "line",
                                 " ",
                                 "0123456789abcdefghij",
                                 "\xc3\xa9",
                                 "\xe4\xbb\x8a",
                                 "\xf0\x9f\x98\x80",
                                 "\xdf\xbf",
                                 "\xe0\xa0\x80",
                                 "\xed\x9f\xbf",
                                 "\xef\xbf\xbd",
                                 "\\u00e9",
                                 "\\u4eca",
                                 "\\u0001",
                                 "\\u007f",
                                 "\\u0080",
                                 "\\u07ff",
                                 "\\u0800",
                                 "\\uCFFF",
                                 "\\ud7ff",
                                 "\\uD7FF",
                                 "\\ue000",
                                 "\\uFDCF",
                                 "\\ufdd0",
                                 "\\uFDEF",
                                 "\\ufdf0",
                                 "\\ufffe",
                                 "\\uFFFF",
                                 "\\u0000",
                                 "\\ud83d\\ude00",
                                 "\\uD83D\\uDE00",
                                 "\\ud800\\udc00",
                                 "\\udbff\\udfff",
                                 "\\udbff\\udffe",
                                 "\\ud83f\\udffe",
                                 "\\ud83d",
                                 "\\ud83d\\u0041",
                                 "\\ud83d\\n",
                                 "\\udc00",
                                 "\\uDFFF",
                                 "\\ud83d\\uD83D",
                                 "\\u12g4",
                                 "\\x",
                                 "\\'",
                                 "\x01",
                                 "\x1f",
                                 "\x7f",
                                 "\xff",
                                 "\xc0\x80",
                                 "\xc1\xbf",
                                 "\xe0\x80\x80",
                                 "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80",
                                 "\xef\xbf\xbe",
                                 "\xc3",
                                 "\xe4\xbb",
                                 "\x80"};
  constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];
  std::mt19937 random(20261213);
  for (int round = 0; round < 4000; ++round) {
    std::string text = "[\"";
    // Now and then a string long enough to move the token buffer to the heap and grow it.
    const int pieces = 1 + static_cast<int>(random() % (round % 50 == 0 ? 2000 : 60));
    // Mostly well-formed pieces (those before "\\u0000"), so that strings often reach their end.
    const size_t wellFormed = 38;
    for (int k = 0; k < pieces; ++k) {
      // One pick in 40 draws from the whole table, which brings in the pieces that are refused or
      // replaced.
      bool any = random() % 40 == 0;
      text += kPieces[random() % (any ? kPieceCount : wellFormed)];
    }
    // Sometimes the input ends inside the string.
    if (random() % 8 == 0) {
      // The new length lies between 2 and the present size. The opening bracket and quote are
      // kept, nothing is appended, and the cut may fall inside an escape or a UTF-8 sequence.
      text.resize(2 + random() % (text.size() - 1));
    } else {
      // Puts 0 to 47 blanks between the string and the last number, so the string ends at varying
      // distances from the end of the input. The text stays a valid array of two members.
      text += "\", " + std::string(random() % 48, ' ') + "1]";
    }
    for (bool lenient : {false, true}) {
      // The opening quote is at index 1, after the bracket. Indexes in the reference count from
      // the start of the whole text, as the decoder's do, so they compare directly.
      ReferenceString expected = referenceDecodeString(text, 1, lenient);
      base::Result<Value> result =
          objectFromJSONString(text, lenient ? JCParseFlagLenientUnicode : 0);
      if (expected.ok) {
        ASSERT_OK(result) << text;
        ASSERT_EQ(*result.value().asArray()->at(0).asString(), expected.text) << text;
      } else {
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().localizedDescription(), expected.message) << text;
        EXPECT_EQ(result.error().userInfo()->get(kJCAtIndexKey),
                  Value::unsignedInteger(expected.index))
            << text;
      }
    }
  }
}

}  // namespace
}  // namespace portico::container::json
