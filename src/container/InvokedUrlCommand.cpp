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

}  // namespace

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
  base::Result<base::Value> queue = json::objectFromJSONString(queueText);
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
    base::Result<base::Value> record = json::mutableObjectFromJSONString(*text);
    if (!record.ok()) {
      entries[i].skipReason = "Skipping a queued command that does not decode: " +
                              record.error().localizedDescription();
      continue;
    }
    std::string problem;
    entries[i].command = InvokedUrlCommand::commandFromObject(*record, &problem);
    if (!entries[i].command) {
      entries[i].skipReason = "Skipping a malformed queued command: " + problem + ".";
    }
  }
  return entries;
}

}  // namespace portico::container
