#pragma once

#include <string_view>

namespace portico::platform::text {

// True when `text` (UTF-8) is written in Han, Hangul or kana (hiragana, katakana): it holds at
// least one letter of those scripts and no letter of any other. Marks, punctuation, digits and
// spaces belong to no script here ("山田・太郎", "ミュー" and "김 민준" are written so; "张 Wei",
// "Dr." and "" are not). Thread-safe.
bool writtenInHanHangulOrKana(std::string_view text);

}  // namespace portico::platform::text
