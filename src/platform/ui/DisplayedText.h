#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portico::platform {

// The most characters the toolkit is given for one text of an alert (its title, message and
// button titles) or of a bar (its title, prompt and button titles). GTK lays a label's whole text
// out at once, so a page's megabyte-long alert would hold the main loop for seconds; a few
// thousand characters are more than a dialog or a bar can show anyway.
inline constexpr size_t kMaxDisplayedCharacters = 4096;

// `text` as it is handed to the toolkit: its first kMaxDisplayedCharacters characters (code
// points; a byte that does not start a well-formed UTF-8 sequence counts as one) followed by "…"
// when it is longer, never cut inside a UTF-8 sequence; `text` itself otherwise. Thread-safe.
std::string displayedText(std::string_view text);

}  // namespace portico::platform
