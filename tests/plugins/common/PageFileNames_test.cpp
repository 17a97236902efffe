/*
 * Checks the UTF-8 test for one name and the filter that applies it to a whole listing.
 */
#include "plugins/common/PageFileNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::plugins {
namespace {

TEST(PageFileNamesTest, OnlyUtf8NamesGoToAPage) {
  EXPECT_TRUE(isNameForPage("/d/caf\xC3\xA9 #?%.txt"));
  EXPECT_FALSE(isNameForPage("/d/caf\xE9.txt"));
  EXPECT_FALSE(isNameForPage("\xFF\xFE.bin"));
  std::vector<std::string> names = {"a", "caf\xE9", "b #?%", "\xFF"};
  // The vector is edited in place, keeping its order; the returned note counts what was dropped.
  EXPECT_EQ(keepNamesForPage(names, "/d"),
            "Left out of the listing of '/d': 2 entries whose names are not UTF-8");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b #?%"}));
  // Nothing is left to drop, so the note is empty.
  EXPECT_EQ(keepNamesForPage(names, "/d"), "");
}

}  // namespace
}  // namespace portico::plugins
