#pragma once

#include <string>
#include <string_view>

namespace portico::container {

// Escapes `text` (UTF-8) for use as the content of a JavaScript string literal in either quote
// style, so that text from outside the program (a URL another application opened us with, a push
// payload, an SDK's error text) stays one string when it is put into a page script. Escaped:
// backslash, both quote characters, line feed, carriage return, the other C0 controls, U+2028 and
// U+2029 (line terminators inside JavaScript source) and "</" (so the text cannot close a script
// element), and lone surrogates (which a callback id of the page may hold, kept as the three
// bytes of their code point) as their \u escapes. Everything else, including all other non-ASCII
// text, is copied unchanged, so an ordinary value reads the same as before. Thread-safe.
std::string javaScriptStringContent(std::string_view text);

// True when javaScriptStringContent(text) is well-formed UTF-8: `text` is UTF-8 apart from lone
// surrogates in the three-byte form. Thread-safe.
bool isJavaScriptStringText(std::string_view text);

}  // namespace portico::container
