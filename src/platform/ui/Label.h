#pragma once

#include <string>

#include "platform/ui/View.h"

namespace portico::platform {

// A line of plain text in a screen's view tree (never markup), with an accessibility label.
// Main thread only.
class Label : public View {
 public:
  explicit Label(std::string text = {}) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }

 private:
  std::string text_;
  bool enabled_ = true;
  std::string accessibilityLabel_;
};

}  // namespace portico::platform
