/*
 * Works directly on the caller's arrays and dictionaries, with index 0 as the head of a queue. The
 * lookups go through Dictionary::find, whose null pointer marks an absent key and so keeps it
 * apart from a stored null value. The single-kind tests share one private helper that takes the
 * test as a member-function pointer.
 */
#include "container/Categories.h"

#include <algorithm>
#include <utility>

#include "base/Text.h"

namespace portico::container {

base::Value queueHead(const base::Array& queue) {
  return queue.empty() ? base::Value() : queue.at(0);
}

base::Value dequeue(base::Array& queue) {
  if (queue.empty()) return base::Value();
  // The head is taken before removeAt drops the array's own element.
  base::Value head = queue.at(0);
  queue.removeAt(0);
  return head;
}

base::Value pop(base::Array& queue) { return dequeue(queue); }

void enqueue(base::Array& queue, base::Value value) { queue.append(std::move(value)); }

bool existsValue(const base::Dictionary& options, std::string_view expected, std::string_view key) {
  const base::Value* value = options.find(key);
  if (value == nullptr) return false;
  std::optional<std::string_view> text = value->asString();
  return text && base::text::equalsIgnoringCase(*text, expected);
}

int64_t integerValueForKey(const base::Dictionary& options, std::string_view key,
                           int64_t defaultValue, Range range) {
  const base::Value* value = options.find(key);
  int64_t raw = value == nullptr ? defaultValue : value->intValue();
  // With location 1 and length 10, 0 gives 1, 5 stays 5, 50 gives 10, and -1 becomes 2^64-1 and
  // gives 10. The default is clamped too, and the upper bound wins if the two cross.
  uint64_t clamped = std::max(static_cast<uint64_t>(raw), range.location);
  clamped = std::min(clamped, range.length);
  return static_cast<int64_t>(clamped);
}

bool typeValueForKey(const base::Dictionary& options, std::string_view key, bool* isArray,
                     bool* isNull, bool* isNumber, bool* isString) {
  const base::Value* value = options.find(key);
  // The result does not tell absent from present, so callers must initialise their flags first.
  if (value == nullptr) return true;
  if (isArray != nullptr) *isArray = value->isArray();
  if (isNull != nullptr) *isNull = value->isNull();
  if (isNumber != nullptr) *isNumber = value->isNumber();
  if (isString != nullptr) *isString = value->isString();
  return true;
}

namespace {

// An absent key answers false before the test runs, so valueForKeyIsNull is true only for a stored
// null.
bool valueIs(const base::Dictionary& options, std::string_view key,
             bool (base::Value::*kind)() const) {
  const base::Value* value = options.find(key);
  return value != nullptr && (value->*kind)();
}

}  // namespace

bool valueForKeyIsArray(const base::Dictionary& options, std::string_view key) {
  return valueIs(options, key, &base::Value::isArray);
}

bool valueForKeyIsNull(const base::Dictionary& options, std::string_view key) {
  return valueIs(options, key, &base::Value::isNull);
}

bool valueForKeyIsString(const base::Dictionary& options, std::string_view key) {
  return valueIs(options, key, &base::Value::isString);
}

bool valueForKeyIsNumber(const base::Dictionary& options, std::string_view key) {
  return valueIs(options, key, &base::Value::isNumber);
}

base::DictionaryRef dictionaryWithLowercaseKeys(const base::Dictionary& dictionary) {
  base::DictionaryRef out = base::Dictionary::make(base::Mutability::Mutable);
  dictionary.forEach([&](const std::string& key, const base::Value& value) {
    // Only this level's keys change: a dictionary held as a value keeps its own.
    out->set(base::text::toLower(key), value);
    return true;
  });
  return out;
}

}  // namespace portico::container
