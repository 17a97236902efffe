#pragma once

// Text put into the scripts a WebKit web view writes around what it hands a page. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace portico::platform {

// `text` as the content of a double-quoted JavaScript string literal that reads as `text` again:
// backslash, the double quote, the C0 controls and U+2028/U+2029 (line terminators in JavaScript
// source) escaped, every other byte copied (UTF-8 text stays as it is).
std::string javaScriptStringText(std::string_view text);

// The JSON text of the array of the texts of `scripts` that are UTF-8 (a text that is not is no
// script a page could run: it is left out); empty when none is.
std::string scriptListText(const std::vector<std::string>& scripts);

}  // namespace portico::platform
