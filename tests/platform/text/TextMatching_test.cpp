/*
 * Checks a text search that overlooks letter case and accents, and a full date written for the
 * local time zone.
 */
#include "platform/text/TextMatching.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::platform::text {
namespace {

TEST(TextMatching, ContainsIgnoringCaseAndDiacritics) {
  struct Case {
    const char* text;
    const char* search;
    bool contains;
  };
  // An empty search finds nothing, ß counts as ss on either side, and an invalid byte does not
  // hide a match after it.
  for (Case c :
       {Case{"Zoë", "zoe", true}, Case{"Zoë", "ZOË", true}, Case{"Zoë", "Zoe", true},
        Case{"Zoe", "zoë", true}, Case{"Straße", "STRASSE", true}, Case{"Ångström", "angs", true},
        Case{"Zoë", "zoey", false}, Case{"Zoë", "", false}, Case{"", "a", false},
        Case{"+1 555 0100", "555 01", true}, Case{"bad \xff utf8", "UTF8", true},
        Case{"ABC-xyz_09 @[`{", "abc-XYZ_09 @[`{", true}, Case{"xAAAB", "aab", true},
        Case{"ABC", "abcd", false}, Case{"ABC", "日", false}, Case{"Strasse", "ß", true}}) {
    EXPECT_EQ(containsIgnoringCaseAndDiacritics(c.text, c.search), c.contains)
        << c.text << " / " << c.search;
  }
}

TEST(TextMatching, FullDateInTheLocalTimeZone) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  const testing::ScopedEnv utc("TZ", "UTC");
  // Makes the C library take up the new TZ; at time 0 a zone west of Greenwich is still in 1969.
  tzset();
  std::string text = localizedFullDateDescription(0);
  EXPECT_NE(text.find("1970"), std::string::npos) << text;
}

}  // namespace
}  // namespace portico::platform::text
