#include "container/InvokedUrlCommand.h"

#include "container/json/JSON.h"

namespace portico::container {
namespace {

// Reads an optional text field; false when present with another type.
bool readText(const base::Dictionary& record, const char* key, std::optional<std::string>* out,
              std::string* problem) {
  const base::Value* value = record.find(key);
  if (value == nullptr || value->isNull()) return true;
  if (std::optional<std::string_view> text = value->asString()) {
    *out = std::string(*text);
    return true;
  }
  if (problem != nullptr) *problem = std::string("\"") + key + "\" is not a text";
  return false;
}

// Element 0 of a decoded record's arguments, when the record is an object whose arguments are
// an array that starts with a text.
std::optional<std::string> callbackIdOfRecord(const base::Value& record) {
  base::DictionaryRef object = record.asDictionary();
  if (!object) return std::nullopt;
  base::ArrayRef arguments = object->get("arguments").asArray();
  if (!arguments || arguments->count() == 0) return std::nullopt;
  std::optional<std::string_view> id = arguments->at(0).asString();
  if (!id) return std::nullopt;
  return std::string(*id);
}

// Steps over the parts of a JSON text without decoding them. Every step checks the end of the
// text; a step that finds something it does not expect returns false.
class RecordScanner {
 public:
  explicit RecordScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Takes `c` after white space.
  bool take(char c) {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }
  // The text of the string token here (quotes included), decoded as the queue is.
  std::optional<std::string> string() {
    skipSpace();
    size_t start = at_;
    if (!skipString()) return std::nullopt;
    std::string array = "[" + std::string(text_.substr(start, at_ - start)) + "]";
    base::Result<base::Value> decoded =
        json::objectFromJSONString(array, json::JCParseFlagLooseUnicode);
    if (!decoded.ok()) return std::nullopt;
    std::optional<std::string_view> text = decoded->asArray()->at(0).asString();
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  size_t position() const { return at_; }
  void setPosition(size_t at) { at_ = at; }
  // Steps over one value of any depth, counting brackets only: no recursion, no decoding.
  bool skipValue() {
    skipSpace();
    size_t depth = 0;
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '"') {
        if (!skipString()) return false;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++at_;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return true;  // the end of the enclosing container
        --depth;
        ++at_;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return true;
      } else {
        ++at_;
      }
      if (depth == 0 && (c == '"' || c == ']' || c == '}')) return true;
    }
    return depth == 0;
  }

 private:
  bool skipString() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<std::string> callbackIdOfRecordText(std::string_view recordText) {
  RecordScanner scanner(recordText);
  std::optional<std::string> id;
  if (!scanner.take('{') || scanner.peek('}')) return id;
  do {
    std::optional<std::string> key = scanner.string();
    if (!key || !scanner.take(':')) return id;
    if (*key == "arguments") {
      // A later "arguments" replaces an earlier one, as in decoding.
      id.reset();
      size_t value = scanner.position();
      if (scanner.take('[') && scanner.peek('"')) id = scanner.string();
      scanner.setPosition(value);
    }
    if (!scanner.skipValue()) return id;
  } while (scanner.take(','));
  return id;
}

std::optional<InvokedUrlCommand> InvokedUrlCommand::commandFromObject(const base::Value& object,
                                                                      std::string* problem) {
  base::DictionaryRef record = object.asDictionary();
  if (!record) {
    if (problem != nullptr) *problem = "the record is not an object";
    return std::nullopt;
  }
  InvokedUrlCommand command;
  if (!readText(*record, "className", &command.className_, problem)) return std::nullopt;
  if (!readText(*record, "methodName", &command.methodName_, problem)) return std::nullopt;

  base::Value arguments = record->get("arguments");
  if (arguments.isNull()) {
    command.arguments_ = base::Array::make(base::Mutability::Mutable);
  } else if (arguments.isArray()) {
    command.arguments_ = arguments.asArray();
  } else {
    if (problem != nullptr) *problem = "\"arguments\" is not an array";
    return std::nullopt;
  }

  base::Value options = record->get("options");
  if (options.isNull()) {
    command.options_ = base::Dictionary::make(base::Mutability::Mutable);
  } else if (options.isDictionary()) {
    command.options_ = options.asDictionary();
  } else {
    if (problem != nullptr) *problem = "\"options\" is not an object";
    return std::nullopt;
  }
  return command;
}

std::vector<QueuedCommand> decodeCommandQueue(std::string_view queueText,
                                              std::string* queueProblem) {
  std::vector<QueuedCommand> entries;
  if (queueText.empty()) return entries;
  base::Result<base::Value> queue =
      json::objectFromJSONString(queueText, json::JCParseFlagLooseUnicode);
  if (!queue.ok()) {
    if (queueProblem != nullptr) {
      *queueProblem = "The command queue does not decode: " + queue.error().localizedDescription();
    }
    return entries;
  }
  base::ArrayRef texts = queue->asArray();
  if (!texts) {
    if (queueProblem != nullptr) *queueProblem = "The command queue is not an array.";
    return entries;
  }
  size_t count = texts->count();
  entries.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::string_view> text = texts->at(i).asString();
    if (!text) {
      entries[i].skipReason = "Skipping a queued command that is not a JSON text.";
      continue;
    }
    base::Result<base::Value> record =
        json::mutableObjectFromJSONString(*text, json::JCParseFlagLooseUnicode);
    if (!record.ok()) {
      entries[i].skipReason = "Skipping a queued command that does not decode: " +
                              record.error().localizedDescription();
      entries[i].skippedCallbackId = callbackIdOfRecordText(*text);
      continue;
    }
    std::string problem;
    entries[i].command = InvokedUrlCommand::commandFromObject(*record, &problem);
    if (!entries[i].command) {
      entries[i].skipReason = "Skipping a malformed queued command: " + problem + ".";
      entries[i].skippedCallbackId = callbackIdOfRecord(*record);
    }
  }
  return entries;
}

}  // namespace portico::container
