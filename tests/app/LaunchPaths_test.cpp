#include "app/LaunchPaths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class LaunchPathsTest : public ::testing::Test {
 protected:
  LaunchPathsTest() {
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "file") << "not a folder";
    fs::create_directories(dir_ / "home" / "tmp");
  }

  testing::TempDir dir_;
};

// Folders named in any UTF-8 hold the home; a name in other bytes is refused, named as the log
// shows it.
TEST_F(LaunchPathsTest, AHomeNamedInBytesThatAreNotUtf8IsRefusedNamingIt) {
  EXPECT_EQ(unusableHome(dir_ / "Portico H\u00e9l\u00e8ne \u0414\u0430"), std::nullopt);
  EXPECT_EQ(unusableHome("relative home"), std::nullopt);
  std::optional<std::string> refused = unusableHome(dir_ / "j\xFCrgen m\xFCller");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "the app home " + dir_.str() +
                          "/j\\xfcrgen m\\xfcller is named in bytes that are not UTF-8, and the "
                          "web view keeps its data only in folders named in UTF-8; name another "
                          "home with --home DIR or PORTICO_HOME.");
}

TEST_F(LaunchPathsTest, ATemporaryFolderIsAnAbsoluteUtf8FolderThatTakesFiles) {
  const std::string latin1 = (dir_ / "tmp-\xFC").string();
  fs::create_directories(latin1);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {(dir_ / "folder").string(), std::nullopt},
      {"", "is not an absolute path"},
      {"tmp", "is not an absolute path"},
      {(dir_ / "missing").string(), "does not exist"},
      {(dir_ / "file").string(), "is not a folder"},
      {(dir_ / "file" / "below").string(), "cannot be reached: Not a directory"},
      {latin1,
       "is named in bytes that are not UTF-8 (the web view's temporary files need a UTF-8 name)"},
  };
  for (const auto& [folder, problem] : cases) {
    EXPECT_EQ(unusableTemporaryFolder(folder), problem) << folder;
  }
}

// A TMPDIR that cannot take files gives way to the home's own temporary folder; one that can is
// kept; when neither can, the launch is refused naming TMPDIR.
TEST_F(LaunchPathsTest, AnUnusableTmpdirGivesWayToTheHomesTemporaryFolder) {
  {
    ScopedEnv tmpdir("TMPDIR", (dir_ / "folder").string());
    ASSERT_TRUE(useUsableTemporaryFolder(dir_ / "home" / "tmp").ok());
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), (dir_ / "folder").string());
  }
  for (const fs::path& given : {dir_ / "missing", dir_ / "file"}) {
    ScopedEnv tmpdir("TMPDIR", given.string());
    ASSERT_TRUE(useUsableTemporaryFolder(dir_ / "home" / "tmp").ok()) << given;
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), (dir_ / "home" / "tmp").string()) << given;
  }
  ScopedEnv tmpdir("TMPDIR", (dir_ / "missing").string());
  base::Status refused = useUsableTemporaryFolder(dir_ / "home" / "none");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().localizedDescription(),
            "TMPDIR " + (dir_ / "missing").string() +
                " does not exist, and the app home's temporary folder " +
                (dir_ / "home" / "none").string() + " does not exist either.");
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), (dir_ / "missing").string());
}

// A bundle named in UTF-8 is read where it is; one named in other bytes through a link in the
// home, made anew at each launch; a name in the home taken by something else refuses the launch.
TEST_F(LaunchPathsTest, ABundleNamedInOtherBytesIsReachedThroughALinkInTheHome) {
  const fs::path utf8 = dir_ / "B\u00fcndle \u2014 x";
  const fs::path latin1 = dir_ / "B\xFCndle";
  const fs::path other = dir_ / "Other \xFF";
  for (const fs::path& bundle : {utf8, latin1, other}) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "Info.plist") << bundle.filename().string();
  }
  const fs::path home = dir_ / "home";
  base::Result<fs::path> same = bundleReachableByWebView(utf8, home);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, utf8);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / kBundleLinkName)));

  for (const fs::path& bundle : {other, latin1}) {
    base::Result<fs::path> linked = bundleReachableByWebView(bundle, home);
    ASSERT_TRUE(linked.ok()) << linked.error().localizedDescription();
    EXPECT_EQ(*linked, home / kBundleLinkName);
    EXPECT_EQ(fs::read_symlink(*linked), bundle);
    std::ifstream info(*linked / "Info.plist");
    std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, bundle.filename().string());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "Library" / "Bundle.new")));

  // Reached from a relative name, the link holds the absolute one.
  const fs::path working = fs::current_path();
  ASSERT_EQ(::chdir(dir_.str().c_str()), 0);
  base::Result<fs::path> relative = bundleReachableByWebView("B\xFCndle", home);
  ASSERT_EQ(::chdir(working.c_str()), 0);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(fs::read_symlink(*relative), latin1);

  fs::remove(home / kBundleLinkName);
  fs::create_directories(home / kBundleLinkName / "kept");
  base::Result<fs::path> taken = bundleReachableByWebView(latin1, home);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().localizedDescription(),
            "the bundle folder " + dir_.str() +
                "/B\\xfcndle is named in bytes that are not UTF-8, which the web view cannot open, "
                "and the link to it in the app home, " +
                (home / kBundleLinkName).string() + ", is taken by something that is not a link.");
  EXPECT_TRUE(fs::is_directory(home / kBundleLinkName / "kept"));
}

}  // namespace
}  // namespace portico::app
