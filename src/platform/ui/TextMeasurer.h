#pragma once

#include <string_view>

#include "platform/Geometry.h"

namespace portico::platform {

// A font of the view model: the system font at a size in points, bold or regular. Value type.
struct Font {
  double size = 17;
  bool bold = false;
  friend bool operator==(const Font&, const Font&) = default;

  static Font systemFont(double size) { return {size, false}; }
  static Font boldSystemFont(double size) { return {size, true}; }
};

// Measures text as the screen draws it: the size `text` takes in `font` when laid out within
// `constraint` (a width or height of 0 or less is unlimited; lines break only at newlines and
// where the width runs out). Linux: Pango with the desktop's fonts; tests: fixed advances per
// character (FakeTextMeasurer). Main thread only.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual Size sizeOfText(std::string_view text, const Font& font, Size constraint) const = 0;
};

}  // namespace portico::platform
