#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

// Which of the page's callbacks an answer calls: "Portico.callbackSuccess" or
// "Portico.callbackError". The plug-in chooses it, whatever the result's status says.
enum class AnswerKind { Success, Error };

// When the page runs an answer: in the script handed to the web view (Now), or on the page's next
// turn, from "setTimeout(function() { ...; }, 0);" (NextTurn), after whatever the page is doing.
enum class Answer { Now, NextTurn };

// Status codes of a call's result. Each has a fixed text (statusText).
enum class CommandStatus : int32_t {
  NoResult = 0,
  OK = 1,
  ClassNotFound = 2,
  IllegalAccess = 3,
  InstantiationError = 4,
  MalformedURL = 5,
  IOError = 6,
  InvalidAction = 7,
  JSONError = 8,
  Error = 9,
};

// The fixed text of a status code ("No result", "OK", ..., "Error"); empty for a value outside
// 0 to 9.
std::string_view statusText(CommandStatus status);

// The answer to one page call: a status code, a message value, a keep-callback flag and an
// optional page-side cast function, rendered as a success or an error callback script. Whether an
// answer is a success or an error is chosen by the plug-in (which callback text it sends), not by
// the status. A value type; main thread, like every plug-in.
class PluginResult {
 public:
  // Status "No result", no message, no cast.
  PluginResult() = default;
  PluginResult(CommandStatus status, base::Value message, std::string cast);

  // A result whose message is the status code's text.
  static PluginResult resultWithStatus(CommandStatus status);
  // A result carrying `message`: a text, an array, a 32-bit integer (pass an int), a double or a
  // dictionary. A null value renders as null.
  static PluginResult resultWithStatus(CommandStatus status, base::Value message);
  // The same with `cast`, the name of a page function applied to the whole result object before
  // the page's callback sees it.
  static PluginResult resultWithStatus(CommandStatus status, base::Value message, std::string cast);
  // A result whose message is the dictionary {"code": code}.
  static PluginResult resultWithStatusMessageToErrorObject(CommandStatus status, int32_t code);
  // A result whose message is given as its JSON text, written into the result object as it
  // stands: one JSON value in well-formed UTF-8, made by the caller (a large message built off the
  // main thread is then not encoded again). message() is null for it.
  static PluginResult resultWithStatusAndMessageJSON(CommandStatus status, std::string json);

  CommandStatus status() const { return status_; }
  void setStatus(CommandStatus status) { status_ = status; }
  const base::Value& message() const { return message_; }
  void setMessage(base::Value message) { message_ = std::move(message); }
  bool keepCallback() const { return keepCallback_; }
  void setKeepCallback(bool keep) { keepCallback_ = keep; }
  // Tells the page to keep the callback for further answers on the same id.
  void setKeepCallbackAsBool(bool keep) { keepCallback_ = keep; }
  const std::string& cast() const { return cast_; }

  // The result object as compact JSON: {"status":<code>,"message":<message>,"keepCallback":<bool>}.
  // A message JSON cannot hold (data, a date) is logged and written as null.
  std::string toJSONString() const;
  // Hands the result object's text, between `prefix` and `suffix`, to `use` without keeping it:
  // the text is built once, in the JSON encoder's own buffer, which `use` sees uncopied and only
  // during the call. Every text that holds the result object is made here.
  void useJSONString(std::string_view prefix, std::string_view suffix,
                     const std::function<void(std::string_view)>& use) const;
  // "Portico.callbackSuccess('<id>',<json>);", or with a cast
  // "var temp = <cast>(<json>);\nPortico.callbackSuccess('<id>',temp);". The callback id is the
  // page's own text and is written as JavaScript string content (javaScriptStringContent), so that
  // whatever it holds it stays one string and reaches the page's callback table unchanged; an id
  // bound to its page (PageCallbackId.h) is written as the page's id, without the binding.
  std::string toSuccessCallbackString(std::string_view callbackId) const;
  // The same two forms with "Portico.callbackError".
  std::string toErrorCallbackString(std::string_view callbackId) const;
  // The success (or, with `success` false, the error) callback text between `prefix` and
  // `suffix`, built in one piece so that a large message is not copied again.
  std::string callbackScript(bool success, std::string_view callbackId, std::string_view prefix,
                             std::string_view suffix) const;
  // Hands that text to `use` without keeping it: the message is encoded straight into the script
  // in the JSON encoder's own buffer, which `use` sees uncopied and only during the call.
  void useCallbackScript(bool success, std::string_view callbackId, std::string_view prefix,
                         std::string_view suffix,
                         const std::function<void(std::string_view)>& use) const;
  // True when the callback texts for `callbackId` are known to parse as script without parsing
  // them: the id is well-formed UTF-8 (escaped, any such id is string content) and the cast, if
  // any, a dotted name. The JSON in between always parses.
  bool callbackStringsParse(std::string_view callbackId) const;

 private:
  CommandStatus status_ = CommandStatus::NoResult;
  base::Value message_;
  std::optional<std::string> messageJSON_;  // the message's own JSON text, when given as such
  bool keepCallback_ = false;
  std::string cast_;
};

// The one way an answer reaches a page: hands `webView` the `kind` callback script of `result` for
// the page's call `callbackId`, to run `when` says. A call bound to its document
// (PageCallbackId.h) is answered to that document only, the page's or a frame's: the web view
// drops the script once that document has ended, or when it ends before the script runs. `lead`,
// a script of the
// caller's, is written unchanged just before the callback in the same script, so that the page runs
// both together; an empty one adds nothing. The script is not waited for, and runs before any
// script evaluated after it. It is marked as known to parse when it is (no lead, and
// callbackStringsParse). Main thread.
void answerPage(platform::WebView& webView, std::string_view callbackId, const PluginResult& result,
                AnswerKind kind, Answer when, std::string_view lead = {});

}  // namespace portico::container
