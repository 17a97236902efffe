#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/text/Scripts.h"

namespace portico::platform::text {

bool writtenInHanHangulOrKana(std::string_view text) {
  // ASCII holds no letter of those scripts: most names need no look-up.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool found = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A byte that starts no character is no letter of those scripts.
    if (c < 0) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (U_FAILURE(status)) return false;
    switch (script) {
      case USCRIPT_HAN:
      case USCRIPT_HANGUL:
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA:
      case USCRIPT_KATAKANA_OR_HIRAGANA:
        found = true;
        break;
      // Marks, punctuation, digits and spaces are shared by every script.
      case USCRIPT_COMMON:
      case USCRIPT_INHERITED:
        break;
      default:
        return false;
    }
  }
  return found;
}

}  // namespace portico::platform::text
