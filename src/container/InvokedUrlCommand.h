#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::container {

// One call queued by the page: the service name as the page wrote it, the action name, the
// positional arguments (element 0 is the callback id) and the named options, and, once the bridge
// has bound it, the document that queued it. Value type; main thread, like the bridge.
class InvokedUrlCommand {
 public:
  // A command from one decoded queue record, an object with the keys "className", "methodName",
  // "arguments" (array) and "options" (object). A missing key gives an empty field (missing
  // arguments or options: an empty mutable container). A record that is not an object, or whose
  // fields have the wrong types (names not texts, arguments not an array, options not an object),
  // gives nullopt and, when `problem` is given, a description of the fault for the log.
  static std::optional<InvokedUrlCommand> commandFromObject(const base::Value& object,
                                                            std::string* problem = nullptr);

  // The service name; empty when the record had none.
  const std::optional<std::string>& className() const { return className_; }
  // The action name; empty when the record had none.
  const std::optional<std::string>& methodName() const { return methodName_; }
  // Never null; mutable when the record was decoded as mutable.
  const base::ArrayRef& arguments() const { return arguments_; }
  // Never null; mutable when the record was decoded as mutable.
  const base::DictionaryRef& options() const { return options_; }

  // The document that queued the call (the page's or a frame's) once the call is bound to it;
  // nullopt before, and for the container's own calls. The container runs the call's action as
  // that document (PTPlugin::caller).
  std::optional<uint64_t> document() const { return document_; }
  // Binds the call to the document `document` (see PageCallbackId.h): its callback id, element 0
  // of the arguments, becomes bindCallbackId(document, id), so that its answer reaches that
  // document only. Once: a bound call stays bound to its document. False, binding nothing, when
  // element 0 is missing or not a text: no answer could reach a page by such an id, and the
  // bridge refuses the call (decodeCommandQueue).
  bool bindToDocument(uint64_t document);

 private:
  std::optional<std::string> className_;
  std::optional<std::string> methodName_;
  base::ArrayRef arguments_;
  base::DictionaryRef options_;
  std::optional<uint64_t> document_;
};

// One record of the page's command queue: the command, or why it was skipped and, when it could
// still be read, the callback id of the skipped call (so that the page can be told); and the
// number the page gave the call, when its queue was numbered.
struct QueuedCommand {
  std::optional<InvokedUrlCommand> command;
  std::string skipReason;
  std::optional<std::string> skippedCallbackId;
  std::optional<uint64_t> number;
  // The kind the skip's log line is bounded with (base::log(message, kind)); empty for none.
  std::string_view skipKind;
};

// The log kind of the calls of a page refused for a callback id that is not a text.
inline constexpr std::string_view kCallbackIdNotTextKind =
    "Refusing a call whose callback id is not a text";

// The records of the command queue as the page's bridge script hands it over, each the JSON text
// of one record, decoded as mutable containers: in the numbered form the bridge script writes, the
// number of the first call (a whole number from 1 on) and then one record text a line (separated
// by "\n", which a JSON text holds only escaped), the calls numbered on from the first; in the
// form of older bridge scripts, a JSON array of the record texts, which may start with the number
// of the first call in the same way. One entry per call, in order; nothing when the text is
// neither, and then, unless the text is empty (the page gave nothing), why in `queueProblem` when
// given. Both levels are decoded with loose Unicode
// (json::JCParseFlagLooseUnicode), so that a text argument holding a noncharacter, a lone
// surrogate or U+0000 reaches its plug-in (the last two as U+FFFD) instead of costing its call or
// the calls queued with it. Never fails. Any thread.
// With `document`, the queue is that document's: every call is bound to it
// (InvokedUrlCommand::bindToDocument), and so is every skipped call's id; a call whose callback
// id (element 0 of its arguments) is missing or not a text is skipped, refused with the reason
// (its log kind kCallbackIdNotTextKind) and nothing to answer, as the bridge script never queues
// one. The numbered calls up to `takenThrough` were taken before: they are left out, undecoded.
std::vector<QueuedCommand> decodeCommandQueue(std::string_view queueText,
                                              std::string* queueProblem = nullptr,
                                              std::optional<uint64_t> document = std::nullopt,
                                              uint64_t takenThrough = 0);

// The largest number a page gives a call: past it, JavaScript's numbers are no longer whole.
inline constexpr uint64_t kMaxCallNumber = (uint64_t{1} << 53) - 1;

// The callback id (element 0 of "arguments", when it is a text) of a record text that does not
// decode as a whole: the record's top-level members are read in order and the values of the
// others are stepped over by their brackets without being decoded, so that a nesting too deep
// for the codec or a fault after the id does not hide it. When "arguments" occurs more than once,
// the last one read wins, as in decoding. nullopt when no id can be read. Any thread.
std::optional<std::string> callbackIdOfRecordText(std::string_view recordText);

}  // namespace portico::container
