#pragma once

#include <string>
#include <string_view>

namespace portico::container {

// Escapes `text` (UTF-8) for use as the content of a JavaScript string literal in either quote
// style, so that text from outside the program (a URL another application opened us with, a push
// payload, an SDK's error text) stays one string when it is put into a page script. Escaped:
// backslash, both quote characters, line feed, carriage return, the other C0 controls, U+2028 and
// U+2029 (line terminators inside JavaScript source) and "</" (so the text cannot close a script
// element). Everything else, including all other non-ASCII text, is copied unchanged, so an
// ordinary value reads the same as before. Thread-safe.
std::string javaScriptStringContent(std::string_view text);

}  // namespace portico::container
