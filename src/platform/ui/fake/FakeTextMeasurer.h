#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/ui/TextMeasurer.h"

namespace portico::platform {

// Text measuring with fixed advances, so that tests know the sizes: a UTF-16 code unit up to
// 0xFF advances half the font size, any other a whole font size; a line is 1.2 font sizes high.
// Lines break at newlines and where the next character would pass a limited width.
class FakeTextMeasurer final : public TextMeasurer {
 public:
  Size sizeOfText(std::string_view text, const Font& font, Size constraint) const override {
    double widest = 0;
    double line = 0;
    int lines = text.empty() ? 0 : 1;
    for (size_t i = 0; i < text.size();) {
      auto c = static_cast<unsigned char>(text[i]);
      size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t code = c < 0x80 ? c : c < 0xE0 ? (c & 0x1Fu) : c < 0xF0 ? (c & 0x0Fu) : (c & 7u);
      for (size_t k = 1; k < length && i + k < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
      i += length;
      if (code == '\n') {
        widest = std::max(widest, line);
        line = 0;
        ++lines;
        continue;
      }
      // Characters beyond the basic plane are two UTF-16 units.
      double advance = code <= 0xFF ? font.size / 2 : code > 0xFFFF ? 2 * font.size : font.size;
      if (constraint.width > 0 && line > 0 && line + advance > constraint.width) {
        widest = std::max(widest, line);
        line = 0;
        ++lines;
      }
      line += advance;
    }
    widest = std::max(widest, line);
    double height = lines * font.size * 1.2;
    if (constraint.height > 0) height = std::min(height, constraint.height);
    return {widest, height};
  }
};

}  // namespace portico::platform
