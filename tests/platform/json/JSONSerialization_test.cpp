/*
 * Checks JSON reading and writing in both directions: values are written to text and read back,
 * fixed texts are read against expected values, and malformed texts or values that cannot be
 * written must give exact errors. The two helpers serve these checks, one reading text with
 * default options unless told otherwise, the other exposing a double's bits. Most tests put their
 * cases in a local table and run them through one loop, printing the failing text or value.
 * Results are asserted to be successful before they are dereferenced, since a failed one holds an
 * error instead of a value. The tests share no state, so their order does not matter.
 */
#include "platform/json/JSONSerialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/Exception.h"
#include "tests/support/Assertions.h"

namespace portico::platform {
namespace {

using base::Value;

// Comparing bits instead of doubles tells -0.0 from 0.0, which == calls equal. The copy through
// memcpy reads the representation without breaking the aliasing rules.
uint64_t bitsOf(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

base::Result<Value> parse(std::string_view text, JSONReadingOptions options = {}) {
  return JSONSerialization::JSONObjectWithData(text, options);
}

TEST(JSONSerializationTest, RoundTripsIntegersAtTheEdgesOf64Bits) {
  // The checks below address these elements by index, so a new value belongs at the end. Element 3
  // is INT64_MAX + 1, the smallest value that fits only the unsigned kind.
  const Value original = base::makeArray({
      Value::integer(std::numeric_limits<int64_t>::max()),
      Value::integer(std::numeric_limits<int64_t>::min()),
      Value::unsignedInteger(std::numeric_limits<uint64_t>::max()),
      Value::unsignedInteger(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1),
      Value::integer(0), Value::integer(-1),
      Value(9007199254740993LL),  // 2^53 + 1: not representable as a double
  });
  auto text = JSONSerialization::stringWithJSONObject(original);
  ASSERT_OK(text);
  // The exact text shows that no integer passes through a double on its way out: 9007199254740993
  // would then end in 992.
  EXPECT_EQ(*text,
            "[9223372036854775807,-9223372036854775808,18446744073709551615,"
            "9223372036854775808,0,-1,9007199254740993]");
  auto back = parse(*text);
  ASSERT_OK(back);
  base::ArrayRef a = back->asArray();
  ASSERT_EQ(a->count(), 7u);
  EXPECT_EQ(a->at(0).asInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(a->at(1).asInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a->at(2).asUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a->at(2).asInteger()->isUnsigned);
  EXPECT_TRUE(a->at(3).asInteger()->isUnsigned);
  EXPECT_FALSE(a->at(0).asInteger()->isUnsigned);  // values up to INT64_MAX are signed
  EXPECT_EQ(a->at(6).asInt64(), 9007199254740993LL);
  // Comparing the whole array also covers elements 4 and 5 (0 and -1), which have no check of
  // their own.
  EXPECT_EQ(*back, original);
}

TEST(JSONSerializationTest, RoundTripsRealsBitForBit) {
  // Values where a shortened or rounded text would show: 0.30000000000000004 needs all 17 digits,
  // min() is the smallest normal double, and -2.2250738585072011e-308 lies just below that size,
  // among the subnormals. The literal 9007199254740993.0 is itself rounded to 9007199254740992
  // before the test runs.
  const double reals[] = {0.1,
                          1.0 / 3,
                          -0.0,
                          1.0,
                          1e21,
                          1e-7,
                          123456789012345678.0,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          -2.2250738585072011e-308,
                          0.30000000000000004,
                          9007199254740993.0};
  for (double d : reals) {
    // The number travels inside an array because a bare one is refused at the top level unless
    // fragments are allowed.
    auto text = JSONSerialization::stringWithJSONObject(base::makeArray({Value(d)}));
    ASSERT_OK(text);
    auto back = parse(*text);
    ASSERT_OK(back) << *text;
    const Value& v = back->asArray()->at(0);
    // A whole real must stay a real: were 1.0 written as "1", it would come back as an integer and
    // fail here.
    ASSERT_TRUE(v.isReal()) << *text << " came back as " << v.debugDescription();
    EXPECT_EQ(bitsOf(*v.asDouble()), bitsOf(d)) << *text;
  }
}

TEST(JSONSerializationTest, ReadsNumbersAsIntegersOrReals) {
  struct Case {
    std::string text;
    Value expected;
    // The kind expected, asserted separately from the value: a number with a fraction or an
    // exponent is a real even when whole, such as 1.0 or 1e2.
    bool integer;
  };
  // Integers that fit 64 bits, signed or unsigned, stay integers, and larger ones turn into reals:
  // 18446744073709551616 is 2^64, one past the unsigned range. "-0" has neither fraction nor
  // exponent, so it reads as the integer 0. The case built with insert() is 1 followed by 300
  // zeros, then e-300: 1e300 scaled back to 1.0.
  const Case cases[] = {
      {"[0]", Value::integer(0), true},
      {"[-0]", Value::integer(0), true},
      {"[18446744073709551616]", Value(18446744073709551616.0), false},  // past 64 bits
      {"[-9223372036854775809]", Value(-9223372036854775809.0), false},
      {"[1.0]", Value(1.0), false},
      {"[1e2]", Value(100.0), false},
      {"[-1.5E-3]", Value(-0.0015), false},
      {"[1e-400]", Value(0.0), false},  // too small for a double: zero
      {"[-1e-99999999999999999999999]", Value(-0.0), false},
      {"[0." + std::string(400, '0') + "1]", Value(0.0), false},
      {"[" + std::string(300, '0').insert(0, "1") + "e-300]", Value(1.0), false},
      {"[2292370336854775797693134862315e-308]", Value(2292370336854775797693134862315e-308),
       false},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_OK(v) << c.text;
    const Value& n = v->asArray()->at(0);
    EXPECT_EQ(n, c.expected) << c.text;
    EXPECT_EQ(n.isInteger(), c.integer) << c.text;
  }
}

TEST(JSONSerializationTest, RoundTripsNestedValuesAndTexts) {
  const Value original = base::makeDictionary({
      {"text", Value("quote \" backslash \\ slash / tab \t newline \n nul")},
      {"unicode", Value("\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80")},
      {"empty", Value("")},
      {"null", Value()},
      {"flags", base::makeArray({Value(true), Value(false)})},
      {"nested",
       base::makeDictionary({{"a", base::makeArray({})}, {"b", base::makeDictionary({})}})},
      {"", Value(1)},
  });
  // The NUL is appended by itself because a string built from a plain literal would end at it. The
  // result has four characters: a, NUL, b and 0x01.
  std::string withNul = "a";
  withNul.push_back('\0');
  withNul += "b\x01";
  // Added after the literal entries, so it is the last key in the order that the unsorted runs
  // must keep.
  original.asDictionary()->set("control", Value(withNul));

  for (bool pretty : {false, true}) {
    for (bool sorted : {false, true}) {
      // All four combinations of the two options go through the byte form of the API and must read
      // back equal, so neither layout nor key order may change the content.
      auto data = JSONSerialization::dataWithJSONObject(
          original, {.prettyPrinted = pretty, .sortedKeys = sorted});
      ASSERT_OK(data);
      auto back = JSONSerialization::JSONObjectWithData(*data);
      ASSERT_OK(back);
      EXPECT_EQ(*back, original) << back->debugDescription();
      // Sorted output puts the "" key first while the original keeps it near the end, so key order
      // can be compared only for unsorted runs. The equality above holds in both, as it does not
      // depend on order.
      if (!sorted) {
        EXPECT_EQ(back->asDictionary()->keys(), original.asDictionary()->keys());
      }
    }
  }
  auto compact = JSONSerialization::stringWithJSONObject(base::makeArray({Value(withNul)}));
  ASSERT_OK(compact);
  EXPECT_EQ(*compact, R"(["a\u0000b\u0001"])");
}

TEST(JSONSerializationTest, WritesCompactSortedAndPrettyText) {
  // The keys are deliberately out of alphabetical order, so that insertion order (b, a, c) and
  // sorted order (a, b, c) give different texts.
  const Value object = base::makeDictionary({
      {"b", Value(1)},
      {"a", base::makeArray({Value("x"), Value(2.5), Value()})},
      {"c", base::makeDictionary({})},
  });
  auto compact = JSONSerialization::stringWithJSONObject(object);
  ASSERT_OK(compact);
  EXPECT_EQ(*compact, R"({"b":1,"a":["x",2.5,null],"c":{}})");

  auto sorted = JSONSerialization::stringWithJSONObject(object, {.sortedKeys = true});
  ASSERT_OK(sorted);
  EXPECT_EQ(*sorted, R"({"a":["x",2.5,null],"b":1,"c":{}})");

  // Pretty printing alone keeps insertion order. It indents by two spaces per level, keeps an
  // empty container on one line and ends without a newline.
  auto pretty = JSONSerialization::stringWithJSONObject(object, {.prettyPrinted = true});
  ASSERT_OK(pretty);
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    \"x\",\n"
            "    2.5,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {}\n"
            "}");
}

TEST(JSONSerializationTest, RefusesMalformedTextWithItsPlace) {
  struct Case {
    // A std::string, not a char pointer, because two cases hold a NUL inside the text and pass
    // their length explicitly.
    std::string text;
    const char* reason;  // part of the description
  };
  const Case cases[] = {
      {"", "The document is empty around line 1, column 1."},
      {"   \n  ", "The document is empty around line 2, column 3."},
      {"[1,]", "Invalid value around line 1, column 4."},
      {"{\"a\":1,}", "Missing a name for object member around line 1, column 8."},
      {"[1,\n 2\n x]", "Missing a comma or ']' after an array element around line 3, column 2."},
      {"[01]", "Missing a comma or ']'"},
      {"[NaN]", "Invalid value"},
      {"[Infinity]", "Invalid value"},
      {"// note\n[]", "Invalid value"},
      {"['a']", "Invalid value"},
      {"[+1]", "Invalid value"},
      {"[.5]", "Invalid value"},
      {"[1.]", "Miss fraction part in number"},
      {"{1:2}", "Missing a name for object member"},
      {"{\"a\" 1}", "Missing a colon after a name of object member"},
      {"[\"tab\there\"]", "Unescaped control character in string around line 1, column 6."},
      {"[\"\\x\"]", "Invalid escape character in string"},
      {"[\"\\ud800\"]", "The surrogate pair in string is invalid"},
      {"[\"\\udc00\"]", "Unpaired surrogate in text"},
      {"{\"\\udc00\":1}", "Unpaired surrogate in key"},
      {"[\"\xFF\"]", "Invalid encoding in string"},
      {"[\"\xC0\xAF\"]", "Invalid encoding in string"},  // overlong '/'
      {"[\"unterminated]", "Missing a closing quotation mark in string"},
      {"[1e400]", "Number too big to be stored in double around line 1, column 2."},
      {"[-1e99999999999999999999999]", "Number too big to be stored in double"},
      {"[1" + std::string(400, '0') + "]", "Number too big to be stored in double"},
      // An integer part past the range of a double is refused whatever the exponent.
      {"[1" + std::string(400, '0') + "e-400]", "Number too big to be stored in double"},
      {"[22923703368547757976931348623157e308]", "Number too big to be stored in double"},
      {"[1] [2]",
       "The document root must not be followed by other values around line 1, "
       "column 5."},
      {std::string("[1]\0", 4), "Garbage at end around line 1, column 4."},
      {std::string("[1,\0 2]", 7), "Invalid value"},
      {"\"text\"",
       "JSON text did not start with array or object and option to allow fragments "
       "not set around line 1, column 1."},
      {"42", "option to allow fragments not set"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(v.error().code(), 3840);
    const std::string description = v.error().localizedDescription();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The reason with its place follows the opening parenthesis.
    EXPECT_EQ(
        description.rfind("The data couldn't be read because it isn't in the correct format. (", 0),
        0u)
        << description;
    EXPECT_NE(description.find(c.reason), std::string::npos) << c.text << ": " << description;
  }
}

TEST(JSONSerializationTest, AcceptsWhatRfc8259Allows) {
  struct Case {
    std::string text;
    Value expected;
  };
  const Case cases[] = {
      {" \t\r\n[ 1 , 2 ] \n", base::makeArray({Value(1), Value(2)})},
      {"\xEF\xBB\xBF{}", base::makeDictionary({})},  // UTF-8 byte-order mark
      {R"(["\ud83d\ude00\u00e9\/"])", base::makeArray({Value("\xF0\x9F\x98\x80\xC3\xA9/")})},
      {R"({"a":1,"a":2})", base::makeDictionary({{"a", Value(2)}})},  // the last one wins
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_OK(v) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(JSONSerializationTest, ReadsFragmentsOnlyWhenAllowed) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"\"text\"", Value("text")}, {" 42 ", Value(42)}, {"-1.5", Value(-1.5)},
      {"true", Value(true)},       {"null", Value()},   {"[]", base::makeArray({})},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text, {.fragmentsAllowed = true});
    ASSERT_OK(v) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  // The same text is accepted in the table above, so only the option makes the difference. A null
  // that was read is a success holding a null value, not a failure.
  EXPECT_FALSE(parse("null").ok());
  // The option admits a bare value at the top level, but not an incomplete literal.
  EXPECT_FALSE(parse("nul", {.fragmentsAllowed = true}).ok());
}

TEST(JSONSerializationTest, MakesContainersMutableOnlyWhenAsked) {
  const char* text = R"({"list":[1,{"inner":[]}]})";
  auto frozen = parse(text);
  ASSERT_OK(frozen);
  base::DictionaryRef top = frozen->asDictionary();
  // Immutability reaches every level: the top object, the array in it and the object inside that
  // array. Changing one throws instead of returning an error.
  EXPECT_FALSE(top->isMutable());
  EXPECT_FALSE(top->get("list").asArray()->isMutable());
  EXPECT_FALSE(top->get("list").asArray()->at(1).asDictionary()->isMutable());
  EXPECT_THROW(top->set("x", Value(1)), base::Exception);

  auto thawed = parse(text, {.mutableContainers = true});
  ASSERT_OK(thawed);
  top = thawed->asDictionary();
  // Follows "list" to its element 1, the object, and on to the empty array under "inner", three
  // levels below the top.
  base::ArrayRef inner = top->get("list").asArray()->at(1).asDictionary()->get("inner").asArray();
  EXPECT_TRUE(top->isMutable());
  EXPECT_TRUE(inner->isMutable());
  inner->append(Value("added"));
  EXPECT_EQ(inner->count(), 1u);
}

TEST(JSONSerializationTest, BoundsTheNestingDepth) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: exactly kJSONMaxDepth levels are read, and one more is refused.
  ASSERT_OK(parse(nested(kJSONMaxDepth)));
  auto tooDeep = parse(nested(kJSONMaxDepth + 1));
  ASSERT_FALSE(tooDeep.ok());
  // With 513 opening brackets, column 514 is the place just after the one that goes too deep. The
  // message spells out 512, so changing kJSONMaxDepth means changing this text too.
  EXPECT_NE(tooDeep.error().localizedDescription().find(
                "Arrays and objects nest deeper than 512 levels around line 1, column 514."),
            std::string::npos)
      << tooDeep.error().localizedDescription();
  // A million unclosed brackets must come back as an ordinary error, so reading may not use stack
  // in proportion to the input's depth.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(parse(nested(10), {.maxDepth = 9}).ok());
  EXPECT_OK(parse(nested(10), {.maxDepth = 10}));

  // A container that holds itself is refused, not written forever.
  base::ArrayRef loop = base::Array::make();
  // The array now holds a reference to itself, so a writer following it would find no bottom. The
  // depth limit is what ends the write.
  loop->append(Value(loop));
  auto written = JSONSerialization::dataWithJSONObject(Value(loop));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code(), 3852);
  EXPECT_EQ(written.error().localizedDescription(), "JSON write nested deeper than 512 levels.");
  loop->removeAll();  // break the cycle so the array is freed
}

TEST(JSONSerializationTest, RefusesValuesJSONCannotHold) {
  struct Case {
    Value value;
    const char* description;
  };
  // Most bad values sit inside a container so that they pass the top-level check and reach the
  // check meant for them. The bytes ED A0 80 encode a lone surrogate, U+D800, which UTF-8 forbids.
  // The last two cases are refused for standing at the top level at all.
  const Case cases[] = {
      {base::makeArray({Value(base::Bytes{1, 2})}), "Invalid type in JSON write (data)."},
      {base::makeArray({Value(base::Date{0})}), "Invalid type in JSON write (date)."},
      {base::makeArray({Value(std::nan(""))}), "Invalid number value (NaN) in JSON write."},
      {base::makeDictionary({{"x", Value(-INFINITY)}}),
       "Invalid number value (infinite) in JSON write."},
      {base::makeArray({Value("\xFF")}), "Invalid text (not UTF-8) in JSON write."},
      {base::makeDictionary({{"\xED\xA0\x80", Value(1)}}),
       "Invalid key (not UTF-8) in JSON write."},
      {Value("top"), "Invalid top-level type in JSON write."},
      {Value(), "Invalid top-level type in JSON write."},
  };
  for (const Case& c : cases) {
    // The validity check and the writer must agree: what one rejects, the other refuses to write.
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(c.value)) << c.value.debugDescription();
    auto written = JSONSerialization::dataWithJSONObject(c.value);
    ASSERT_FALSE(written.ok()) << c.value.debugDescription();
    EXPECT_EQ(written.error().domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(written.error().code(), 3852);
    EXPECT_EQ(written.error().localizedDescription(), c.description);
  }
  // A null is refused only as the top-level value; inside a container it is valid.
  EXPECT_TRUE(JSONSerialization::isValidJSONObject(base::makeDictionary({{"a", Value()}})));

  struct Fragment {
    Value value;
    const char* text;
  };
  // The string and the null refused at the top level above are written once fragments are allowed.
  const Fragment fragments[] = {
      {Value("top"), "\"top\""}, {Value(), "null"}, {Value(false), "false"}, {Value(-7), "-7"}};
  for (const Fragment& f : fragments) {
    auto written = JSONSerialization::stringWithJSONObject(f.value, {.fragmentsAllowed = true});
    ASSERT_OK(written);
    EXPECT_EQ(*written, f.text);
  }
}

}  // namespace
}  // namespace portico::platform
