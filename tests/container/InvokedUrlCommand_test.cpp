#include "container/InvokedUrlCommand.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace portico::container
