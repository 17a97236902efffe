/*
 * Checks the texts a PluginResult turns into on its way to the page. A status and a message, given
 * as a value or as ready JSON, become one JSON object with the keep-callback flag, and the success
 * and error forms wrap that object in a call to Portico.callbackSuccess or Portico.callbackError.
 * A cast name adds a step that passes the object through a page function first. Some tests compare
 * exact scripts, others check that two ways of producing the same text agree, and the last ones
 * check what a hostile or malformed callback id or cast does to the script.
 */
#include "container/PluginResult.h"

#include <gtest/gtest.h>

#include "tests/support/PlatformFixture.h"

namespace portico::container {
namespace {

// Logging and the services it reads need the test platform.
class PluginResultTest : public portico::testing::PlatformFixture {};

using base::Value;

TEST_F(PluginResultTest, StatusTexts) {
  // Indexed by the numeric status, so the order here is the order of the enum values: entry 5 is
  // the text for status 5.
  const char* texts[] = {
      "No result",     "OK",       "Class not found", "Illegal access", "Instantiation error",
      "Malformed url", "IO error", "Invalid action",  "JSON error",     "Error"};
  for (int code = 0; code <= 9; ++code) {
    auto status = static_cast<CommandStatus>(code);
    EXPECT_EQ(statusText(status), texts[code]);
    // A result made from a status alone carries its text.
    EXPECT_EQ(PluginResult::resultWithStatus(status).message(), Value(texts[code]));
  }
  // The first value past the table gives an empty text instead of failing.
  EXPECT_EQ(statusText(static_cast<CommandStatus>(10)), "");
}

TEST_F(PluginResultTest, GoldenCallbackScripts) {
  struct Case {
    const char* name;
    PluginResult result;
    // Chooses the callback form to ask for. The form does not follow from the status: the "error
    // object" case has status 1, the OK value, and still goes through callbackError.
    bool success;
    const char* expected;
  };
  // Built ahead of the table because the keep flag is set by a separate call after construction;
  // the results made inline keep the default of false.
  PluginResult kept = PluginResult::resultWithStatus(CommandStatus::OK, Value(42));
  kept.setKeepCallbackAsBool(true);
  Case cases[] = {
      {"text", PluginResult::resultWithStatus(CommandStatus::OK, Value("abc")), true,
       R"(Portico.callbackSuccess('X1',{"status":1,"message":"abc","keepCallback":false});)"},
      {"null message", PluginResult::resultWithStatus(CommandStatus::NoResult, Value()), true,
       R"(Portico.callbackSuccess('X1',{"status":0,"message":null,"keepCallback":false});)"},
      {"default result", PluginResult(), false,
       R"(Portico.callbackError('X1',{"status":0,"message":null,"keepCallback":false});)"},
      {"error object", PluginResult::resultWithStatusMessageToErrorObject(CommandStatus::OK, 3),
       false,
       R"(Portico.callbackError('X1',{"status":1,"message":{"code":3},"keepCallback":false});)"},
      {"keep callback", kept, true,
       R"(Portico.callbackSuccess('X1',{"status":1,"message":42,"keepCallback":true});)"},
      {"array", PluginResult::resultWithStatus(CommandStatus::OK, base::makeArray({"a", 1})), true,
       R"(Portico.callbackSuccess('X1',{"status":1,"message":["a",1],"keepCallback":false});)"},
      {"cast",
       PluginResult::resultWithStatus(CommandStatus::OK, base::makeDictionary({{"name", "p"}}),
                                      "window.localFileSystem._castFS"),
       true,
       "var temp = window.localFileSystem._castFS("
       R"({"status":1,"message":{"name":"p"},"keepCallback":false});)"
       "\nPortico.callbackSuccess('X1',temp);"},
      {"cast error",
       PluginResult::resultWithStatus(CommandStatus::Error, Value(5),
                                      "navigator.fileTransfer._castTransferError"),
       false,
       "var temp = navigator.fileTransfer._castTransferError("
       R"({"status":9,"message":5,"keepCallback":false});)"
       "\nPortico.callbackError('X1',temp);"},
  };
  for (const auto& c : cases) {
    std::string script =
        c.success ? c.result.toSuccessCallbackString("X1") : c.result.toErrorCallbackString("X1");
    EXPECT_EQ(script, c.expected) << c.name;
  }
}

// A text message is written straight into the script; the script says what the result's JSON
// says, whatever the text holds.
TEST_F(PluginResultTest, TextMessagesReadAsTheResultJSON) {
  // The explicit length keeps the text from ending at its embedded NUL. The literal has 24
  // characters before its terminator, so a length of 25 takes that in too and the text also ends
  // in a NUL.
  const std::string texts[] = {"",
                               R"([{"a":"b\"c"}])",
                               "quote ' apostrophe </script> \\ slash /",
                               std::string("nul \0 tab \t line \n \x1f end", 25),
                               "Zoë 中文 😀 \xe2\x80\xa8",
                               "bad \xff bytes"};
  for (const std::string& text : texts) {
    for (CommandStatus status : {CommandStatus::OK, CommandStatus::Error}) {
      PluginResult result = PluginResult::resultWithStatus(status, Value(text));
      // Ties the flag to the status so that both flag values are covered without another loop.
      result.setKeepCallbackAsBool(status == CommandStatus::Error);
      // The expected script is put together from toJSONString, so the two ways of writing the
      // message are held to each other, even for bytes that are not valid UTF-8. The success form
      // is used for both statuses, as the status only shows inside the object.
      EXPECT_EQ(result.toSuccessCallbackString("X1"),
                "Portico.callbackSuccess('X1'," + result.toJSONString() + ");")
          << text;
    }
  }
}

// A message given as its JSON text goes into every form as it stands, and reads as the message
// the same text encodes.
TEST_F(PluginResultTest, AMessageGivenAsJSONTextIsWrittenAsItStands) {
  // Each pair holds a JSON text and the value it decodes to. In the first, the message is itself a
  // text containing JSON, so its quotes are escaped once more and its backslash is doubled.
  const std::pair<std::string, Value> messages[] = {
      {R"("[{\"a\":\"b\\\"c\"}]")", Value(R"([{"a":"b\"c"}])")},
      {R"([1,"x",null])", base::makeArray({Value(1), Value("x"), Value()})},
      {"null", Value()}};
  for (const auto& [text, value] : messages) {
    PluginResult given = PluginResult::resultWithStatusAndMessageJSON(CommandStatus::OK, text);
    given.setKeepCallbackAsBool(true);
    EXPECT_EQ(given.toJSONString(),
              R"({"status":1,"message":)" + text + R"(,"keepCallback":true})");
    PluginResult encoded = PluginResult::resultWithStatus(CommandStatus::OK, value);
    encoded.setKeepCallbackAsBool(true);
    // Both results need the same flag for this to hold, as it is part of the object. The error
    // form is compared here because the check above already covers the plain JSON.
    EXPECT_EQ(given.toErrorCallbackString("X1"), encoded.toErrorCallbackString("X1"));
  }
}

// A date has no JSON form. One such element turns the whole message into null, not into an array
// holding null, while the status stays 1.
TEST_F(PluginResultTest, UnencodableMessageIsWrittenAsNull) {
  PluginResult result =
      PluginResult::resultWithStatus(CommandStatus::OK, base::makeArray({Value(base::Date{1})}));
  EXPECT_EQ(result.toJSONString(), R"({"status":1,"message":null,"keepCallback":false})");
}

// Callback texts are sent to the page unchecked only when their parts cannot break the script:
// the id is escaped, so only an id that is not UTF-8 (or a cast that is not a name) can.
TEST_F(PluginResultTest, CallbackStringsParseWithAnyWellFormedIdAndCastNames) {
  struct Case {
    const char* callbackId;
    const char* cast;
    bool parses;
  };
  // The id ends up inside a quoted string, so quotes, backslashes and line breaks in it are
  // harmless once escaped, but a lone 0xff byte is not UTF-8 and fails. The cast is written as
  // code, so it has to be a dotted name: an empty part, a trailing dot, a leading digit or
  // parentheses make the check fail.
  const Case cases[] = {
      {"com.portico.file12", "", true},
      {"", "", true},
      {"id-1 x:y", "window.localFileSystem._castFS", true},
      {"X1", "$cast2", true},
      {"X1');alert(1);//", "", true},
      {"X\\1", "", true},
      {"X\n1 \xe2\x80\xa8", "", true},
      {"X\u00e91", "", true},
      {"X\xff", "", false},
      {"X1", "window..cast", false},
      {"X1", "window.cast.", false},
      {"X1", "2cast", false},
      {"X1", "cast()", false},
  };
  for (const Case& c : cases) {
    PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, Value("m"), c.cast);
    EXPECT_EQ(result.callbackStringsParse(c.callbackId), c.parses)
        << "id " << c.callbackId << " cast " << c.cast;
  }
}

// The id is string content in every form of the callback text.
TEST_F(PluginResultTest, TheCallbackIdIsEscapedInEveryForm) {
  // Holds both kinds of quote, a backslash and the UTF-8 bytes of U+2028, a line separator that
  // older JavaScript does not accept raw inside a string literal.
  const std::string id = "');__inj('CB1');('\"\\\xe2\x80\xa8";
  const std::string escaped = R"(\');__inj(\'CB1\');(\'\"\\\u2028)";
  // One result for each way a script is put together: a text message, a message of another kind,
  // and one passed through a cast.
  PluginResult text = PluginResult::resultWithStatus(CommandStatus::OK, Value("m"));
  PluginResult object = PluginResult::resultWithStatus(CommandStatus::OK, base::makeArray({1}));
  PluginResult cast = PluginResult::resultWithStatus(CommandStatus::OK, Value(1), "f");
  for (const PluginResult* result : {&text, &object, &cast}) {
    for (const std::string& script :
         {result->toSuccessCallbackString(id), result->toErrorCallbackString(id),
          result->callbackScript(true, id, "<", ">")}) {
      // The escaped id has to stand whole as the quoted first argument of the callback.
      EXPECT_NE(script.find("('" + escaped + "',"), std::string::npos) << script;
      // With the id escaped, a backslash sits between the parenthesis and the apostrophe, so this
      // sequence can appear only if the id was also written raw somewhere in the script.
      EXPECT_EQ(script.find("__inj('"), std::string::npos) << script;
    }
  }
}

}  // namespace
}  // namespace portico::container
