/*
 * Escapes text byte by byte into string literal content, and uses that to join the scripts that
 * are UTF-8 into one array.
 */
#include "platform/webview/webkitgtk/JavaScriptText.h"

#include <glib.h>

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
      // With the loop's own step, this passes all three bytes of the separator.
      i += 2;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted;
}

std::string scriptListText(const std::vector<std::string>& scripts) {
  std::string list;
  for (const std::string& script : scripts) {
    if (g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr) == FALSE) {
      continue;
    }
    // Empty means no script has been kept yet, so the first kept one opens the bracket, whatever
    // its index: when the first of two is skipped, no comma leads the list.
    if (list.empty()) {
      list.reserve(scripts.size() * (script.size() + 8));
      list += '[';
    } else {
      list += ',';
    }
    // The escapes of a JavaScript string's content are JSON's too.
    list.append("\"").append(javaScriptStringText(script)).append("\"");
  }
  if (!list.empty()) list += ']';
  return list;
}

}  // namespace portico::platform
