#pragma once

// Text put into the scripts a WebKit web view writes around what it hands a page. Thread-safe.

#include <string>
#include <string_view>

namespace portico::platform {

// `text` as the content of a double-quoted JavaScript string literal that reads as `text` again:
// backslash, the double quote, the C0 controls and U+2028/U+2029 (line terminators in JavaScript
// source) escaped, every other byte copied (UTF-8 text stays as it is).
std::string javaScriptStringText(std::string_view text);

}  // namespace portico::platform
