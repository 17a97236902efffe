/*
 * Runs a table of path and folder pairs through pathLiesBeneath twice, without and with the folder
 * itself counting, and checks both answers against the row.
 */
#include "platform/storage/PathBeneath.h"

#include <gtest/gtest.h>

namespace portico::platform {
namespace {

TEST(PathBeneathTest, ComparesWholeComponentsOfAbsolutePaths) {
  struct Case {
    const char* path;
    const char* folder;
    bool beneath;  // strictly
    bool orSame;   // the folder itself counting
  };
  // A bare prefix match would fail here: "/home/apple/a.txt" begins with "/home/app", but the next
  // character is "l", not a slash. Relative or empty arguments give false even where the text
  // matches.
  const Case cases[] = {
      {"/home/app/Documents/a.txt", "/home/app", true, true},
      {"/home/app/Documents/a.txt", "/home/app/", true, true},
      {"/home/app", "/home/app", false, true},
      {"/home/app/", "/home/app", false, true},
      {"/home/app", "/home/app/", false, true},
      {"/home/apple/a.txt", "/home/app", false, false},
      {"/home/ap", "/home/app", false, false},
      {"/home", "/home/app", false, false},
      {"/etc/passwd", "/", true, true},
      {"/", "/", false, true},
      // Nothing is resolved: a ".." is a name here, so callers resolve or refuse it first.
      {"/home/app/../etc", "/home/app", true, true},
      {"home/app/a.txt", "home/app", false, false},
      {"home/app/a.txt", "/home/app", false, false},
      {"/home/app/a.txt", "", false, false},
      {"", "/home/app", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    // The two answers differ only in rows where path and folder are equal, a trailing slash aside.
    EXPECT_EQ(pathLiesBeneath(c.path, c.folder, false), c.beneath);
    EXPECT_EQ(pathLiesBeneath(c.path, c.folder, true), c.orSame);
  }
}

}  // namespace
}  // namespace portico::platform
