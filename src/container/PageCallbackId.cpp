/*
 * Ties a page's callback id to its document by writing the document's number in front, and takes
 * the two apart again; text that does not parse comes back whole, with no document.
 */
#include "container/PageCallbackId.h"

#include <charconv>

namespace portico::container {

std::string bindCallbackId(uint64_t document, std::string_view pageCallbackId) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  // Locale-free: the binding is read back by readCallbackId with std::from_chars.
  char* end = std::to_chars(digits, digits + sizeof digits, document).ptr;
  std::string bound;
  bound.reserve(pageCallbackId.size() + static_cast<size_t>(end - digits) + 2);
  bound += kCallbackIdSeparator;
  bound.append(digits, end);
  bound += kCallbackIdSeparator;
  bound.append(pageCallbackId);
  return bound;
}

PageCallbackId readCallbackId(std::string_view callbackId) {
  // The shortest bound text is separator, one digit, separator, with an empty page id.
  if (callbackId.size() < 3 || callbackId.front() != kCallbackIdSeparator) return {{}, callbackId};
  const char* first = callbackId.data() + 1;
  const char* last = callbackId.data() + callbackId.size();
  uint64_t document = 0;
  std::from_chars_result read = std::from_chars(first, last, document);
  // A number too large for uint64_t also lands here.
  if (read.ec != std::errc() || read.ptr == last || *read.ptr != kCallbackIdSeparator) {
    return {{}, callbackId};
  }
  return {document, callbackId.substr(static_cast<size_t>(read.ptr + 1 - callbackId.data()))};
}

}  // namespace portico::container
