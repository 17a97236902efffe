/*
 * Checks a JSON reader and writer by running text through the reader, writing the value back and
 * comparing the result byte for byte, so most successful reads also depend on the writer. Failures
 * are pinned by error code, and in places by the position details in the error's user info. Larger
 * cases cover nesting depth, repeated texts, key lifetime and the behaviour of the dictionaries a
 * read returns. A reader keeps state between calls, such as its scan position and the data it has
 * taken, so some tests reuse one on purpose while the table tests start afresh for each text. The
 * last tests feed the writer directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/KJSONDeserializer.h"
#include "analytics/KJSONSerializer.h"
#include "base/Exception.h"

namespace portico::analytics {
namespace {

// Copies out what a test needs from one read, because the reader itself is local to read() and
// gone once that returns.
struct Outcome {
  std::optional<base::Value> value;
  base::Error error;
  size_t location = 0;
};

// The default options leave fragments off, so a top-level string or number is refused unless the
// caller passes kKJSONDeserializationOptionsAllowFragments. Each call builds a new reader, so no
// scan position carries over from one case to the next.
Outcome read(std::string_view text,
             uint64_t options = kKJSONDeserializationOptionsMutableContainers) {
  KJSONDeserializer reader;
  reader.setOptions(options);
  Outcome out;
  out.value = reader.deserialize(text, &out.error);
  // Has to follow deserialize(), since it reports where that read stopped.
  out.location = reader.scanLocation();
  return out;
}

// Dereferences the user info without checking it, so use it only on an error that a failed read
// has filled in.
int64_t info(const base::Error& error, std::string_view key) {
  return error.userInfo()->get(key).intValue();
}

// A case with code 0 must read and write back as json, which also pins what the round trip
// normalises: [1,2,] loses its trailing comma, and of two equal keys the later value wins. Other
// cases must yield no value, the reader's error domain and the exact code.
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
      // Stops the test on a failed read, because the value is dereferenced just below; the
      // streamed code says why the read failed.
      ASSERT_TRUE(out.value.has_value()) << out.error.code();
      auto written = KJSONSerializer().serializeObject(*out.value, nullptr);
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, c.json);
    } else {
      EXPECT_FALSE(out.value.has_value());
      // The domain is compared as well as the code because the writer numbers its own errors with
      // small negative values too.
      EXPECT_EQ(out.error.domain(), kKJSONDeserializerErrorDomain);
      EXPECT_EQ(out.error.code(), c.code);
    }
  }
}

// The kind depends on how a run is spelled as well as on its value: 1.00 and 1e0 reduce to an
// unsigned 1, while 2.5e2 stays a double even though it is written back as 250.
TEST(KJSONDeserializer, NumbersFollowTheNumberRule) {
  struct Case {
    std::string run;
    std::optional<KJSONNumberKind> kind;  // empty: -401
    std::string json;
  };
  // The unsigned range ends at 18446744073709551615, which is 2^64 - 1; one more becomes a decimal
  // and keeps all its digits. An exponent without digits is dropped, so 1e and 1e+ both read as 1.
  // 1e400 lies beyond a double's range of about 1.8e308 and gives no number.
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
    // After this check both sides are present or both are empty, so skipping an empty number also
    // keeps *c.kind from being read when there is no kind.
    ASSERT_EQ(number.has_value(), c.kind.has_value());
    if (!number) continue;
    EXPECT_EQ(number->kind, *c.kind);
    EXPECT_EQ(*KJSONSerializer().serializeObject(number->value, nullptr), c.json);
  }
  // In 1e+x the run ends before the x, which the caller meets next.
  Outcome out = read("[1e+x]");
  EXPECT_EQ(out.error.code(), -17);
  // Allows fragments so that the number stands at the top level, where no enclosing array adds to
  // the position.
  KJSONDeserializer reader;
  reader.setOptions(kKJSONDeserializationOptionsAllowFragments);
  base::Error error;
  EXPECT_FALSE(reader.deserialize("1e+x", &error));
  EXPECT_EQ(error.code(), -17);
  // Characters 0 to 2 are the run 1e+, which reads as 1 by itself, so the position rests on the x
  // at index 3 and the failure is about that character.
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
  // The marker !HERE>! is inserted at the reported location; here that is 6, the length of the
  // text, so it comes last.
  EXPECT_EQ(*out.error.userInfo()->get("snippet").asString(), "\"ab\ncd!HERE>!");

  out = read("{\"key\":1} trailing");
  EXPECT_EQ(out.error.code(), -17);
  EXPECT_EQ(out.error.localizedDescription(), "Did not consume all data.");
  EXPECT_EQ(info(out.error, "line"), 0);
  // The object takes up indexes 0 to 8 and the space is index 9. The reader skips that space
  // before it complains, so the location is 10, the t of trailing.
  EXPECT_EQ(info(out.error, "location"), 10);
  EXPECT_EQ(info(out.error, "character"), 10);
  EXPECT_EQ(*out.error.userInfo()->get("snippet").asString(), "{\"key\":1} !HERE>!trailing");
  EXPECT_EQ(out.location, 10u);

  // The container readers put the position back to their entry.
  KJSONDeserializer reader;
  base::Error error;
  // Calling the dictionary reader directly shows its own code, -103. The general deserialize()
  // reports a missing colon as -17, as the case {"a" 1} in the first table shows.
  EXPECT_FALSE(reader.deserializeAsDictionary(
      std::make_shared<const base::Bytes>(base::Bytes{'{', '"', 'a', '"', '}'}), &error));
  EXPECT_EQ(error.code(), -103);
  // The failure was met further on in the five bytes, yet the position is back at 0, where this
  // reader was entered. A caller therefore can't use scanLocation() here to find the fault.
  EXPECT_EQ(reader.scanLocation(), 0u);
  EXPECT_EQ(error.localizedDescription(),
            "Could not scan dictionary. Key was not terminated with a ':' character.");

  // No data, and the same data twice.
  EXPECT_FALSE(dictionaryWithJSONString(std::nullopt, &error));
  EXPECT_EQ(error.code(), -11);
  EXPECT_EQ(error.localizedDescription(), "Have no data to scan.");
  auto data = std::make_shared<const base::Bytes>(base::Bytes{'[', ']'});
  // A reader takes a given data object once. Passing the same shared pointer again counts as
  // having nothing new to scan, even though the first read succeeded.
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
  // Despite its name the function returns whatever the top-level value is, here an array.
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
  // EF BB BF is the UTF-8 byte-order mark. It is not skipped, so the reader meets it as an
  // unexpected character before the brace.
  EXPECT_FALSE(dictionaryWithJSONString(std::string("\xEF\xBB\xBF{}"), &error));
  EXPECT_EQ(error.code(), -17);
}

TEST(KJSONDeserializer, DeepNestingFailsWithoutExhaustingTheStack) {
  // The closing brackets match the opening ones, so the text is well formed and only its depth can
  // make it fail. A reader that recursed once per level without a limit could run out of stack
  // here.
  std::string deep(100000, '[');
  base::Error error;
  EXPECT_FALSE(dictionaryWithJSONString(deep + std::string(100000, ']'), &error));
  EXPECT_EQ(error.code(), -17);
  // Ordinary deep documents must still read: any change to the nesting limit has to leave 500
  // levels working.
  std::string ok(500, '[');
  EXPECT_TRUE(dictionaryWithJSONString(ok + std::string(500, ']'), &error));
}

TEST(KJSONDeserializer, StringsAcrossRunsEscapesAndSharedTexts) {
  // Long runs, escapes and bad bytes on either side of a 16-byte boundary, and texts of equal
  // length and equal ends that differ only in the middle (as shared texts and keys they must not
  // be taken for one another).
  const std::string a16(16, 'a');
  // Both texts are 41 bytes long and differ only at index 30. A cache that compared just the
  // length and the first and last ten bytes would return one for the other.
  const std::string mid1 = "0123456789" + std::string(20, 'x') + "1" + "0123456789";
  const std::string mid2 = "0123456789" + std::string(20, 'x') + "2" + "0123456789";
  struct Case {
    std::string text;
    int64_t code;      // 0: read
    std::string json;  // what was read, written back
  };
  // Sixteen a's put the next byte exactly at the start of a second 16-byte block of the string.
  // Fifteen a's followed by an escaped quote put the backslash at index 15 and the quote at 16, so
  // the escape straddles the boundary. The byte C3 opens a two-byte sequence, and the closing
  // quote after it can't complete one.
  const Case cases[] = {
      {"[\"" + a16 + "\"]", 0, "[\"" + a16 + "\"]"},
      {"[\"" + a16 + "\\n" + a16 + "\"]", 0, "[\"" + a16 + "\\n" + a16 + "\"]"},
      {"[\"" + std::string(15, 'a') + "\\\"b\"]", 0, "[\"" + std::string(15, 'a') + "\\\"b\"]"},
      {"[\"" + a16 + "\xC3\xA9" + a16 + "\"]", 0, "[\"" + a16 + "\xC3\xA9" + a16 + "\"]"},
      {"[\"" + a16 + "\xC3\"]", -17, ""},
      {"[\"" + a16 + "\\u0041\xC3\"]", -17, ""},
      {"\"" + a16 + "\xFF" + a16 + "\"", -306, ""},
      {"[\"" + mid1 + "\",\"" + mid2 + "\",\"" + mid1 + "\"]", 0,
       "[\"" + mid1 + "\",\"" + mid2 + "\",\"" + mid1 + "\"]"},
      {"{\"" + mid1 + "\":1,\"" + mid2 + "\":2}", 0, "{\"" + mid1 + "\":1,\"" + mid2 + "\":2}"},
      {"[\"" + a16 + a16, -17, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Twice: the second read meets the texts and keys the first one left in the caches.
    for (int pass = 0; pass < 2; ++pass) {
      // read() makes a new reader on both passes, so whatever the second pass finds in a cache has
      // outlived the reader that put it there.
      Outcome out = read(c.text);
      if (c.code == 0) {
        ASSERT_TRUE(out.value.has_value()) << out.error.code();
        EXPECT_EQ(*KJSONSerializer().serializeObject(*out.value, nullptr), c.json);
      } else {
        EXPECT_FALSE(out.value.has_value());
        EXPECT_EQ(out.error.code(), c.code);
      }
    }
  }
}

// The repeated k1 must replace the value in place without adding an entry, and lookups must stay
// right after sets, removals and a clear, for small and large objects alike.
TEST(KJSONDeserializer, ReadDictionariesBehaveAsOrderedMutableDictionaries) {
  // Small objects and ones large enough to be looked up through an index, with a repeated key.
  for (int size : {3, 40}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    for (int i = 0; i < size; ++i)
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Follows the comma the loop leaves behind, so size 3 gives
    // {"k0":0,"k1":1,"k2":2,"k1":"again"}, which has four members but three keys.
    text += "\"k1\":\"again\"}";
    auto value = dictionaryWithJSONString(text, nullptr);
    ASSERT_TRUE(value);
    base::DictionaryRef dict = value->asDictionary();
    ASSERT_EQ(dict->count(), static_cast<size_t>(size));
    EXPECT_TRUE(dict->isMutable());
    EXPECT_EQ(*dict->get("k1").asString(), "again");
    EXPECT_EQ(dict->keys()[1], "k1");  // replaced where it stood
    EXPECT_EQ(dict->get("k" + std::to_string(size - 1)).intValue(), size - 1);
    EXPECT_EQ(dict->find("k" + std::to_string(size)), nullptr);

    dict->set("new", base::Value("n"));
    dict->set("k0", base::Value(true));
    dict->remove("k2");
    // Removing a key that isn't there does nothing and raises no error.
    dict->remove("absent");
    std::vector<std::string> keys = dict->keys();
    // Adding new and removing k2 cancel out, while setting k0 replaces a value, so the count is
    // still size. With 3 keys the order becomes k0, k1, new; with 40 it is k0, k1, k3 and so on,
    // with new at the end.
    ASSERT_EQ(keys.size(), static_cast<size_t>(size));
    EXPECT_EQ(keys.front(), "k0");
    EXPECT_EQ(keys[2], size > 3 ? "k3" : "new");
    EXPECT_EQ(keys.back(), "new");
    EXPECT_EQ(dict->get("k0").boolValue(), true);
    EXPECT_FALSE(dict->contains("k2"));
    // Starts at 3 because k1 now holds text and k2 is gone. The entries behind k2 have moved up
    // one place, so an index still holding the old positions would return a neighbour's value
    // here.
    for (int i = 3; i < size; ++i) EXPECT_EQ(dict->get("k" + std::to_string(i)).intValue(), i);
    EXPECT_EQ(*dict->get("new").asString(), "n");
    // A deep copy is an ordinary dictionary equal to it.
    EXPECT_EQ(dict->copy(base::Mutability::Immutable)->keys(), keys);
    // A cleared dictionary must stay usable and keep none of its former keys when a new one is
    // set.
    dict->removeAll();
    EXPECT_TRUE(dict->empty());
    dict->set("after", base::Value(1));
    EXPECT_EQ(dict->keys(), std::vector<std::string>{"after"});
  }

  // Without the mutable-containers option every container is immutable, at every depth.
  Outcome out = read("{\"a\":[{\"b\":1}]}", 0);
  ASSERT_TRUE(out.value);
  base::DictionaryRef top = out.value->asDictionary();
  EXPECT_FALSE(top->isMutable());
  EXPECT_FALSE(top->get("a").asArray()->isMutable());
  EXPECT_FALSE(top->get("a").asArray()->at(0).asDictionary()->isMutable());
  // Changing an immutable dictionary throws instead of being ignored quietly.
  EXPECT_THROW(top->set("x", base::Value(1)), base::Exception);
  EXPECT_THROW(top->remove("a"), base::Exception);
  EXPECT_THROW(top->removeAll(), base::Exception);
}

TEST(KJSONDeserializer, DictionariesKeepTheirKeysAfterTheReaderMovesOn) {
  // Enough distinct keys that the thread's reader starts new key tables; every dictionary read
  // before keeps its keys, and null data after a read is "no data", not a fault.
  std::vector<base::Value> kept;
  // Sixty documents with 100 different keys each make 6000 distinct keys.
  for (int document = 0; document < 60; ++document) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) {
      text += "\"key_" + std::to_string(document) + "_" + std::to_string(i) +
              "\":" + std::to_string(i) + (i < 99 ? "," : "}");
    }
    auto value = dictionaryWithJSONString(text, nullptr);
    ASSERT_TRUE(value);
    kept.push_back(*value);
  }
  // Runs only once all the reads are done, so the first dictionary is checked after 59 later
  // documents have passed through.
  for (int document = 0; document < 60; ++document) {
    base::DictionaryRef dict = kept[document].asDictionary();
    ASSERT_EQ(dict->count(), 100u);
    EXPECT_EQ(dict->keys()[99], "key_" + std::to_string(document) + "_99");
    EXPECT_EQ(dict->get("key_" + std::to_string(document) + "_42").intValue(), 42);
  }

  KJSONDeserializer reader;
  base::Error error;
  EXPECT_TRUE(
      reader.deserialize(std::make_shared<const base::Bytes>(base::Bytes{'[', ']'}), &error));
  // An empty pointer after a successful read must not fall back on the data or the result of that
  // earlier read.
  EXPECT_FALSE(reader.deserialize(std::shared_ptr<const base::Bytes>(), &error));
  EXPECT_EQ(error.code(), -11);
  EXPECT_TRUE(reader.deserialize("{}", &error));
  EXPECT_FALSE(reader.deserialize(std::shared_ptr<const base::Bytes>(), &error));
  EXPECT_EQ(error.code(), -11);
  // The one-call functions take the same data twice.
  auto data = std::make_shared<const base::Bytes>(base::Bytes{'[', '1', ']'});
  // Unlike a single reader, which refuses data it has already read, these functions accept it
  // again.
  EXPECT_TRUE(dictionaryWithJSONData(data, nullptr));
  EXPECT_TRUE(dictionaryWithJSONData(data, nullptr));
}

TEST(KJSONSerializer, WritesCompactJsonWithFewEscapes) {
  auto dict = base::Dictionary::make();
  dict->set("url", base::Value("a/b"));
  dict->set("tab", base::Value("x\ty"));
  // Of these three bytes only the quote and the backslash are escaped; the control byte 0x01 goes
  // out as it is.
  dict->set("ctl", base::Value(std::string("\x01\"\\", 3)));
  dict->set("nul", base::Value(std::string("a\0b", 3)));
  dict->set("yes", base::Value(true));
  dict->set("n", base::Value(5));
  dict->set("list", base::Value(base::Array::make({base::Value("a"), base::Value("b")})));
  // Bytes that form valid UTF-8 are written as a string; the lone 0xFF at the end of this test is
  // refused.
  dict->set("data", base::Value(base::Bytes{'h', 'i'}));
  KJSONSerializer writer;
  EXPECT_EQ(*writer.serializeDictionary(*dict, nullptr),
            "{\"url\":\"a/b\",\"tab\":\"x\\ty\",\"ctl\":\"\x01\\\"\\\\\",\"nul\":\"a\\u0000b\","
            "\"yes\":true,\"n\":5,\"list\":[\"a\",\"b\"],\"data\":\"hi\"}");
  // Slashes are left alone unless this option is set, as the url entry above shows.
  writer.setOptions(kKJSONSerializationOptionsEscapeSlash);
  EXPECT_EQ(*writer.serializeString("a/b", nullptr), "\"a\\/b\"");

  base::Error error;
  auto bad = base::Dictionary::make({{"when", base::Value(base::Date{0})}});
  EXPECT_FALSE(KJSONSerializer().serializeDictionary(*bad, &error));
  EXPECT_EQ(error.domain(), kKJSONSerializerErrorDomain);
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.localizedDescription(), "Cannot serialize data of type 'NSDate'");
  // The same dictionary fails with -1 when passed to serializeDictionary() but with -2 through
  // serializeObject(), so callers can't treat the two codes as one.
  EXPECT_FALSE(KJSONSerializer().serializeObject(base::Value(bad), &error));
  EXPECT_EQ(error.code(), -2);
  EXPECT_FALSE(KJSONSerializer().serializeObject(base::Value(base::Bytes{0xFF}), &error));
  EXPECT_EQ(error.code(), -2);
}

TEST(KJSONSerializer, EscapeDenseAndLargeTextsAreWrittenWhole) {
  // Texts where every byte grows on the way out, past the writer's kept buffer, inside a container
  // and back through the reader.
  for (size_t size : {size_t{1}, size_t{17}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string text;
    std::string expected = "[\"";
    for (size_t i = 0; i < size; ++i) {
      // Five input bytes become 2 + 2 + 6 + 1 + 1 = 12 output bytes. The largest size therefore
      // writes 60000 * 12 = 720000 bytes plus the brackets and quotes, and size 17 stops partway
      // through the pattern.
      static const char kBytes[] = {'"', '\n', '\0', 'x', '/'};
      static const char* kWritten[] = {"\\\"", "\\n", "\\u0000", "x", "/"};
      text += kBytes[i % 5];
      expected += kWritten[i % 5];
    }
    expected += "\"]";
    auto written =
        KJSONSerializer().serializeArray(*base::Array::make({base::Value(text)}), nullptr);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, expected);
    auto back = dictionaryWithJSONString(*written, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->asArray()->at(0).asString(), text);
  }
}

}  // namespace
}  // namespace portico::analytics
