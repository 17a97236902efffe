#include "container/Base64.h"

#include <algorithm>
#include <span>

#include "base/Base64.h"

namespace portico::container {

std::string base64Encode(const uint8_t* bytes, size_t length, bool separateLines) {
  // Units of 48 bytes end on group boundaries and no line break is written, so line separation
  // does not change the text.
  static_cast<void>(separateLines);
  return base::base64Encode(std::span<const uint8_t>(bytes, length));
}

base::Bytes base64Decode(std::string_view text) { return base::base64DecodeLenient(text); }

base::Bytes dataFromBase64String(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return {};
  return base64Decode(text);
}

std::string base64EncodedString(const base::Bytes& data) {
  return base64Encode(data.data(), data.size(), true);
}

}  // namespace portico::container
