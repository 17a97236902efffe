/*
 * Runs displayedText over a table of texts and expected results to pin down where a long text is
 * cut and what is appended to the cut. The lengths derive from kMaxDisplayedCharacters, so the
 * table follows that limit if it changes.
 */
#include "platform/ui/DisplayedText.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::platform {
namespace {

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DisplayedTextTest, LongTextsAreCutAfterTheLimitInCharactersWithoutSplittingOne) {
  const size_t n = kMaxDisplayedCharacters;
  const std::string ellipsis = "\xE2\x80\xA6";
  // The "mixed" text is one "x" and n four-byte characters, n + 1 in all, so n - 1 of them stay
  // behind the "x". The "megabyte" piece is two characters in three bytes, hence n / 2 pieces,
  // which needs an even n.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"short", "Sure?", "Sure?"},
      {"empty", "", ""},
      {"exactly the limit", repeat("a", n), repeat("a", n)},
      {"one over", repeat("a", n + 1), repeat("a", n) + ellipsis},
      // Counted in characters, not bytes: two-, three- and four-byte ones.
      {"two-byte", repeat("\xC3\xA9", n) + "\xC3\xA9", repeat("\xC3\xA9", n) + ellipsis},
      {"three-byte at the limit", repeat("\xE4\xB8\xAD", n), repeat("\xE4\xB8\xAD", n)},
      {"mixed", "x" + repeat("\xF0\x9F\x98\x80", n),
       "x" + repeat("\xF0\x9F\x98\x80", n - 1) + ellipsis},
      // A byte that starts no sequence is one character.
      {"ill-formed", repeat("\xFF", n + 5), repeat("\xFF", n) + ellipsis},
      {"a megabyte", repeat("\xC3\xA9 ", 512 * 1024), repeat("\xC3\xA9 ", n / 2) + ellipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayedText(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace portico::platform
