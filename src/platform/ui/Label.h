#pragma once

#include <optional>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/TextMeasurer.h"
#include "platform/ui/View.h"

namespace portico::platform {

enum class TextAlignment : int { Left = 0, Center = 1, Right = 2 };

// Plain text in a screen's view tree (never markup), with a font, a colour, an alignment, a line
// limit (0: any number) and an accessibility label. Main thread only.
class Label : public View {
 public:
  explicit Label(std::string text = {}) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  void setText(std::string text) {
    text_ = std::move(text);
    didChange();
  }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  const Font& font() const { return font_; }
  void setFont(Font font) {
    font_ = font;
    didChange();
  }
  // The text's colour: black unless one was given. A label given none is drawn in the
  // platform theme's text colour (hasTextColor() tells the renderer).
  Color textColor() const { return textColor_.value_or(Color::black()); }
  bool hasTextColor() const { return textColor_.has_value(); }
  void setTextColor(Color color) {
    textColor_ = color;
    didChange();
  }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    didChange();
  }
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int lines) {
    lines_ = lines;
    didChange();
  }

  // The size of the label's text in its font within `constraint` (see TextMeasurer).
  Size textSize(const TextMeasurer& measurer, Size constraint = {}) const {
    return measurer.sizeOfText(text_, font_, constraint);
  }

 private:
  std::string text_;
  bool enabled_ = true;
  std::string accessibilityLabel_;
  Font font_;
  std::optional<Color> textColor_;
  TextAlignment alignment_ = TextAlignment::Left;
  int lines_ = 1;
};

}  // namespace portico::platform
