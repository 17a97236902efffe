#include "platform/webview/webkitgtk/JavaScriptText.h"

#include <cstdio>

namespace portico::platform {

std::string javaScriptStringText(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      quoted += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted;
}

std::string scriptListText(const std::vector<std::string>& scripts) {
  size_t size = kScriptListHead.size() + kScriptListTail.size() + 2;
  for (const std::string& script : scripts) size += script.size() + 3;
  std::string text;
  text.reserve(size + size / 16);
  text.append(kScriptListHead).append("[");
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (i != 0) text += ',';
    // The escapes of a JavaScript string's content are JSON's too.
    text.append("\"").append(javaScriptStringText(scripts[i])).append("\"");
  }
  text.append("]").append(kScriptListTail);
  return text;
}

}  // namespace portico::platform
