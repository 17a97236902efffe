/*
 * Walks the text by whole characters to the byte offset where the limit falls, and cuts there.
 */
#include "platform/ui/DisplayedText.h"

#include "base/Text.h"

namespace portico::platform {

std::string displayedText(std::string_view text) {
  size_t at = 0;
  for (size_t characters = 0; at < text.size() && characters < kMaxDisplayedCharacters;
       ++characters) {
    size_t length = base::text::utf8SequenceLength(text, at);
    // Stepping one byte when the length is 0 keeps the loop advancing on malformed input.
    at += length == 0 ? 1 : length;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
}

}  // namespace portico::platform
