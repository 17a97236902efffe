#include "container/PageCallbackId.h"

#include <charconv>

namespace portico::container {

std::string bindCallbackId(uint64_t generation, std::string_view pageCallbackId) {
  char digits[24];
  // Locale-free: the binding is read back by readCallbackId with std::from_chars.
  std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, generation);
  std::string bound;
  bound.reserve(pageCallbackId.size() + static_cast<size_t>(end.ptr - digits) + 2);
  bound += kCallbackIdSeparator;
  bound.append(digits, end.ptr);
  bound += kCallbackIdSeparator;
  bound.append(pageCallbackId);
  return bound;
}

PageCallbackId readCallbackId(std::string_view callbackId) {
  if (callbackId.size() < 3 || callbackId.front() != kCallbackIdSeparator) return {{}, callbackId};
  const char* first = callbackId.data() + 1;
  const char* last = callbackId.data() + callbackId.size();
  uint64_t generation = 0;
  std::from_chars_result read = std::from_chars(first, last, generation);
  if (read.ec != std::errc() || read.ptr == last || *read.ptr != kCallbackIdSeparator) {
    return {{}, callbackId};
  }
  return {generation, callbackId.substr(static_cast<size_t>(read.ptr + 1 - callbackId.data()))};
}

}  // namespace portico::container
