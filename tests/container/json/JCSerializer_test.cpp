/*
 * Tests the JSON writer from single strings and numbers up to nested containers, in compact and
 * pretty form, with its errors compared word for word. Small helpers turn a result into its text
 * or its error message, so a case reads as input and expected output. Large texts are used to get
 * past the writer's fixed buffer and to exercise its memory reuse. Three independent references
 * back up the hand-written cases: printf for reals, a byte-at-a-time escaper for strings, and the
 * decoder for whole random values.
 */
#include "container/json/JCSerializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/ValueStorage.h"
#include "container/json/JCManagedBuffer.h"
#include "container/json/JSON.h"
#include "tests/support/Assertions.h"

namespace portico::container::json {
namespace {

using base::Value;

// Numbers, booleans and null have to be wrapped in an array by the caller, because the top level
// accepts containers. On failure it returns an empty string, which no JSON text equals.
std::string encode(const Value& v, JCSerializeOptionFlags options = 0,
                   const JCUnsupportedFormatter& formatter = {}) {
  base::Result<std::string> text = JSONStringWithOptions(v, options, formatter);
  EXPECT_OK(text);
  return text.ok() ? text.value() : std::string();
}

std::string encodeString(const std::string& s, JCSerializeOptionFlags options = 0) {
  base::Result<std::string> text = JSONStringWithOptions(Value(s), options, true);
  EXPECT_OK(text);
  return text.ok() ? text.value() : std::string();
}

// Success is turned into a text as well, so an unexpected success shows in the comparison together
// with what was written.
std::string failure(const base::Result<std::string>& result) {
  if (result.ok()) return "succeeded with " + result.value();
  EXPECT_EQ(result.error().domain(), "JCErrorDomain");
  EXPECT_EQ(result.error().code(), -1);
  return result.error().localizedDescription();
}

TEST(JCSerializer, StringEscapes) {
  struct Case {
    std::string text;
    JCSerializeOptionFlags options;
    std::string expected;
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // 0x7F lies outside the range that JSON requires to be escaped and is expected to come out
  // unchanged.
  controls += "\x7f";
  // For U+1F600 the surrogates come from 0x1F600 - 0x10000 = 0xF600: its upper ten bits give D800
  // + 3D = D83D, its lower ten DC00 + 200 = DE00. The literals holding \xff are split before the
  // letter b because b is a hex digit and would join the escape. The text with a zero byte needs
  // its explicit length.
  for (const Case& c : {
           Case{"\"\\/\t\x01", 0, R"("\"\\/\t\u0001")"},
           Case{"\"\\/\t\x01", JCSerializeOptionEscapeSlash, R"("\"\\\/\t\u0001")"},
           Case{controls, 0,
                R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
                R"(\u001d\u001e\u001f)"
                "\x7f\""},
           Case{std::string("a\0b", 3), 0, R"("a\u0000b")"},
           Case{"\xc3\xa9", 0, "\"\xc3\xa9\""},
           Case{"\xc3\xa9", JCSerializeOptionEscapeNonASCII, R"("\u00e9")"},
           Case{"\xf0\x9f\x98\x80", JCSerializeOptionEscapeNonASCII, R"("\ud83d\ude00")"},
           Case{"x\xe2\x80\xa8y", 0, "\"x\xe2\x80\xa8y\""},
           Case{"\xef\xbf\xbe", 0, "\"\xef\xbf\xbe\""},
           // Ill-formed UTF-8 has no character to write.
           Case{"a\xff"
                "b\xed\xa0\x80"
                "c\xe2\x82",
                0, R"("a?b?c?")"},
           Case{"a\xff"
                "b",
                JCSerializeOptionEscapeNonASCII, R"("a?b")"},
           Case{"0123456789abcdef\"0123456789", 0, R"("0123456789abcdef\"0123456789")"},
       }) {
    EXPECT_EQ(encodeString(c.text, c.options), c.expected) << c.text;
  }
  // These are well-formed UTF-8 and are copied as they stand without the option. Escaping needs
  // them decoded, and the decoder rejects noncharacters, so here the whole call fails, whereas
  // ill-formed bytes turn into a question mark.
  for (const char* noncharacter : {"\xef\xbf\xbe", "\xef\xb7\x90"}) {
    EXPECT_EQ(
        failure(JSONStringWithOptions(Value(noncharacter), JCSerializeOptionEscapeNonASCII, true)),
        "Error converting UTF8.");
  }
  // False drops the outer quotes, but the quote inside the text stays escaped.
  base::Result<std::string> trimmed = JSONStringWithOptions(Value("ab\"c"), 0, false);
  ASSERT_OK(trimmed);
  EXPECT_EQ(trimmed.value(), R"(ab\"c)");
  EXPECT_EQ(JSONString(Value("x/y")).value(), R"("x/y")");
}

TEST(JCSerializer, EscapesCrossingTheFixedBufferAreWrittenInFull) {
  // The opening quote and 100 six-byte escapes fill 601 bytes, so the two-byte escapes after them
  // start at odd offsets. One of them covers bytes 4095 and 4096 and thus straddles the end of a
  // 4096-byte area.
  std::string text = std::string(100, '\x01') + std::string(1820, '"');
  std::string expected = "\"";
  for (int i = 0; i < 100; ++i) expected += "\\u0001";
  for (int i = 0; i < 1820; ++i) expected += "\\\"";
  expected += "\"";
  EXPECT_EQ(encodeString(text), expected);
  std::string longer(20000, '\n');
  // Each newline becomes two characters: 2 * 20000 plus two quotes is 40002.
  EXPECT_EQ(encodeString(longer).size(), 40002u);
}

TEST(JCSerializer, Numbers) {
  struct Case {
    Value value;
    std::string expected;
  };
  // Reals are written with up to 17 significant digits and no trailing zeros. 1e16 has exactly 17
  // digits and stays plain, while 1e17 would need 18 and switches to an exponent. Booleans must
  // not come out as 1 and 0, and negative zero keeps its sign.
  for (const Case& c :
       {Case{0, "0"},
        Case{-5, "-5"},
        Case{10, "10"},
        Case{-99, "-99"},
        Case{100, "100"},
        Case{1005, "1005"},
        Case{4294967295u, "4294967295"},
        Case{Value::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        Case{Value::integer(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        Case{Value::unsignedInteger(9223372036854775808ULL), "9223372036854775808"},
        Case{Value::unsignedInteger(~0ULL), "18446744073709551615"},
        Case{true, "true"},
        Case{false, "false"},
        Case{0.1, "0.10000000000000001"},
        Case{1.0, "1"},
        Case{1e21, "1e+21"},
        Case{-0.0, "-0"},
        Case{1e16, "10000000000000000"},
        Case{1e17, "1e+17"},
        Case{123.456, "123.456"},
        Case{5e-324, "4.9406564584124654e-324"},
        Case{1.7976931348623157e308, "1.7976931348623157e+308"},
        Case{0.0001, "0.0001"},
        Case{0.00001, "1.0000000000000001e-05"},
        Case{Value(), "null"}}) {
    EXPECT_EQ(encode(base::makeArray({c.value})), "[" + c.expected + "]")
        << c.value.debugDescription();
  }
  // Either side of every digit count.
  for (uint64_t power = 1, n = 0; n < 20; ++n, power *= 10) {
    // For a power of 100 this tries 99, 100 and 101. The last power, 10^19, still fits in 64
    // unsigned bits.
    for (uint64_t v : {power - 1, power, power + 1}) {
      EXPECT_EQ(encode(base::makeArray({Value::unsignedInteger(v)})),
                "[" + std::to_string(v) + "]");
      // Halved first so that the value fits a signed integer: (10^19 + 1) / 2 is about 5 * 10^18,
      // below the signed limit of about 9.2 * 10^18.
      auto negative = -static_cast<int64_t>(v / 2);
      EXPECT_EQ(encode(base::makeArray({Value::integer(negative)})),
                "[" + std::to_string(negative) + "]");
    }
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(failure(JSONString(base::makeArray({bad}))),
              "Floating point values must be finite.  JSON does not support NaN or Infinity.");
  }
}

TEST(JCSerializer, RealsMatchPrintfInTheCLocale) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, 8);
    // Random bits can form NaN or an infinity, which the writer refuses, so those rounds are
    // skipped.
    if (!std::isfinite(d)) continue;
    switch (i % 6) {
      case 0:
        // A signed 44-bit whole number divided by 1000, for values with up to three decimals.
        d = static_cast<double>(static_cast<int64_t>(bits >> 20)) / 1000.0;
        break;
      case 1:  // every decade from 1e-14 to 1e45
        // 53 random bits scaled by 2^-53 give a fraction from 0 up to but not including 1, and the
        // power of ten then moves it to its decade.
        d = std::ldexp(static_cast<double>(bits >> 11), -53) *
            std::pow(10.0, static_cast<int>(bits % 60) - 14);
        break;
      case 2:  // halves and short decimals, where ties and trailing zeros show
        // Multiples of 0.125 between -125000 and 125000, which a double holds exactly.
        d = static_cast<double>(static_cast<int64_t>(bits % 2000001) - 1000000) / 8.0;
        break;
      case 3:
        // Whole numbers below 2^53, so no rounding happens in the conversion.
        d = static_cast<double>(bits >> 11);
        break;
      // The remaining two rounds in six keep the raw bits, which reach very large, very small and
      // subnormal values.
      default:
        break;
    }
    if (bits & 1) d = -d;
    char expected[64];
    // 17 significant digits are enough to tell any two doubles apart. snprintf follows the process
    // locale, which is "C" until a program sets another.
    std::snprintf(expected, sizeof expected, "%.17g", d);
    ASSERT_EQ(encode(base::makeArray({d})), std::string("[") + expected + "]") << expected;
  }
}

TEST(JCSerializer, ContainersCompact) {
  EXPECT_EQ(encode(base::makeArray({base::makeArray({Value()})})), "[[null]]");
  EXPECT_EQ(encode(base::makeDictionary({})), "{}");
  EXPECT_EQ(encode(base::makeArray({})), "[]");
  // Compact output leaves the keys unsorted: b stays ahead of a.
  EXPECT_EQ(encode(base::makeDictionary({{"b", 1}, {"a", base::makeArray({true, "x"})}})),
            R"({"b":1,"a":[true,"x"]})");
  base::Result<Value> decoded = objectFromJSONString(R"({"k":[1,{"n":null}],"s":"t"})");
  ASSERT_OK(decoded);
  base::Result<Value> again = objectFromJSONString(encode(decoded.value()));
  ASSERT_OK(again);
  // Values are compared and not texts, because a decoded dictionary enumerates by slot and may
  // write its keys in another order than the source.
  EXPECT_EQ(again.value(), decoded.value());
}

TEST(JCSerializer, PrettyLayoutSortsKeys) {
  Value v = base::makeDictionary({{"b", base::makeArray({1, "x"})}, {"a", Value()}});
  EXPECT_EQ(encode(v, JCSerializeOptionPretty),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}");
  // An empty container still gets both line breaks and the indentation of its missing element.
  EXPECT_EQ(encode(base::makeArray({}), JCSerializeOptionPretty), "[\n  \n]");
  Value deep = base::makeArray({base::makeArray({base::makeArray({1, 2})})});
  EXPECT_EQ(encode(deep, JCSerializeOptionPretty),
            "[\n  [\n    [\n      1,\n      2\n    ]\n  ]\n]");
  // Keys compare by UTF-16 code units: U+1F600 (D83D DE00) before U+FF01, "B" before "a".
  Value keys = base::makeDictionary(
      {{"\xef\xbc\x81", 1}, {"\xf0\x9f\x98\x80", 2}, {"a", 3}, {"B", 4}, {"ab", 5}});
  // The order of the last two keys shows the rule: compared as UTF-8 bytes, EF would put U+FF01
  // before F0, the reverse of the UTF-16 order expected here.
  EXPECT_EQ(encode(keys, JCSerializeOptionPretty),
            "{\n  \"B\": 4,\n  \"a\": 3,\n  \"ab\": 5,\n  \"\xf0\x9f\x98\x80\": 2,\n  "
            "\"\xef\xbc\x81\": 1\n}");
  base::Result<Value> decoded = objectFromJSONString(R"({"z":1,"m":2,"a":3})");
  ASSERT_OK(decoded);
  EXPECT_EQ(encode(decoded.value(), JCSerializeOptionPretty),
            "{\n  \"a\": 3,\n  \"m\": 2,\n  \"z\": 1\n}");
}

TEST(JCSerializer, TopLevelAndUnsupportedValueErrors) {
  EXPECT_EQ(failure(JSONString(Value(1))),
            "Unable to serialize object class NSNumber, expected a NSArray or NSDictionary.");
  // With a bool as third argument the call is the string form, which turns down even containers.
  EXPECT_EQ(failure(JSONStringWithOptions(base::makeArray({}), 0, true)),
            "Unable to serialize object class NSArray, expected a NSString.");
  Value withDate = base::makeDictionary({{"when", Value(base::Date{86400})}});
  EXPECT_EQ(failure(JSONString(withDate)), "Unable to serialize object class NSDate.");
  // An empty optional means that the formatter has no replacement, and the error is the same as
  // without a formatter.
  EXPECT_EQ(failure(JSONStringWithOptions(withDate, 0,
                                          [](const Value&) { return std::optional<Value>(); })),
            "Unable to serialize object class NSDate.");
  // The replacement is serialized in place of the date and, being a string, gets its quotes.
  EXPECT_EQ(encode(withDate, 0,
                   [](const Value& v) {
                     return std::optional<Value>(
                         Value(std::to_string(static_cast<int>(v.asDate()->secondsSince1970))));
                   }),
            R"({"when":"86400"})");
  // A replacement that is itself unsupported ends the call, and the message names both classes.
  EXPECT_EQ(
      failure(JSONStringWithOptions(
          withDate, 0, [](const Value&) { return std::optional<Value>(Value(base::Bytes{1})); })),
      "Unable to serialize object class NSData that was returned by the unsupported class "
      "formatter.  Original object class was NSDate.");
  // The third argument selects what to encode as, and 4 matches none of the known choices.
  EXPECT_EQ(failure(JCSerializer::serializeObject(base::makeArray({}), 0, 4, {})),
            "Unknown encode as type.");
}

TEST(JCSerializer, SelfContainingContainerIsRefused) {
  base::ArrayRef loop = base::Array::make();
  loop->append(Value(1));
  loop->append(Value(loop));
  EXPECT_EQ(failure(JSONString(Value(loop))),
            "Unable to serialize object class NSArray that contains itself.");
  loop->removeAll();  // break the reference cycle

  // The same container twice side by side is not a cycle.
  Value shared = base::makeArray({"s"});
  // The check has to follow the containers currently open, not those seen so far, or the second
  // copy would be refused.
  EXPECT_EQ(encode(base::makeArray({shared, shared})), R"([["s"],["s"]])");

  Value deep = base::makeArray({});
  // Wrapping 600 times makes 601 nested arrays, well past the limit. No array contains itself, so
  // depth alone is the reason for the refusal.
  for (int i = 0; i < 600; ++i) deep = base::makeArray({deep});
  EXPECT_EQ(failure(JSONString(deep)), "The maximum nesting depth of 512 was exceeded.");
}

TEST(JCSerializer, RepeatedValueIsCopiedAcrossTheFixedBuffer) {
  // One string value met 3000 times (through one shared array) crosses the 4096-byte fixed area.
  std::string text = "repeated \"value\" \xc3\xa9";
  Value inner = base::makeArray({text, 7, 2.5, true});
  // One element takes 36 bytes and a comma, so the one at index 110 starts at byte 4071 and lies
  // across the 4096-byte boundary. The whole text has 111001 bytes.
  std::vector<Value> many(3000, inner);
  std::string expected = "[";
  for (int i = 0; i < 3000; ++i) {
    expected += (i ? "," : "");
    expected += "[\"repeated \\\"value\\\" \xc3\xa9\",7,2.5,true]";
  }
  expected += "]";
  EXPECT_EQ(encode(Value(base::Array::make(many))), expected);
  // The same with distinct values that share one text.
  Value shared = base::ValueStorage::sharedText(
      base::TextRef(base::SharedText::make(text.data(), text.size())));
  std::vector<Value> sharing;
  // The arrays are distinct here and only the text is shared, so reuse keyed on the container
  // cannot account for a right result.
  for (int i = 0; i < 3000; ++i) sharing.push_back(base::makeArray({Value(shared), 7, 2.5, true}));
  EXPECT_EQ(encode(Value(base::Array::make(sharing))), expected);
}

// Long texts are built in a heap block the thread keeps for the next one: texts encoded inside a
// formatter, one after another, after a failure and after a reader that threw all come out whole.
TEST(JCSerializer, LongTextsOneInsideAnotherAndAfterFailuresComeOutWhole) {
  const std::string big(100000, 'x');
  const std::string bigger(300000, 'y');
  std::string inner;
  // Runs in the middle of the outer encoding, with the first long string already in its buffer. If
  // both encodings used the same kept block, the inner text would overwrite the outer one.
  JCUnsupportedFormatter formatter = [&](const Value&) -> std::optional<Value> {
    // While the outer text is written, another long one is made on the same thread.
    base::Result<std::string> text = JSONString(base::makeArray({Value(bigger)}));
    EXPECT_OK(text);
    inner = text.ok() ? *text : "";
    return Value("d");
  };
  // Later rounds start with whatever the failure and the exception of the round before left behind
  // on this thread.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(encode(base::makeArray({Value(big), Value(base::Date{1}), Value(big)}), 0, formatter),
              "[\"" + big + "\",\"d\",\"" + big + "\"]");
    EXPECT_EQ(inner, "[\"" + bigger + "\"]");
    // The long string comes first, so the failure happens after much of the text has been written.
    EXPECT_EQ(failure(JSONString(base::makeArray({Value(bigger), Value(base::Date{1})}))),
              "Unable to serialize object class NSDate.");
    EXPECT_THROW((void)useJSONStringBetween(
                     "<", Value(big), ">", [](std::string_view) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // A short text after the long ones shows up leftovers from a reused block.
    EXPECT_EQ(encode(base::makeArray({Value(std::string(10, 'z'))})), "[\"zzzzzzzzzz\"]");
  }
}

TEST(JCSerializer, TextsBetweenAPrefixAndASuffix) {
  const std::string big(50000, 'q');
  base::Result<std::string> between = JSONStringBetween("f(", Value(big), ");");
  // A string is accepted at the top level here, although a plain number is refused further down.
  ASSERT_OK(between);
  EXPECT_EQ(*between, "f(\"" + big + "\");");
  between = JSONStringBetween("[", base::makeDictionary({{"a", 1}}), "]");
  ASSERT_OK(between);
  EXPECT_EQ(*between, "[{\"a\":1}]");
  EXPECT_EQ(failure(JSONStringBetween("(", Value(5), ")")),
            "Unable to serialize object class NSNumber, expected a NSArray or NSDictionary.");

  std::string seen;
  // The callback copies the characters into its own string, so the check does not depend on how
  // long the view stays valid.
  EXPECT_OK(
      useJSONStringBetween("<", Value(big), ">", [&](std::string_view text) { seen = text; }));
  EXPECT_EQ(seen, "<\"" + big + "\">");
  seen = "untouched";
  // The reader must not run on a failure, not even with the prefix or a partial text.
  EXPECT_FALSE(useJSONStringBetween("<", Value(base::Date{1}), ">", [&](std::string_view text) {
                 seen = text;
               }).ok());
  EXPECT_EQ(seen, "untouched");
}

// Any value JSON holds goes between a prefix and a suffix as it would inside a container; what
// JSON cannot hold fails without a call.
TEST(JCSerializer, AnyValueBetweenAPrefixAndASuffix) {
  struct Case {
    Value value;
    const char* expected;  // null: fails
  };
  // Plain numbers, booleans and null are accepted here, unlike in the form above that wants a
  // container or a string.
  const Case cases[] = {
      {Value(), "<null>"},
      {Value(true), "<true>"},
      {Value(-7), "<-7>"},
      {Value::unsignedInteger(UINT64_MAX), "<18446744073709551615>"},
      {Value(0.1), "<0.10000000000000001>"},
      {Value("a\"b"), R"(<"a\"b">)"},
      {base::makeArray({1, Value()}), "<[1,null]>"},
      {Value(base::Date{1}), nullptr},
      {base::makeDictionary({{"d", Value(base::Bytes{1})}}), nullptr},
  };
  for (const Case& c : cases) {
    std::string seen = "untouched";
    base::Status done =
        useJSONValueBetween("<", c.value, ">", [&](std::string_view text) { seen = text; });
    // A null expectation stands for two results at once: a failed status, and a callback that did
    // not run and so left the marker text in place.
    EXPECT_EQ(done.ok(), c.expected != nullptr) << seen;
    EXPECT_EQ(seen, c.expected ? c.expected : "untouched");
  }
}

TEST(JCSerializer, FormatterIsConsultedOncePerValue) {
  int calls = 0;
  Value inner = base::makeArray({Value(base::Date{1})});
  // Ten copies of one value share a single inner array, and with it a single date, so one
  // formatter call must serve them all.
  std::vector<Value> many(10, inner);
  std::string out = encode(Value(base::Array::make(many)), 0, [&](const Value&) {
    ++calls;
    return std::optional<Value>(Value("d"));
  });
  EXPECT_EQ(calls, 1);
  std::string expected = "[";
  for (int i = 0; i < 10; ++i) expected += std::string(i ? "," : "") + "[\"d\"]";
  EXPECT_EQ(out, expected + "]");

  // Different values whose replacements are made and dropped one after another: each is written
  // as itself even where memory of an earlier replacement is reused.
  std::vector<Value> dates;
  for (int i = 0; i < 50; ++i) dates.push_back(Value(base::Date{static_cast<double>(i)}));
  // Each replacement is a fresh array that can be freed once written, so a result remembered by
  // its address could print an earlier date's number for a later one.
  std::string text = encode(Value(base::Array::make(dates)), 0, [](const Value& v) {
    return std::optional<Value>(
        base::makeArray({std::to_string(static_cast<int>(v.asDate()->secondsSince1970))}));
  });
  std::string wanted = "[";
  for (int i = 0; i < 50; ++i)
    wanted += std::string(i ? "," : "") + "[\"" + std::to_string(i) + "\"]";
  EXPECT_EQ(text, wanted + "]");
}

// The escape rules applied one byte at a time, as the plainest writer would: the reference for
// the encoder's wide scans, whose block and tail edges fall anywhere in a text.
std::string escapedByteByByte(const std::string& text, bool escapeSlash) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const UTF8*>(text.data());
  const UTF8* end = p + text.size();
  while (p < end) {
    UTF8 c = *p;
    if (c >= 0x80) {
      // The lead byte gives the expected length: C3 means 2, E4 means 3, F0 means 4, and a stray
      // continuation byte such as 80 counts as 1.
      size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The length is compared with the bytes left before the legality check reads them, and leads
      // from F8 up are ruled out first. A noncharacter such as U+FFFE passes and is copied,
      // although the converter below would reject it.
      if (c < 0xF8 && length <= static_cast<size_t>(end - p) && IsLegalUTF8Sequence(p, length)) {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      } else {
        const UTF8* next = nullptr;
        UTF32 codePoint = 0;
        // Called for the position it returns: the bytes it uses up become a single question mark.
        // A cut E4 BB at the end of the text therefore gives one mark, not two.
        ConvertSingleCodePointInUTF8(p, end, &next, &codePoint);
        out += '?';
        p = next;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += escapeSlash ? "\\/" : "/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JCSerializer, StringsOfEveryLengthAndMixAreWrittenAsByteByByte) {
  // Pieces that are plain, escaped, other scripts, and ill-formed (cut, overlong, surrogate, stray
  // continuation, out of range), mixed in runs of one kind and in random order.
  const std::string pieces[] = {"a",
                                "Z ",
                                "\"",
                                "\\",
                                "/",
                                "\n",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                std::string(1, '\0'),
                                "\xc3\xa9",
                                "\xe4\xbb\x8a",
                                "\xf0\x9f\x98\x80",
                                "\xef\xbf\xbe",
                                "\xc3",
                                "\xe4\xbb",
                                "\xf0\x9f\x98",
                                "\xed\xa0\x80",
                                "\xc0\x80",
                                "\x80",
                                "\xf4\x90\x80\x80",
                                "\xff"};
  constexpr size_t kPieces = std::size(pieces);
  std::mt19937_64 random(99);
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    // The first 200 texts go through the lengths 0 to 69 in turn, where block and tail edges
    // matter most. After that lengths are random below 90, and below 5000 for each fiftieth text.
    // Whole pieces are added, so a text can end a few bytes longer.
    size_t length = i < 200 ? static_cast<size_t>(i % 70) : random() % (i % 50 == 0 ? 5000 : 90);
    // Mostly one kind of piece (runs), or any piece at random.
    bool runs = random() % 2 == 0;
    size_t favourite = random() % kPieces;
    while (text.size() < length) {
      // In run mode seven picks in eight take the favourite piece, which gives long stretches
      // broken now and then. Neighbouring pieces can also join: C3 followed by 80 is a valid
      // character, so the expected output is worked out from the finished text.
      text += pieces[runs && random() % 8 != 0 ? favourite : random() % kPieces];
    }
    for (bool escapeSlash : {false, true}) {
      ASSERT_EQ(encodeString(text, escapeSlash ? JCSerializeOptionEscapeSlash : 0),
                escapedByteByByte(text, escapeSlash))
          << i;
    }
  }
}

TEST(JCSerializer, DataFormsGiveTheSameBytes) {
  Value v = base::makeDictionary({{"a", "b"}});
  base::Result<base::Bytes> data = JSONData(v);
  ASSERT_OK(data);
  EXPECT_EQ(std::string(data.value().begin(), data.value().end()), R"({"a":"b"})");
  // False leaves out the quotes, so the data is the single byte of q.
  base::Result<base::Bytes> quoted = JSONDataWithOptions(Value("q"), 0, false);
  ASSERT_OK(quoted);
  EXPECT_EQ(std::string(quoted.value().begin(), quoted.value().end()), "q");
}

// Random values of every kind JSON holds; strings avoid what the decoder refuses (U+0000,
// noncharacters, surrogates).
class RandomValues {
 public:
  // A fixed seed gives a repeatable sequence, so a failing round can be run again.
  explicit RandomValues(uint64_t seed) : random_(seed) {}

  // Builds an array or a dictionary of up to five entries, or up to one when deeper than level 2,
  // which keeps the trees small. Random keys may be empty or repeat, and a repeated key leaves the
  // dictionary with fewer entries than n.
  Value container(int depth) {
    if (random_() % 2) {
      std::vector<Value> values;
      size_t n = random_() % (depth > 2 ? 2 : 6);
      for (size_t i = 0; i < n; ++i) values.push_back(any(depth + 1));
      return Value(base::Array::make(values));
    }
    base::DictionaryRef d = base::Dictionary::make();
    size_t n = random_() % (depth > 2 ? 2 : 6);
    for (size_t i = 0; i < n; ++i) d->set(string(), any(depth + 1));
    return Value(d);
  }

  Value any(int depth) {
    switch (random_() % 8) {
      case 0:
        return Value();
      case 1:
        return Value(random_() % 2 == 0);
      case 2:
        // The random shift spreads the magnitudes: a shift of 0 keeps all 64 bits, and one of 63
        // leaves 0 or -1.
        return Value::integer(static_cast<int64_t>(random_()) >> (random_() % 64));
      case 3:
        // Setting the top bit puts the value at 2^63 or above, out of reach of a signed integer.
        return Value::unsignedInteger(random_() | (1ULL << 63));
      case 4: {
        uint64_t bits = random_();
        double d;
        std::memcpy(&d, &bits, 8);
        // NaN and the infinities cannot be written as JSON, so 0.5 stands in for them.
        return std::isfinite(d) ? Value(d) : Value(0.5);
      }
      case 5:
      case 6:
        return Value(string());
      default:
        // Ends the mutual recursion with container: starting from depth 0, containers nest at most
        // five deep.
        return depth < 5 ? container(depth) : Value("leaf");
    }
  }

  // Makes up to 11 characters, drawing equally from the ranges that take one, two, three and four
  // bytes in UTF-8. The first range starts at 1 to leave out U+0000.
  std::string string() {
    std::string s;
    size_t n = random_() % 12;
    for (size_t i = 0; i < n; ++i) {
      uint32_t c;
      switch (random_() % 4) {
        case 0:
          c = 1 + random_() % 0x7F;
          break;
        case 1:
          c = 0x80 + random_() % 0x780;
          break;
        case 2:
          c = 0x800 + random_() % 0xF7FF;
          break;
        default:
          c = 0x10000 + random_() % 0xFFFFF;
      }
      // Masking with 0xFFFE catches the last two code points of each plane, such as U+1FFFE and
      // U+1FFFF.
      if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
        c = 'x';
      }
      append(s, c);
    }
    return s;
  }

 private:
  // Writes one code point as UTF-8 by cutting it into six-bit groups: 0x20AC becomes E2 82 AC. It
  // does not check for surrogates, so the caller replaces them first.
  static void append(std::string& s, uint32_t c) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Shared by the three generating methods, so an added or removed draw changes the values that
  // follow it.
  std::mt19937_64 random_;
};

TEST(JCSerializer, DecodeOfEncodeGivesTheValueBack) {
  RandomValues values(2024);
  // Layout and escaping change the text but not the value it stands for, so each option set must
  // decode to the same result.
  const JCSerializeOptionFlags optionSets[] = {
      0, JCSerializeOptionPretty, JCSerializeOptionEscapeNonASCII, JCSerializeOptionEscapeSlash};
  for (int i = 0; i < 10000; ++i) {
    // Starts from a container, since the writer refuses other values at the top level.
    Value v = values.container(0);
    JCSerializeOptionFlags options = optionSets[i % 4];
    base::Result<std::string> text = JSONStringWithOptions(v, options);
    ASSERT_OK(text) << v.debugDescription();
    base::Result<Value> back = mutableObjectFromJSONString(text.value());
    ASSERT_OK(back) << text.value();
    // Comparing values makes key order irrelevant, which matters because pretty output sorts the
    // keys.
    ASSERT_EQ(back.value(), v) << text.value();
  }
}

}  // namespace
}  // namespace portico::container::json
