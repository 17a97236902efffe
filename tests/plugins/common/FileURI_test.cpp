/*
 * Runs pathFromFileURI over a table of texts and expected paths, then checks isNameForPage on
 * names in and out of UTF-8. Well-formed escapes are decoded exactly once, so %2541 gives %41, not
 * "A". A text that mixes raw and escaped spelling gives no path, and neither does a raw # or ?.
 */
#include "plugins/common/FileURI.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portico::plugins {
namespace {

// Each text reads as exactly one path, or as none when it could name two files.
TEST(FileURITest, ReadsEachTextAsOnePathOrNone) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // "100%" has no valid escape and stands as written, but "%41%" pairs a valid escape with a stray
  // percent sign and is refused. The last row passes its length, 13, because the literal would
  // otherwise end at the zero byte.
  const std::vector<Case> cases = {
      {"file:///d/keep%23old", "/d/keep#old"},
      {"file:///d/%3F%3F.bin", "/d/??.bin"},
      {"file:///d/50%25%20off%20%231%3F.txt", "/d/50% off #1?.txt"},
      {"file:///d/caf%C3%A9.txt", "/d/caf\xC3\xA9.txt"},
      {"file:///d/caf%E9.txt", "/d/caf\xE9.txt"},  // bytes, UTF-8 or not
      {"file:///h%231%3Fq=%2541/d", "/h#1?q=%41/d"},
      {"FILE://LocalHost/d/x", "/d/x"},
      {"file:/d/x", "/d/x"},
      {"file:///d/a b.txt", "/d/a b.txt"},  // raw spellings
      {"file:///d/caf\xC3\xA9.txt", "/d/caf\xC3\xA9.txt"},
      {"file:///d/50% off.txt", "/d/50% off.txt"},
      {"file:///d/100%", "/d/100%"},
      {"file:///d/%2e%2e/x", "/d/../x"},  // dot segments are the caller's to resolve
      {"file:///d/keep#old", std::nullopt},
      {"file:///d/keep?old", std::nullopt},
      {"file:///d/x#", std::nullopt},
      {"file:///d/a b%20c", std::nullopt},
      {"file:///d/%41%", std::nullopt},
      {"file:///d/a%2Fb", std::nullopt},
      {"file:///d/a%2f..", std::nullopt},
      {"file:///d/a%00b", std::nullopt},
      {"file://host/d/x", std::nullopt},
      {"file://", std::nullopt},
      {"file:d/x", std::nullopt},
      {"http://h/d/x", std::nullopt},
      {"/d/x", std::nullopt},
      {std::string("file:///d/a\0b", 13), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathFromFileURI(c.text), c.path) << c.text;
  }
}

// Characters that are special in a URI do not matter here, as the argument is a plain path.
TEST(FileURITest, OnlyUtf8NamesGoToAPage) {
  EXPECT_TRUE(isNameForPage("/d/caf\xC3\xA9 #?%.txt"));
  EXPECT_FALSE(isNameForPage("/d/caf\xE9.txt"));
  EXPECT_FALSE(isNameForPage("\xFF\xFE.bin"));
}

}  // namespace
}  // namespace portico::plugins
