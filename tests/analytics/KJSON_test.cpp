#include <gtest/gtest.h>

#include <string>

#include "analytics/KJSONDeserializer.h"
#include "analytics/KJSONSerializer.h"

namespace portico::analytics {
namespace {

struct Outcome {
  std::optional<base::Value> value;
  base::Error error;
  size_t location = 0;
};

Outcome read(std::string_view text,
             uint64_t options = kKJSONDeserializationOptionsMutableContainers) {
  KJSONDeserializer reader;
  reader.setOptions(options);
  Outcome out;
  out.value = reader.deserialize(text, &out.error);
  out.location = reader.scanLocation();
  return out;
}

int64_t info(const base::Error& error, std::string_view key) {
  return error.userInfo()->get(key).intValue();
}

TEST(KJSONDeserializer, ReadsDocumentsAndFailsWithTheCodeWhereReadingStopped) {
  struct Case {
    std::string text;
    uint64_t options;
    int64_t code;      // 0: read
    std::string json;  // what was read, written back
  };
  const uint64_t kDefault = kKJSONDeserializationOptionsMutableContainers;
  const uint64_t kFragments = kDefault | kKJSONDeserializationOptionsAllowFragments;
  const Case cases[] = {
      {"[1,2,]", kDefault, 0, "[1,2]"},
      {"{\"a\":1,}", kDefault, 0, "{\"a\":1}"},
      {"[,1]", kDefault, -17, ""},
      {" \n {\"a\" : [true,false,null]}\t ", kDefault, 0, "{\"a\":[true,false,null]}"},
      {"{\"a\":1} x", kDefault, -17, ""},
      {"\"top\"", kDefault, -16, ""},
      {"\"top\"", kFragments, 0, "\"top\""},
      {"null", kFragments, 0, "null"},
      {"'a'", kFragments, -17, ""},
      {"[\"a\nb\tc\"]", kDefault, 0, "[\"a\\nb\\tc\"]"},
      {"[\"\\u00e9\"]", kDefault, 0, "[\"\xC3\xA9\"]"},
      {"[\"\\ud83d\\ude00\"]", kDefault, 0, "[\"\xF0\x9F\x98\x80\"]"},
      {"[\"\\ud83d\"]", kDefault, -17, ""},
      {"\"\\ud83d\"", kFragments, -17, ""},
      {"\"\\ud83d", kFragments, -305, ""},
      {"\"\\ud83dx\\u0041\"", kFragments, -17, ""},
      {"\"\\ude00\"", kFragments, -17, ""},
      {"\"\\x\"", kFragments, -17, ""},
      {"\"\\x\"", kFragments | kKJSONDeserializationOptionsLaxEscapeCodes, 0, "\"x\""},
      {"\"\\u00\"", kFragments, -17, ""},
      {"\"\\u00", kFragments, -17, ""},
      {"\"\xFF\"", kFragments, -306, ""},
      {"tru", kFragments, -17, ""},
      {"", kDefault, -15, ""},
      {"  ", kDefault, -15, ""},
      {"[1] [2]", kDefault, -17, ""},
      {"{\"a\" 1}", kDefault, -17, ""},
      {"{\"a\":1 \"b\":2}", kDefault, -17, ""},
      {"{\"a\":1,\"a\":2}", kDefault, 0, "{\"a\":2}"},
      {"[\"a\\u0000b\"]", kDefault, 0, "[\"a\\u0000b\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = read(c.text, c.options);
    if (c.code == 0) {
      ASSERT_TRUE(out.value.has_value()) << out.error.code();
      auto written = KJSONSerializer().serializeObject(*out.value, nullptr);
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, c.json);
    } else {
      EXPECT_FALSE(out.value.has_value());
      EXPECT_EQ(out.error.domain(), kKJSONDeserializerErrorDomain);
      EXPECT_EQ(out.error.code(), c.code);
    }
  }
}

TEST(KJSONDeserializer, NumbersFollowTheNumberRule) {
  struct Case {
    std::string run;
    std::optional<KJSONNumberKind> kind;  // empty: -401
    std::string json;
  };
  const Case cases[] = {
      {"7", KJSONNumberKind::kUnsigned, "7"},
      {"007", KJSONNumberKind::kUnsigned, "7"},
      {"1.0", KJSONNumberKind::kUnsigned, "1"},
      {"1.00", KJSONNumberKind::kUnsigned, "1"},
      {"1e0", KJSONNumberKind::kUnsigned, "1"},
      {"-5", KJSONNumberKind::kSigned, "-5"},
      {"1.5", KJSONNumberKind::kDouble, "1.5"},
      {"-.5", KJSONNumberKind::kDouble, "-0.5"},
      {"1.", KJSONNumberKind::kUnsigned, "1"},
      {"1e", KJSONNumberKind::kUnsigned, "1"},
      {"1e+", KJSONNumberKind::kUnsigned, "1"},
      {"0e5", KJSONNumberKind::kDouble, "0"},
      {"2.5e2", KJSONNumberKind::kDouble, "250"},
      {"18446744073709551615", KJSONNumberKind::kUnsigned, "18446744073709551615"},
      {"18446744073709551616", KJSONNumberKind::kDecimal, "18446744073709551616"},
      {"-9223372036854775806", KJSONNumberKind::kSigned, "-9223372036854775806"},
      {"-9223372036854775807", KJSONNumberKind::kDecimal, "-9223372036854775808"},
      {"1e400", std::nullopt, ""},
      {"1.2.3", std::nullopt, ""},
      {"--", std::nullopt, ""},
      {"-", std::nullopt, ""},
      {"1e+-5", std::nullopt, ""},
      {"1-", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    std::optional<KJSONNumber> number = scanKJSONNumberRun(c.run);
    ASSERT_EQ(number.has_value(), c.kind.has_value());
    if (!number) continue;
    EXPECT_EQ(number->kind, *c.kind);
    EXPECT_EQ(*KJSONSerializer().serializeObject(number->value, nullptr), c.json);
  }
  // In 1e+x the run ends before the x, which the caller meets next.
  Outcome out = read("[1e+x]");
  EXPECT_EQ(out.error.code(), -17);
  KJSONDeserializer reader;
  reader.setOptions(kKJSONDeserializationOptionsAllowFragments);
  base::Error error;
  EXPECT_FALSE(reader.deserialize("1e+x", &error));
  EXPECT_EQ(error.code(), -17);
  EXPECT_EQ(reader.scanLocation(), 3u);
}

TEST(KJSONDeserializer, ErrorsCarryThePositionDetails) {
  // An unterminated top-level string holding one raw line feed ends at the data's end.
  Outcome out = read("\"ab\ncd", kKJSONDeserializationOptionsAllowFragments);
  EXPECT_EQ(out.error.code(), -304);
  EXPECT_EQ(out.error.localizedDescription(),
            "Could not scan string constant. No terminating double quote character.");
  EXPECT_EQ(info(out.error, "line"), 1);
  EXPECT_EQ(info(out.error, "location"), 6);
  EXPECT_EQ(info(out.error, "character"), 4);
  EXPECT_EQ(*out.error.userInfo()->get("snippet").asString(), "\"ab\ncd!HERE>!");

  out = read("{\"key\":1} trailing");
  EXPECT_EQ(out.error.code(), -17);
  EXPECT_EQ(out.error.localizedDescription(), "Did not consume all data.");
  EXPECT_EQ(info(out.error, "line"), 0);
  EXPECT_EQ(info(out.error, "location"), 10);
  EXPECT_EQ(info(out.error, "character"), 10);
  EXPECT_EQ(*out.error.userInfo()->get("snippet").asString(), "{\"key\":1} !HERE>!trailing");
  EXPECT_EQ(out.location, 10u);

  // The container readers put the position back to their entry.
  KJSONDeserializer reader;
  base::Error error;
  EXPECT_FALSE(reader.deserializeAsDictionary(
      std::make_shared<const base::Bytes>(base::Bytes{'{', '"', 'a', '"', '}'}), &error));
  EXPECT_EQ(error.code(), -103);
  EXPECT_EQ(reader.scanLocation(), 0u);
  EXPECT_EQ(error.localizedDescription(),
            "Could not scan dictionary. Key was not terminated with a ':' character.");

  // No data, and the same data twice.
  EXPECT_FALSE(dictionaryWithJSONString(std::nullopt, &error));
  EXPECT_EQ(error.code(), -11);
  EXPECT_EQ(error.localizedDescription(), "Have no data to scan.");
  auto data = std::make_shared<const base::Bytes>(base::Bytes{'[', ']'});
  EXPECT_TRUE(reader.deserialize(data, &error));
  EXPECT_FALSE(reader.deserialize(data, &error));
  EXPECT_EQ(error.code(), -11);
}

TEST(KJSONDeserializer, ConvertsUtf16AndUtf32AndRefusesAUtf8Mark) {
  // {"a":"é"} in UTF-16 little-endian.
  const uint8_t le[] = {'{', 0, '"', 0, 'a', 0, '"', 0, ':', 0, '"', 0, 0xE9, 0, '"', 0, '}', 0};
  auto value = dictionaryWithJSONData(
      std::make_shared<const base::Bytes>(std::begin(le), std::end(le)), nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->asDictionary()->get("a").asString(), "\xC3\xA9");
  // [1] in UTF-32 big-endian.
  const uint8_t be32[] = {0, 0, 0, '[', 0, 0, 0, '1', 0, 0, 0, ']'};
  value = dictionaryWithJSONData(
      std::make_shared<const base::Bytes>(std::begin(be32), std::end(be32)), nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->asArray()->at(0).intValue(), 1);
  base::Error error;
  // UTF-16 with a lone surrogate cannot be converted: -12, without a description.
  const uint8_t broken[] = {'{', 0, '"', 0, 0, 0xD8, '"', 0, '}', 0};
  EXPECT_FALSE(dictionaryWithJSONData(
      std::make_shared<const base::Bytes>(std::begin(broken), std::end(broken)), &error));
  EXPECT_EQ(error.code(), -12);
  EXPECT_FALSE(error.userInfo()->contains(base::kLocalizedDescriptionKey));
  EXPECT_FALSE(dictionaryWithJSONString(std::string("\xEF\xBB\xBF{}"), &error));
  EXPECT_EQ(error.code(), -17);
}

TEST(KJSONDeserializer, DeepNestingFailsWithoutExhaustingTheStack) {
  std::string deep(100000, '[');
  base::Error error;
  EXPECT_FALSE(dictionaryWithJSONString(deep + std::string(100000, ']'), &error));
  EXPECT_EQ(error.code(), -17);
  std::string ok(500, '[');
  EXPECT_TRUE(dictionaryWithJSONString(ok + std::string(500, ']'), &error));
}

TEST(KJSONSerializer, WritesCompactJsonWithFewEscapes) {
  auto dict = base::Dictionary::make();
  dict->set("url", base::Value("a/b"));
  dict->set("tab", base::Value("x\ty"));
  dict->set("ctl", base::Value(std::string("\x01\"\\", 3)));
  dict->set("nul", base::Value(std::string("a\0b", 3)));
  dict->set("yes", base::Value(true));
  dict->set("n", base::Value(5));
  dict->set("list", base::Value(base::Array::make({base::Value("a"), base::Value("b")})));
  dict->set("data", base::Value(base::Bytes{'h', 'i'}));
  KJSONSerializer writer;
  EXPECT_EQ(*writer.serializeDictionary(*dict, nullptr),
            "{\"url\":\"a/b\",\"tab\":\"x\\ty\",\"ctl\":\"\x01\\\"\\\\\",\"nul\":\"a\\u0000b\","
            "\"yes\":true,\"n\":5,\"list\":[\"a\",\"b\"],\"data\":\"hi\"}");
  writer.setOptions(kKJSONSerializationOptionsEscapeSlash);
  EXPECT_EQ(*writer.serializeString("a/b", nullptr), "\"a\\/b\"");

  base::Error error;
  auto bad = base::Dictionary::make({{"when", base::Value(base::Date{0})}});
  EXPECT_FALSE(KJSONSerializer().serializeDictionary(*bad, &error));
  EXPECT_EQ(error.domain(), kKJSONSerializerErrorDomain);
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.localizedDescription(), "Cannot serialize data of type 'NSDate'");
  EXPECT_FALSE(KJSONSerializer().serializeObject(base::Value(bad), &error));
  EXPECT_EQ(error.code(), -2);
  EXPECT_FALSE(KJSONSerializer().serializeObject(base::Value(base::Bytes{0xFF}), &error));
  EXPECT_EQ(error.code(), -2);
}

}  // namespace
}  // namespace portico::analytics
