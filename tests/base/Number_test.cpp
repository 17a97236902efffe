/*
 * Checks that numbers are written and read with a decimal point while the process's locale uses a
 * comma. Expected texts come from fixed tables or from cPrintf, which lets snprintf format the
 * same value with this thread switched to the C locale. On the reading side, parseReal takes a
 * text whole or not at all, while the parseLeading functions take the number at its start and
 * leave the rest. The last test expects the conversions and descriptions of Value to keep to the
 * same form.
 */
#include "base/Number.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/Value.h"
#include "tests/support/CommaLocale.h"

namespace portico::base {
namespace {

using NumberTest = portico::testing::CommaLocaleTest;

// What printf writes in the C locale, whatever the process's locale is: this thread switches to
// the C locale for the call.
std::string cPrintf(const char* format, int precision, double value) {
  locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  locale_t previous = uselocale(c);
  // Large enough for the longest text asked for: a double near 1.8e308 in fixed form has 309
  // digits, plus a sign, a point and at most 9 decimals, 320 characters.
  char text[512];
  std::snprintf(text, sizeof text, format, precision, value);
  // The earlier locale goes back before c is freed, since a locale still in use by a thread must
  // not be freed. Without this step the formatters called later on this thread would run in the C
  // locale, and the comma would go untested.
  uselocale(previous);
  freelocale(c);
  return text;
}

TEST_F(NumberTest, FormatsTheCFormUnderACommaLocale) {
  struct Case {
    std::string written;
    const char* expected;
  };
  // With no precision given, both forms use six: 123456789.0 shortens to six significant digits,
  // 1.23457e+08. A general precision of 0 works as 1, so 2.5 becomes "2", the tie going to the
  // even digit.
  const Case cases[] = {
      {formatShortest(1.5), "1.5"},
      {formatShortest(0.1), "0.1"},
      {formatShortest(1e20), "1e+20"},
      {formatShortest(-0.0), "-0"},
      {formatFixed(2069.844007), "2069.844007"},
      {formatFixed(116.403378, 6), "116.403378"},
      {formatFixed(0.25, 1), "0.2"},  // ties round to even, as printf does
      {formatFixed(1.5, 0), "2"},
      {formatFixed(-1.0 / 3, 3), "-0.333"},
      {formatFixed(std::numeric_limits<double>::infinity()), "inf"},
      {formatFixed(-std::numeric_limits<double>::quiet_NaN(), 2), "-nan"},
      {formatGeneral(1.5), "1.5"},
      {formatGeneral(0.1, 17), "0.10000000000000001"},
      {formatGeneral(1.5, 17), "1.5"},
      {formatGeneral(1e20), "1e+20"},
      {formatGeneral(123456789.0), "1.23457e+08"},
      {formatGeneral(1.5e-7), "1.5e-07"},
      {formatGeneral(0.0001), "0.0001"},
      {formatGeneral(100000.0), "100000"},
      {formatGeneral(1e300 * 10, 15), "1e+301"},
      {formatGeneral(2.5, 0), "2"},
      {formatGeneral(-std::numeric_limits<double>::infinity()), "-inf"},
      {formatGeneral(std::numeric_limits<double>::quiet_NaN()), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
  // A fixed form hundreds of characters long is written whole.
  EXPECT_EQ(formatFixed(1e300, 2), cPrintf("%.*f", 2, 1e300));
}

// printf's texts in the C locale, byte for byte, over values of every magnitude and sign and every
// precision the code uses.
TEST_F(NumberTest, WritesWhatPrintfWritesInTheCLocale) {
  // A fixed seed lets a failure be repeated. It must not be zero, because shifting and xoring zero
  // gives zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    double value;
    // Even rounds read 64 random bits as a double, which can give subnormals, infinities and NaNs
    // as well as huge and tiny numbers.
    if (i % 2 == 0) {
      uint64_t bits = next();
      std::memcpy(&value, &bits, sizeof value);
    } else {
      // Odd rounds scale an integer below ten million by a power of two from -60 to 29, for
      // magnitudes that raw bits seldom hit.
      value =
          std::ldexp(static_cast<double>(next() % 10000000), static_cast<int>(next() % 90) - 60);
    }
    // Gives 0 to 17; the fixed form below takes it modulo 10, so 17 there means 7 decimals.
    const int precision = static_cast<int>(next() % 18);
    // Stops at the first mismatch instead of reporting thousands. The message shows the value with
    // 13 hex digits, which hold the whole fraction of a double.
    ASSERT_EQ(formatGeneral(value, precision), cPrintf("%.*g", precision, value))
        << precision << " " << cPrintf("%.*a", 13, value);
    ASSERT_EQ(formatFixed(value, precision % 10), cPrintf("%.*f", precision % 10, value))
        << cPrintf("%.*a", 13, value);
  }
}

TEST_F(NumberTest, ReadsOnlyTheWholeCForm) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // A number too large or too small for a double is still a number: 1e400 reads as infinity and
  // 1e-400 as zero, while the word "inf" is refused.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"+3", 3.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"116.397128", 116.397128},
      {"0.10000000000000001", 0.1},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"1,5", std::nullopt},  // the decimal comma of the locale
      {" 1.5", std::nullopt},
      {"1.5 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.5.2", std::nullopt},
      {"1 000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseReal(c.text), c.expected) << c.text;
  std::optional<double> negativeZero = parseReal("-1e-400");
  ASSERT_TRUE(negativeZero);
  // -0.0 equals 0, so the comparison alone would miss a lost sign; signbit shows that the minus
  // survives the underflow.
  EXPECT_TRUE(*negativeZero == 0 && std::signbit(*negativeZero));
}

TEST_F(NumberTest, ReadsTheLeadingCFormAsStrtodDoesInTheCLocale) {
  struct Case {
    const char* text;
    std::optional<double> expected;
    size_t length;
  };
  // The length counts the characters used. "1e+2x" uses four, but "1e+" just one, because an
  // exponent without digits is left unread along with its e and sign.
  const Case cases[] = {
      {"12.5px", 12.5, 4},      {"2,5", 2.0, 1},           {"1e", 1.0, 1},
      {"1e+", 1.0, 1},          {"1e+2x", 100.0, 4},       {"-.5;", -0.5, 3},
      {"+7.0 ", 7.0, 4},        {"0x10", 0.0, 1},          {"39.916527}", 39.916527, 9},
      {"inf", std::nullopt, 0}, {"-nan", std::nullopt, 0}, {" 1", std::nullopt, 0},
      {"", std::nullopt, 0},    {"+", std::nullopt, 0},    {".e1", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    size_t length = 0;
    EXPECT_EQ(parseLeadingReal(c.text, &length), c.expected) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
  EXPECT_EQ(parseLeadingFloat("16.1"), 16.1f);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38.
  EXPECT_EQ(parseLeadingFloat("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parseLeadingFloat("abc"), std::nullopt);
}

// Texts that pages and files give as numbers, and values written out for logs and descriptions.
TEST_F(NumberTest, ValuesReadAndDescribeNumbersInTheCForm) {
  EXPECT_EQ(Value("116.397128").doubleValue(), 116.397128);
  // Unlike parseReal, this skips leading blanks and ignores what follows the number.
  EXPECT_EQ(Value(" \t-2.5e1xyz").doubleValue(), -25.0);
  EXPECT_EQ(Value("1,5").doubleValue(), 1.0);
  EXPECT_EQ(Value("\v1.5").doubleValue(), 0.0);  // only space, tab and line ends are skipped
  EXPECT_EQ(Value(1.5).debugDescription(), "1.5");
  // The ".0" keeps a whole double apart from an integer in a description.
  EXPECT_EQ(Value(2.0).debugDescription(), "2.0");
  EXPECT_EQ(Value(Date{1.25}).debugDescription(), "@1.250000");
}

}  // namespace
}  // namespace portico::base
