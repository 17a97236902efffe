#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace portico::base {

// The bytes of a text, viewed where they are (valid as long as the text is).
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace portico::base
