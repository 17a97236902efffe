#pragma once

#include <string>
#include <string_view>

namespace portico::platform::text {

// True when `text` contains `search`, both compared after canonical decomposition, removal of
// combining marks and full case folding ("Zoë" contains "zoe", "ZOË" and "Zo"). An empty `search`
// is never contained. Invalid UTF-8 is compared after replacing bad sequences. Thread-safe.
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view search);

// `text` folded as containsIgnoringCaseAndDiacritics() compares it, in UTF-8: fold a search text
// once and test many texts with containsFolded(). Thread-safe.
std::string foldCaseAndDiacritics(std::string_view text);
// True when the folded form of `text` contains `foldedSearch` (non-empty, from
// foldCaseAndDiacritics()).
bool containsFolded(std::string_view text, std::string_view foldedSearch);

// The description of the time `secondsSince1970` in the current locale with the full date and
// time styles, in the local time zone ("Thursday, January 1, 1970 at 12:00:00 AM Coordinated
// Universal Time" in English under UTC). Thread-safe.
std::string localizedFullDateDescription(double secondsSince1970);
// The day of the time `secondsSince1970` in the current locale with the long date style and no
// time, in the local time zone ("January 1, 1970" in English under UTC). Thread-safe.
std::string localizedDateDescription(double secondsSince1970);

}  // namespace portico::platform::text
