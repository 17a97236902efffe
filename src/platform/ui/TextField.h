#pragma once

#include <functional>
#include <string>

#include "platform/ui/View.h"

namespace portico::platform {

// A text entry: its text, a placeholder shown while it is empty, secure entry (the renderer hides
// what is typed), the typing aids a user sees (capitalisation, correction), whether it has the
// keyboard focus, and whether it holds several lines (a message's body: the renderer shows a text
// area that wraps, where Return starts a new line) or one (the default). A renderer (the GTK shell)
// writes what the user types back with setText(). Main thread only.
class TextField : public View {
 public:
  const std::string& text() const { return text_; }
  void setText(std::string text) {
    text_ = std::move(text);
    if (onChange_) onChange_();
  }
  // The field's name for screen-reader users (it stays when the placeholder has gone); empty:
  // the placeholder names it.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string placeholder) { placeholder_ = std::move(placeholder); }
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool secure) { secure_ = secure; }
  bool autocapitalizes() const { return autocapitalizes_; }
  void setAutocapitalizes(bool on) { autocapitalizes_ = on; }
  bool autocorrects() const { return autocorrects_; }
  void setAutocorrects(bool on) { autocorrects_ = on; }
  bool isMultiline() const { return multiline_; }
  void setMultiline(bool multiline) { multiline_ = multiline; }
  bool isFirstResponder() const { return firstResponder_; }
  void becomeFirstResponder() { firstResponder_ = true; }
  void resignFirstResponder() { firstResponder_ = false; }
  // Called after every setText() (the renderer's way to follow the model).
  void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  std::string text_;
  std::string placeholder_;
  std::string accessibilityLabel_;
  bool secure_ = false;
  bool autocapitalizes_ = true;
  bool autocorrects_ = true;
  bool multiline_ = false;
  bool firstResponder_ = false;
  std::function<void()> onChange_;
};

}  // namespace portico::platform
