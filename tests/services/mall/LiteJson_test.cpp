/*
 * Pins down the exact behaviour of the lite JSON parser and writer: accepted text, produced
 * values, output bytes, and the wording and order of errors. Both codecs derive from one base that
 * keeps an error trace, which `traceOf` flattens into strings so whole failures can be compared at
 * once. Parser and writer are first checked apart against literal text and values, then joined in
 * a round trip for numbers. Several tests reuse one codec for many calls, so they also rely on
 * settings persisting while the trace restarts with each call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/Value.h"
#include "http/WireErrors.h"
#include "services/mall/LiteJsonParser.h"
#include "services/mall/LiteJsonWriter.h"

namespace portico::services::mall {
namespace {

using base::Value;

// "code:text" for each error of the trace, innermost first.
std::vector<std::string> traceOf(const LiteJsonBase& codec) {
  std::vector<std::string> lines;
  for (const base::Error& e : codec.errorTrace()) {
    // Checked for each entry because the flattened string carries just the code and text, so a
    // wrong domain would otherwise go unnoticed.
    EXPECT_EQ(e.domain(), kLiteJsonErrorDomain);
    lines.push_back(std::to_string(e.code()) + ":" + e.localizedDescription());
  }
  return lines;
}

// nested(3) gives "[[[]]]". The count includes the outermost array, which is how the depth limit
// counts too.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(LiteJsonParserTest, FailuresLeaveTheChainedTraceInnermostFirst) {
  struct Case {
    std::string text;
    std::vector<std::string> trace;
  } cases[] = {
      {"\"a\"", {"4:Valid fragment, but not JSON"}},
      {"1", {"4:Valid fragment, but not JSON"}},
      {"true", {"4:Valid fragment, but not JSON"}},
      {"", {"11:Unexpected end of string"}},
      {"[1] x", {"10:Garbage after JSON"}},
      {"truex", {"10:Garbage after JSON"}},
      {"[1,]", {"9:Trailing comma disallowed in array"}},
      {"{\"a\":1,}", {"9:Trailing comma disallowed in object"}},
      {"[", {"11:End of input while parsing array"}},
      {"{", {"11:End of input while parsing object"}},
      {"[\"ab", {"11:Unexpected EOF while parsing string", "3:Expected value while parsing array"}},
      {"[01]", {"2:Leading 0 disallowed in number", "3:Expected value while parsing array"}},
      {"[-]", {"2:No digits after initial minus", "3:Expected value while parsing array"}},
      {"[1.]", {"2:No digits after decimal point", "3:Expected value while parsing array"}},
      {"[1e]", {"2:No digits after exponent", "3:Expected value while parsing array"}},
      {"[+1]", {"2:Leading + disallowed in number", "3:Expected value while parsing array"}},
      {"[tru]", {"3:Expected 'true'", "3:Expected value while parsing array"}},
      {"[fals]", {"3:Expected 'false'", "3:Expected value while parsing array"}},
      {"[nul]", {"3:Expected 'null'", "3:Expected value while parsing array"}},
      {"[x]", {"3:Unrecognised leading character", "3:Expected value while parsing array"}},
      {"{1:2}", {"3:Object key string expected"}},
      {"{\"a\" 1}", {"3:Expected ':' separating key and value"}},
      {"{\"a\":}", {"3:Unrecognised leading character", "3:Object value expected for key: a"}},
      {"[\"\\q\"]", {"8:Illegal escape sequence '0x71'", "3:Expected value while parsing array"}},
      {"[\"a\tb\"]",
       {"5:Unescaped control character '0x9'", "3:Expected value while parsing array"}},
      {"[\"\\u12x4\"]",
       {"6:Missing hex digit in quad", "6:Missing hex quad", "6:Broken unicode character",
        "3:Expected value while parsing array"}},
      {"[\"\\uDFFF\"]",
       {"6:Invalid high character in surrogate pair", "6:Broken unicode character",
        "3:Expected value while parsing array"}},
      {"[\"\\uD83Dx\"]",
       {"6:Missing low character in surrogate pair", "6:Broken unicode character",
        "3:Expected value while parsing array"}},
      {"[\"\\uD83D\\u0041\"]",
       {"6:Invalid low surrogate char", "6:Broken unicode character",
        "3:Expected value while parsing array"}},
      {"{\"k\":[\"\\u\"]}",
       {"6:Missing hex digit in quad", "6:Missing hex quad", "6:Broken unicode character",
        "3:Expected value while parsing array", "3:Object value expected for key: k"}},
      {"[1e999]", {"2:Failed creating decimal instance", "3:Expected value while parsing array"}},
  };
  for (const Case& c : cases) {
    LiteJsonParser parser;
    base::Error last;
    EXPECT_FALSE(parser.objectWithString(c.text, &last)) << c.text;
    EXPECT_EQ(traceOf(parser), c.trace) << c.text;
    // The returned error is the outermost one and leads back through the chain.
    std::vector<std::string> chain;
    // The walk runs from the outermost error to its cause, so each step inserts at the front to
    // match the trace's order. For [01] the array error goes in first and the leading-zero error
    // is then placed before it.
    for (std::optional<base::Error> e = last; e; e = http::underlyingError(*e)) {
      chain.insert(chain.begin(), std::to_string(e->code()) + ":" + e->localizedDescription());
    }
    EXPECT_EQ(chain, c.trace) << c.text;
  }
  LiteJsonParser parser;
  // An absent input has its own code, 12, distinct from the empty string in the table above, which
  // reports an unexpected end with 11.
  EXPECT_FALSE(parser.objectWithString(std::nullopt));
  EXPECT_EQ(traceOf(parser), std::vector<std::string>{"12:Input was 'nil'"});
  // A later call starts with an empty trace.
  EXPECT_TRUE(parser.objectWithString("[]"));
  EXPECT_TRUE(parser.errorTrace().empty());
}

// Commas between elements may be missing, a repeated key keeps its last value, and a NUL ends the
// text. The NUL case passes an explicit length of 11, since a plain literal would be cut at the
// NUL before reaching the parser. Surrogate pairs join into one character: D83D and DE00 give
// 0x10000 + 0xF400 + 0x200 = U+1F600, four bytes in UTF-8.
TEST(LiteJsonParserTest, ReadsContainersStringsAndItsLenientForms) {
  LiteJsonParser parser;
  struct Case {
    std::string text;
    Value expected;
  } cases[] = {
      {"{}", base::makeDictionary({})},
      {"[]", base::makeArray({})},
      {" {\"a\" : 1} ", base::makeDictionary({{"a", 1}})},
      {"[1 2]", base::makeArray({1, 2})},
      {"{\"a\":1 \"b\":2}", base::makeDictionary({{"a", 1}, {"b", 2}})},
      {"{\"a\":1,\"a\":2}", base::makeDictionary({{"a", 2}})},
      {"[true,false,null,\"\"]", base::makeArray({true, false, Value(), ""})},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", base::makeArray({"\"\\/\b\f\n\r\t"})},
      {"[\"\\uD83D\\uDE00\"]", base::makeArray({"\xF0\x9F\x98\x80"})},
      {"[\"\\uD800\\uDFFF\"]", base::makeArray({"\xF0\x90\x8F\xBF"})},
      {"[\"\\u00e9\\u4E16 x\"]", base::makeArray({"\xC3\xA9\xE4\xB8\x96 x"})},
      {"[\"caf\xC3\xA9\"]", base::makeArray({"caf\xC3\xA9"})},
      {std::string("[1]\0garbage", 11), base::makeArray({1})},
  };
  for (const Case& c : cases) {
    std::optional<Value> v = parser.objectWithString(c.text);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  // Key order is the text's; containers are mutable.
  std::optional<Value> v = parser.objectWithString("{\"z\":1,\"a\":2}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->asDictionary()->keys(), (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(v->asDictionary()->isMutable());
}

TEST(LiteJsonParserTest, NumbersAreExactIntegersOrReals) {
  LiteJsonParser parser;
  // Wraps the literal in an array, as a bare number is refused at the top level. On a parse
  // failure it yields a null Value, so the type checks that follow fail instead of reading an
  // empty optional.
  auto one = [&](const std::string& literal) {
    std::optional<Value> v = parser.objectWithString("[" + literal + "]");
    EXPECT_TRUE(v) << literal;
    return v ? v->asArray()->at(0) : Value();
  };
  Value v = one("9223372036854775807");
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInt64(), std::numeric_limits<int64_t>::max());
  v = one("-9223372036854775808");
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInt64(), std::numeric_limits<int64_t>::min());
  // 2^63 is one past the signed maximum, so it is held as an unsigned integer. 10^19 still fits
  // below 2^64, about 1.84 * 10^19, while 10^20 does not and becomes a real.
  v = one("9223372036854775808");
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asUInt64(), uint64_t{9223372036854775808u});
  v = one("10000000000000000000");
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asUInt64(), uint64_t{10000000000000000000u});
  // One below the signed minimum has no integer form. As a double it rounds to -2^63, and the
  // expected literal rounds the same way, so exact comparison works.
  v = one("-9223372036854775809");
  ASSERT_TRUE(v.isReal());
  EXPECT_EQ(*v.asDouble(), -9223372036854775809.0);
  v = one("100000000000000000000");
  ASSERT_TRUE(v.isReal());
  EXPECT_EQ(*v.asDouble(), 1e20);
  // Without a fraction or exponent this is an integer, so the minus sign is lost.
  v = one("-0");
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInt64(), 0);
  v = one("1.5");
  ASSERT_TRUE(v.isReal());
  EXPECT_EQ(*v.asDouble(), 1.5);
  // The exponent alone makes a number real, even when its value is whole.
  v = one("1e3");
  ASSERT_TRUE(v.isReal());
  EXPECT_EQ(*v.asDouble(), 1000.0);
  v = one("-2.5E-3");
  EXPECT_EQ(*v.asDouble(), -0.0025);
}

TEST(LiteJsonCodecTest, DepthLimitIs512InParserAndWriter) {
  LiteJsonParser parser;
  EXPECT_TRUE(parser.objectWithString(nested(512)));
  EXPECT_FALSE(parser.objectWithString(nested(513)));
  ASSERT_FALSE(parser.errorTrace().empty());
  // The front entry is the innermost error, raised where the limit was hit.
  EXPECT_EQ(parser.errorTrace().front().code(), kLiteJsonTooDeep);
  EXPECT_EQ(parser.errorTrace().front().localizedDescription(), "Nested too deep");
  // Zero switches the limit off.
  parser.setMaxDepth(0);
  EXPECT_TRUE(parser.objectWithString(nested(2000)));
  // Objects and arrays share one count: {"a":[]} is two levels deep and {"a":[[]]} is three.
  parser.setMaxDepth(2);
  EXPECT_TRUE(parser.objectWithString("{\"a\":[]}"));
  EXPECT_FALSE(parser.objectWithString("{\"a\":[[]]}"));

  // Starts from one empty array and wraps it levels - 1 times, so deep(3) is written as [[[]]],
  // the same text as nested(3).
  auto deep = [](size_t levels) {
    Value v = base::makeArray({});
    for (size_t i = 1; i < levels; ++i) v = base::makeArray({v});
    return v;
  };
  LiteJsonWriter writer;
  EXPECT_EQ(writer.stringWithObject(deep(512)), nested(512));
  base::Error error;
  // The writer's trace has two entries here, not one for each enclosing array, and the error
  // handed back is the outer one.
  EXPECT_FALSE(writer.stringWithObject(deep(513), &error));
  EXPECT_EQ(traceOf(writer),
            (std::vector<std::string>{"7:Nested too deep", "4:Not valid type for JSON"}));
  EXPECT_EQ(error.code(), kLiteJsonNotJson);
  writer.setMaxDepth(0);
  EXPECT_EQ(writer.stringWithObject(deep(2000)), nested(2000));
}

TEST(LiteJsonWriterTest, Goldens) {
  // Key b is inserted before a so that insertion order and sorted order give different text.
  Value value = base::makeDictionary({{"b", base::makeArray({true, Value()})}, {"a", 1}});
  LiteJsonWriter writer;
  EXPECT_EQ(writer.stringWithObject(value), "{\"b\":[true,null],\"a\":1}");
  writer.setSortKeys(true);
  EXPECT_EQ(writer.stringWithObject(value), "{\"a\":1,\"b\":[true,null]}");
  writer.setHumanReadable(true);
  EXPECT_EQ(writer.stringWithObject(value),
            "{\n  \"a\" : 1,\n  \"b\" : [\n    true,\n    null\n  ]\n}");
  // Empty containers stay on one line even in the readable layout.
  EXPECT_EQ(
      writer.stringWithObject(base::makeArray({base::makeDictionary({}), base::makeArray({})})),
      "[\n  {},\n  []\n]");

  LiteJsonWriter compact;
  EXPECT_EQ(compact.stringWithObject(
                base::makeArray({"q\"b\\n\n\x01/+\xC3\xA9", "\b\t\f\r\x1f", "plain/text"})),
            "[\"q\\\"b\\\\n\\n\\u0001/+\xC3\xA9\",\"\\b\\t\\f\\r\\u001f\",\"plain/text\"]");
  // The whole real 1000.0 is written without a decimal point, so the text no longer shows that it
  // was a real.
  EXPECT_EQ(compact.stringWithObject(base::makeArray(
                {-7, Value::unsignedInteger(18446744073709551615u), 0.1, -1e300, 1000.0})),
            "[-7,18446744073709551615,0.1,-1e+300,1000]");
}

// The values sit where lost digits would show: 1.0 / 3 would come back as a neighbouring double,
// and the largest double rounded up to 1.798e308 would overflow.
TEST(LiteJsonWriterTest, NumbersReadBackToTheSameValue) {
  std::vector<Value> numbers = {Value(0.1),
                                Value(1.0 / 3),
                                Value(-2.5e-300),
                                Value(123456789.125),
                                Value(std::numeric_limits<double>::max()),
                                Value::integer(std::numeric_limits<int64_t>::min()),
                                Value::unsignedInteger(std::numeric_limits<uint64_t>::max())};
  for (const Value& n : numbers) {
    Value array = base::makeArray({n});
    std::optional<std::string> text = LiteJsonWriter().stringWithObject(array);
    ASSERT_TRUE(text);
    std::optional<Value> back = LiteJsonParser().objectWithString(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, array) << *text;
  }
}

TEST(LiteJsonWriterTest, UnwritableValuesFailWithTheirTrace) {
  LiteJsonWriter writer;
  base::Error error;
  EXPECT_FALSE(writer.stringWithObject(base::makeDictionary({{"when", base::Date{5}}}), &error));
  EXPECT_EQ(traceOf(writer),
            (std::vector<std::string>{"1:JSON serialisation not supported for NSDate",
                                      "1:Unsupported value for key when in object",
                                      "4:Not valid type for JSON"}));
  EXPECT_EQ(error.localizedDescription(), "Not valid type for JSON");

  EXPECT_FALSE(writer.stringWithObject(Value("bare")));
  // One entry, although the previous call left three: the writer's trace restarts too.
  EXPECT_EQ(traceOf(writer), std::vector<std::string>{"4:Not valid type for JSON"});
  EXPECT_FALSE(writer.stringWithObject(base::makeArray({std::nan("")})));
  EXPECT_EQ(traceOf(writer).front(), "1:NaN is not a valid number in JSON");
  // The message leaves out the sign, so negative infinity reads the same as positive.
  EXPECT_FALSE(writer.stringWithObject(base::makeArray({-HUGE_VAL})));
  EXPECT_EQ(traceOf(writer).front(), "1:Infinity is not a valid number in JSON");

  // A stand-in hook writes dates and top-level values in their place.
  writer.setProxyForJson([](const Value& v) -> std::optional<Value> {
    if (v.isDate()) return Value(v.asDate()->secondsSince1970);
    // The replacement array holds the same string, and the expected ["bare"] shows that this inner
    // string is written directly; asking the hook about it again would nest without end.
    if (v.isString()) return base::makeArray({v});
    return std::nullopt;
  });
  EXPECT_EQ(writer.stringWithObject(base::makeDictionary({{"when", base::Date{5}}})),
            "{\"when\":5}");
  EXPECT_EQ(writer.stringWithObject(Value("bare")), "[\"bare\"]");
  // The hook returns nullopt for bytes, meaning no replacement, so the value stays unwritable.
  EXPECT_FALSE(writer.stringWithObject(base::makeArray({Value(base::Bytes{1})})));
}

}  // namespace
}  // namespace portico::services::mall
