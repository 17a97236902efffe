#include "container/PageCallbackId.h"

#include <charconv>

namespace portico::container {

namespace {

constexpr char kFrameSeparator = '.';

}  // namespace

std::string bindCallbackId(uint64_t generation, std::string_view pageCallbackId, uint64_t frame) {
  char digits[48];
  // Locale-free: the binding is read back by readCallbackId with std::from_chars.
  char* end = std::to_chars(digits, digits + sizeof digits, generation).ptr;
  if (frame != 0) {
    *end++ = kFrameSeparator;
    end = std::to_chars(end, digits + sizeof digits, frame).ptr;
  }
  std::string bound;
  bound.reserve(pageCallbackId.size() + static_cast<size_t>(end - digits) + 2);
  bound += kCallbackIdSeparator;
  bound.append(digits, end);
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
  if (read.ec != std::errc() || read.ptr == last) return {{}, callbackId};
  uint64_t frame = 0;
  if (*read.ptr == kFrameSeparator) {
    read = std::from_chars(read.ptr + 1, last, frame);
    if (read.ec != std::errc() || read.ptr == last || frame == 0) return {{}, callbackId};
  }
  if (*read.ptr != kCallbackIdSeparator) return {{}, callbackId};
  return {generation, callbackId.substr(static_cast<size_t>(read.ptr + 1 - callbackId.data())),
          frame};
}

}  // namespace portico::container
