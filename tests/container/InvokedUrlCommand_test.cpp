/*
 * Checks how the text a page queues becomes commands, first for one record through
 * commandFromObject and then for whole queues through decodeCommandQueue. Errors come at two
 * levels: a bad record becomes an entry that has a skip reason in place of a command, while a text
 * that is no queue gives no entries and fills in `problem`. Numbered queues also carry call
 * numbers, which let calls already taken be left out when the same text arrives again.
 */
#include "container/InvokedUrlCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/json/JSON.h"

namespace portico::container {
namespace {

using base::Value;

TEST(InvokedUrlCommandTest, ReadsTheFourFields) {
  Value record = base::makeDictionary({{"className", Value("com.portico.file")},
                                       {"methodName", Value("readAsText")},
                                       {"arguments", base::makeArray({Value("cb1"), Value(2)})},
                                       {"options", base::makeDictionary({{"a", Value(1)}})}});
  std::optional<InvokedUrlCommand> command = InvokedUrlCommand::commandFromObject(record);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->className(), "com.portico.file");
  EXPECT_EQ(command->methodName(), "readAsText");
  EXPECT_EQ(command->arguments()->count(), 2u);
  EXPECT_EQ(command->options()->get("a"), Value(1));
}

// An empty object is a valid record. Absent names stay unset, while arguments and options are
// non-null, mutable containers, so a caller can use them without a null check.
TEST(InvokedUrlCommandTest, MissingFieldsAreEmpty) {
  std::optional<InvokedUrlCommand> command =
      InvokedUrlCommand::commandFromObject(base::makeDictionary({}));
  ASSERT_TRUE(command.has_value());
  EXPECT_FALSE(command->className().has_value());
  EXPECT_FALSE(command->methodName().has_value());
  ASSERT_NE(command->arguments(), nullptr);
  EXPECT_TRUE(command->arguments()->isMutable());
  ASSERT_NE(command->options(), nullptr);
  EXPECT_TRUE(command->options()->isMutable());
}

// A field may be absent but not of the wrong type. Each record has a single wrong field, so the
// reason must name exactly that one.
TEST(InvokedUrlCommandTest, WrongTypesAreRefusedWithAReason) {
  struct Case {
    Value record;
    const char* problem;
  } cases[] = {
      {Value("text"), "the record is not an object"},
      {base::makeDictionary({{"className", Value(5)}}), "\"className\" is not a text"},
      {base::makeDictionary({{"methodName", base::makeArray({})}}), "\"methodName\" is not a text"},
      {base::makeDictionary({{"arguments", Value("x")}}), "\"arguments\" is not an array"},
      {base::makeDictionary({{"options", base::makeArray({})}}), "\"options\" is not an object"},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_FALSE(InvokedUrlCommand::commandFromObject(c.record, &problem).has_value());
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(InvokedUrlCommandTest, QueueGivesOneEntryPerRecordInOrder) {
  // Five elements: a good record, a bare number, broken JSON, a record with wrong options, and one
  // with only a class name. The 7 is not the first element, so it is no call number but an entry
  // to skip.
  const std::string queue =
      R"(["{\"className\":\"Device\",\"methodName\":\"get\",\"arguments\":[\"cb1\"]}",)"
      R"( 7, "{not json", "{\"options\":[]}", "{\"className\":\"Echo\"}"])";
  std::vector<QueuedCommand> entries = decodeCommandQueue(queue);
  ASSERT_EQ(entries.size(), 5u);
  ASSERT_TRUE(entries[0].command.has_value());
  EXPECT_EQ(entries[0].command->className(), "Device");
  EXPECT_EQ(entries[0].command->methodName(), "get");
  EXPECT_EQ(entries[0].command->arguments()->at(0), Value("cb1"));
  // Arguments decoded from the text are mutable, just like the ones made up for a record without
  // any.
  EXPECT_TRUE(entries[0].command->arguments()->isMutable());
  EXPECT_FALSE(entries[1].command.has_value());
  EXPECT_EQ(entries[1].skipReason, "Skipping a queued command that is not a JSON text.");
  EXPECT_FALSE(entries[2].command.has_value());
  // Only the prefix is compared, since the rest of the sentence is worded by the JSON codec.
  EXPECT_TRUE(entries[2].skipReason.starts_with("Skipping a queued command that does not decode: "))
      << entries[2].skipReason;
  EXPECT_FALSE(entries[3].command.has_value());
  // The middle of this sentence is the reason commandFromObject gives for the same record.
  EXPECT_EQ(entries[3].skipReason,
            "Skipping a malformed queued command: \"options\" is not an object.");
  ASSERT_TRUE(entries[4].command.has_value());
  EXPECT_EQ(entries[4].command->className(), "Echo");

  // The page gave nothing: no entry and nothing to say.
  std::string problem;
  EXPECT_TRUE(decodeCommandQueue("", &problem).empty());
  EXPECT_EQ(problem, "");
  // The first four are not arrays. The last three begin like the line form but have a bad number:
  // 0 is below 1, "3x" has a trailing letter, and 9007199254740992 is 2^53, one above the largest
  // number accepted. Here a bad number spoils the whole text, whereas in an array it costs one
  // entry.
  for (std::string_view notAQueue :
       {"null", "{}", "\"[]\"", "[1,", "0\n{}", "3x\n{}", "9007199254740992\n{}"}) {
    problem.clear();
    EXPECT_TRUE(decodeCommandQueue(notAQueue, &problem).empty()) << notAQueue;
    EXPECT_FALSE(problem.empty()) << notAQueue;
  }
}

// The numbered forms: the number of the first call, then the calls, numbered on; the calls taken
// before are left out. The bridge script writes a call a line; in a JSON array (older bridge
// scripts), a first element that is no whole number from 1 on is an entry like any other.
TEST(InvokedUrlCommandTest, ANumberedQueueNumbersItsCallsAndLeavesOutThoseTakenBefore) {
  const std::string a = R"("{\"methodName\":\"a\"}")";
  const std::string b = R"("{\"methodName\":\"b\"}")";
  const std::string lineA = R"({"methodName":"a"})";
  const std::string lineB = R"({"methodName":"b"})";
  struct Case {
    std::string queue;
    // The highest call number already taken; numbered calls up to and including it are dropped.
    uint64_t takenThrough;
    std::vector<std::string> entries;  // "<method> <number>", or "skip"
  };
  // In "[3,a,b]" a is call 3 and b is call 4, so taken through 3 leaves b alone and taken through
  // 4 leaves nothing. Calls without numbers cannot be matched against the count, so both stay even
  // with 5. The largest number allowed is 9007199254740991, or 2^53 - 1, the last one a double
  // counts up to without gaps.
  const Case cases[] = {
      {"[3," + a + "," + b + "]", 0, {"a 3", "b 4"}},
      {"[3," + a + "," + b + "]", 2, {"a 3", "b 4"}},
      {"[3," + a + "," + b + "]", 3, {"b 4"}},
      {"[3," + a + "," + b + "]", 4, {}},
      {"[3," + a + "," + b + "]", 99, {}},
      {"[9007199254740991," + a + "]", 0, {"a 9007199254740991"}},
      {"[3]", 0, {}},
      {"[" + a + "," + b + "]", 5, {"a -", "b -"}},
      {"[0," + a + "]", 0, {"skip", "a -"}},
      {"[-1," + a + "]", 0, {"skip", "a -"}},
      {"[1.5," + a + "]", 0, {"skip", "a -"}},
      {"[9007199254740992," + a + "]", 0, {"skip", "a -"}},
      {"3\n" + lineA + "\n" + lineB, 0, {"a 3", "b 4"}},
      {"3\n" + lineA + "\n" + lineB, 3, {"b 4"}},
      {"3\n" + lineA + "\n" + lineB, 99, {}},
      {"9007199254740991\n" + lineA, 0, {"a 9007199254740991"}},
      {"3", 0, {}},
      // A line that is no record is a call that does not decode, and keeps its number.
      {"3\n" + lineA + "\n\n" + lineB, 3, {"skip", "b 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue + " taken through " + std::to_string(c.takenThrough));
    std::string problem;
    std::vector<QueuedCommand> entries =
        decodeCommandQueue(c.queue, &problem, std::nullopt, c.takenThrough);
    // Leaving out every call, or finding a number with no calls after it, is an ordinary result
    // and not a problem.
    EXPECT_EQ(problem, "");
    std::vector<std::string> seen;
    for (const QueuedCommand& entry : entries) {
      // A skipped entry is noted without its number. That it used one up shows in the call after
      // it: in the last case the empty line is 4, so b is 5.
      if (!entry.command) {
        seen.emplace_back("skip");
        continue;
      }
      seen.push_back(entry.command->methodName().value_or("?") + " " +
                     (entry.number ? std::to_string(*entry.number) : std::string("-")));
    }
    EXPECT_EQ(seen, c.entries);
  }
}

// Text the codec would refuse strictly reaches the plug-in; what still does not decode says why,
// with the callback id when it can be read.
TEST(InvokedUrlCommandTest, RecordsThatDoNotDecodeSayWhy) {
  // Left open on purpose: each case appends its second argument and then closes the array and the
  // object.
  const std::string call = R"({"className":"Device","methodName":"get","arguments":["cb",)";
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string record;
    std::optional<std::string> argument;  // decoded: the argument after the id
  };
  // A NUL, raw or escaped, and a lone surrogate each become U+FFFD, the replacement character,
  // while U+FFFE passes unchanged. The number is one more than 64 unsigned bits can hold, and the
  // last record nests 600 arrays; those two are refused.
  const Case cases[] = {
      {call + "\"a" + std::string(1, '\0') + "b\"]}", "a" + fffd + "b"},  // a raw NUL
      {call + R"("\ud800"]})", fffd},                                     // a lone surrogate
      {call + R"("\u0000"]})", fffd},
      {call + "\"\xef\xbf\xbe\"]}", "\xef\xbf\xbe"},                                // U+FFFE
      {call + "18446744073709551616]}", std::nullopt},                              // 2^64
      {call + std::string(600, '[') + std::string(600, ']') + "]}", std::nullopt},  // too deep
  };
  for (const Case& c : cases) {
    // Encoding the record as a JSON string escapes its odd bytes, so the queue itself is well
    // formed and the trouble appears only when the record inside is decoded.
    base::Result<std::string> queue = json::JSONString(base::makeArray({Value(c.record)}));
    ASSERT_TRUE(queue.ok());
    std::string problem;
    std::vector<QueuedCommand> entries = decodeCommandQueue(*queue, &problem);
    // A record that does not decode is not a fault of the queue.
    EXPECT_EQ(problem, "");
    ASSERT_EQ(entries.size(), 1u);
    if (c.argument) {
      ASSERT_TRUE(entries[0].command.has_value()) << entries[0].skipReason;
      // Position 1, because the callback id takes position 0.
      EXPECT_EQ(entries[0].command->arguments()->at(1), Value(*c.argument));
      continue;
    }
    EXPECT_FALSE(entries[0].command.has_value()) << c.record.substr(0, 80);
    // The codec's own words follow the prefix.
    EXPECT_GT(entries[0].skipReason.size(),
              std::string_view("Skipping a queued command that does not decode: ").size())
        << entries[0].skipReason;
    // The id is recovered although the record as a whole was refused, so the skipped call can
    // still be tied to its callback.
    EXPECT_EQ(entries[0].skippedCallbackId, "cb");
  }
}

}  // namespace
}  // namespace portico::container
