#include "container/InvokedUrlCommand.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/Log.h"
#include "base/Text.h"
#include "container/PageCallbackId.h"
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

// The four hex digits at `hex`, or -1.
int32_t hex4(std::string_view hex) {
  if (hex.size() < 4) return -1;
  int32_t value = 0;
  for (char c : hex.substr(0, 4)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Appends `cp`, a lone surrogate included, in the UTF-8 form (a lone surrogate takes the three
// bytes its code point would; javaScriptStringContent() writes those back as its escape).
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return;
  }
  base::text::appendUtf8(out, cp);
}

// A JSON string token (quotes included) decoded so that the page gets its callback id back
// exactly: U+0000 and lone surrogates are kept (loose decoding, right for the arguments a plug-in
// reads, turns them into U+FFFD, and the page would wait for an id it never used). Bytes that are
// not UTF-8 become U+FFFD, since no page string holds them. nullopt when the token is malformed.
std::optional<std::string> callbackIdFromToken(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view text = token.substr(1, token.size() - 2);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      size_t length = base::text::utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '/':
        out += '/';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    int32_t unit = hex4(text.substr(i));
    if (unit < 0) return std::nullopt;
    i += 4;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= text.size() && text[i] == '\\' &&
        text[i + 1] == 'u') {
      int32_t low = hex4(text.substr(i + 2));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 6;
      }
    }
    appendCodePoint(out, cp);
  }
  return out;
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
  // The text of the string token here (quotes included), decoded as a callback id: exactly.
  std::optional<std::string> string() {
    skipSpace();
    size_t start = at_;
    if (!skipString()) return std::nullopt;
    return callbackIdFromToken(text_.substr(start, at_ - start));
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

// The callback id of a decoded record, read again from its text where loose decoding may have
// replaced characters of it (U+0000 and lone surrogates become U+FFFD).
static std::optional<std::string> callbackIdOf(const base::Value& record,
                                               std::string_view recordText) {
  std::optional<std::string> id = callbackIdOfRecord(record);
  if (!id || id->find("\xEF\xBF\xBD") == std::string::npos) return id;
  return callbackIdOfRecordText(recordText);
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

bool InvokedUrlCommand::bindToDocument(uint64_t document) {
  if (document_) return *document_ == document;
  if (arguments_->count() == 0) return false;
  std::optional<std::string_view> id = arguments_->at(0).asString();
  if (!id) return false;
  document_ = document;
  base::Value bound(bindCallbackId(document, *id));
  if (arguments_->isMutable()) {
    arguments_->replace(0, std::move(bound));
    return true;
  }
  // The other arguments stay as they are: only the id is the container's to change.
  std::vector<base::Value> values;
  values.reserve(arguments_->count());
  for (const base::Value& value : *arguments_) values.push_back(value);
  values[0] = std::move(bound);
  arguments_ = base::Array::make(std::move(values), base::Mutability::Immutable);
  return true;
}

// Decodes the record text `text` of one queued call into `entry` (see decodeCommandQueue).
static void decodeRecord(std::string_view text, std::optional<uint64_t> document,
                         QueuedCommand& entry) {
  base::Result<base::Value> record =
      json::mutableObjectFromJSONString(text, json::JCParseFlagLooseUnicode);
  if (!record.ok()) {
    entry.skipReason =
        "Skipping a queued command that does not decode: " + record.error().localizedDescription();
    entry.skippedCallbackId = callbackIdOfRecordText(text);
    if (document && entry.skippedCallbackId) {
      entry.skippedCallbackId = bindCallbackId(*document, *entry.skippedCallbackId);
    }
    return;
  }
  std::string problem;
  entry.command = InvokedUrlCommand::commandFromObject(*record, &problem);
  if (!entry.command) {
    entry.skipReason = "Skipping a malformed queued command: " + problem + ".";
    entry.skippedCallbackId = callbackIdOf(*record, text);
    if (document && entry.skippedCallbackId) {
      entry.skippedCallbackId = bindCallbackId(*document, *entry.skippedCallbackId);
    }
    return;
  }
  const base::ArrayRef& arguments = entry.command->arguments();
  std::optional<std::string> id = callbackIdOf(*record, text);
  if (id && arguments->count() > 0 && arguments->at(0).asString() != *id) {
    arguments->replace(0, base::Value(std::move(*id)));
  }
  if (document && !entry.command->bindToDocument(*document)) {
    // The bridge script gives every call a text id: this one was written by other means, and
    // neither its answer nor the work it starts could be told apart from another's.
    entry.skipReason = "Refusing the call " +
                       base::logField(entry.command->className().value_or("")) + "." +
                       base::logField(entry.command->methodName().value_or("")) +
                       " of a page: its callback id is not a text.";
    entry.skipKind = kCallbackIdNotTextKind;
    entry.command.reset();
  }
}

// The numbered calls of `count` numbered on from `first` that were taken with the calls up to
// `takenThrough`.
static uint64_t takenBefore(uint64_t first, uint64_t takenThrough, uint64_t count) {
  return takenThrough >= first ? std::min<uint64_t>(takenThrough - first + 1, count) : 0;
}

// The line form of the queue (see decodeCommandQueue): the number of its first call, then one
// record text a line.
static std::vector<QueuedCommand> decodeQueueLines(std::string_view queueText,
                                                   std::string* queueProblem,
                                                   std::optional<uint64_t> document,
                                                   uint64_t takenThrough) {
  std::vector<QueuedCommand> entries;
  const size_t firstEnd = std::min(queueText.find('\n'), queueText.size());
  uint64_t first = 0;
  auto [end, error] = std::from_chars(queueText.data(), queueText.data() + firstEnd, first);
  if (error != std::errc() || end != queueText.data() + firstEnd || first < 1 ||
      first > kMaxCallNumber) {
    if (queueProblem != nullptr) {
      *queueProblem = "The command queue does not decode: its first line is no call's number.";
    }
    return entries;
  }
  std::vector<std::string_view> lines;
  for (size_t at = firstEnd; at < queueText.size();) {
    const size_t start = at + 1;
    at = std::min(queueText.find('\n', start), queueText.size());
    lines.push_back(queueText.substr(start, at - start));
  }
  const size_t from = static_cast<size_t>(takenBefore(first, takenThrough, lines.size()));
  entries.resize(lines.size() - from);
  for (size_t i = from; i < lines.size(); ++i) {
    QueuedCommand& entry = entries[i - from];
    entry.number = first + i;
    decodeRecord(lines[i], document, entry);
  }
  return entries;
}

std::vector<QueuedCommand> decodeCommandQueue(std::string_view queueText, std::string* queueProblem,
                                              std::optional<uint64_t> document,
                                              uint64_t takenThrough) {
  std::vector<QueuedCommand> entries;
  if (queueText.empty()) return entries;
  if (queueText.front() >= '0' && queueText.front() <= '9') {
    return decodeQueueLines(queueText, queueProblem, document, takenThrough);
  }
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
  const size_t count = texts->count();
  // The numbered form: the number of the first call, then the calls.
  std::optional<uint64_t> firstNumber;
  if (count > 0 && texts->at(0).isInteger()) {
    std::optional<uint64_t> first = texts->at(0).asUInt64();
    if (first && *first >= 1 && *first <= kMaxCallNumber) firstNumber = first;
  }
  size_t from = firstNumber ? 1 : 0;
  if (firstNumber) from += static_cast<size_t>(takenBefore(*firstNumber, takenThrough, count - 1));
  entries.reserve(count - from);
  for (size_t i = from; i < count; ++i) {
    QueuedCommand& entry = entries.emplace_back();
    if (firstNumber) entry.number = *firstNumber + (i - 1);
    std::optional<std::string_view> text = texts->at(i).asString();
    if (!text) {
      entry.skipReason = "Skipping a queued command that is not a JSON text.";
      continue;
    }
    decodeRecord(*text, document, entry);
  }
  return entries;
}

}  // namespace portico::container
