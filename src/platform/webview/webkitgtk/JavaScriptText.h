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

// A script text that runs a list of scripts, in order, each as `(0, eval)(text)` would, an
// exception stopping no other: kScriptListHead, the JSON text of an array of the scripts' texts,
// and kScriptListTail. The view answers a page's message with it in place of the scripts it lists
// (see WebView::addScriptMessageHandler): passing the page one value costs far less than one per
// script. The bridge script (portico.js) knows the form: it reads the list back with JSON.parse
// and runs the scripts itself, without compiling those it knows; evaluated, the text runs them
// all.
inline constexpr std::string_view kScriptListHead =
    "(function (s) { for (var i = 0; i < s.length; i++) { try { (0, eval)(s[i]); } catch (e) {} "
    "} })(";
inline constexpr std::string_view kScriptListTail = ");";

// The one script that runs `scripts` (see kScriptListHead). Their texts are copied as they are:
// each must be valid UTF-8 for the list to be read back.
std::string scriptListText(const std::vector<std::string>& scripts);

}  // namespace portico::platform
