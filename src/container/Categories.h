#pragma once

#include <cstdint>
#include <string_view>

#include "base/Value.h"

namespace portico::container {

// Small helpers over the value containers that plug-ins share: first-in-first-out use of an array,
// typed lookups in an options dictionary, and a lower-cased copy of a dictionary. They are
// reentrant and keep no state; the containers themselves are not synchronised (one thread at a
// time, usually the main thread).

// ---- Queue use of an array: the front of the array is the head of the queue.

// The first element, or a null value when the array is empty.
base::Value queueHead(const base::Array& queue);

// Removes and returns the first element; a null value (and no change) when the array is empty.
// Throws base::Exception when the array is immutable and not empty.
base::Value dequeue(base::Array& queue);

// The same as dequeue(); plug-ins use it to take the callback id off their arguments.
base::Value pop(base::Array& queue);

// Appends `value` at the end. Throws base::Exception when the array is immutable.
void enqueue(base::Array& queue, base::Value value);

// ---- Typed lookups in an options dictionary. A missing key counts as absent.

// A pair of bounds for integerValueForKey: `location` is the lower bound and `length` the upper
// bound itself (not location plus length).
struct Range {
  uint64_t location = 0;
  uint64_t length = 0;
};

// True when the value under `key` is a text equal to `expected` ignoring (ASCII) case. Numbers,
// booleans and every other kind answer false.
bool existsValue(const base::Dictionary& options, std::string_view expected, std::string_view key);

// The integer value under `key` (a number by value, a text by its leading number, anything else
// 0), or `defaultValue` when the key is absent; then clamped to the range with unsigned
// comparisons: max(value, location), then min(that, length). A negative value therefore compares
// as a very large one and comes out as the upper bound.
int64_t integerValueForKey(const base::Dictionary& options, std::string_view key,
                           int64_t defaultValue, Range range);

// Always true. When `key` is present each given out-parameter receives whether the value is an
// array, a null marker, a number (booleans included) or a text; when absent they are left as they
// are. Null out-parameters are skipped.
bool typeValueForKey(const base::Dictionary& options, std::string_view key, bool* isArray,
                     bool* isNull, bool* isNumber, bool* isString);

// True when `key` is present and its value is of the named kind.
bool valueForKeyIsArray(const base::Dictionary& options, std::string_view key);
bool valueForKeyIsNull(const base::Dictionary& options, std::string_view key);
bool valueForKeyIsString(const base::Dictionary& options, std::string_view key);
bool valueForKeyIsNumber(const base::Dictionary& options, std::string_view key);

// ---- Lower-cased keys.

// A new mutable dictionary with the same values under (ASCII) lower-cased keys. Of two keys that
// differ only in case, the one visited later wins; its value takes the place of the first.
base::DictionaryRef dictionaryWithLowercaseKeys(const base::Dictionary& dictionary);

}  // namespace portico::container
