#include "platform/storage/Sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/Assertions.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using testing::ScopedEnv;

TEST(SandboxTest, HomeComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> porticoHome;
    std::optional<std::string> xdgDataHome;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/app-home", "/data", "/srv/app-home"},
      {std::nullopt, "/data", "/data/portico/com.example.app"},
      {"", "/data", "/data/portico/com.example.app"},
      // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
      {std::nullopt, "relative/data", "/home/someone/.local/share/portico/com.example.app"},
      {std::nullopt, std::nullopt, "/home/someone/.local/share/portico/com.example.app"},
  };
  ScopedEnv home("HOME", "/home/someone");
  for (const Case& c : cases) {
    ScopedEnv portico("PORTICO_HOME", c.porticoHome);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    auto path = Sandbox::homeFor("com.example.app");
    ASSERT_OK(path);
    EXPECT_EQ(path->string(), c.expected);
  }
}

TEST(SandboxTest, BundleIdentifierMustBeAFolderName) {
  ScopedEnv portico("PORTICO_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  for (const char* id : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(Sandbox::homeFor(id).ok()) << id;
  }
}

TEST(SandboxTest, FoldersAreCreatedOnDemandAndPrivate) {
  testing::TempDir dir;
  Sandbox sandbox(dir / "home");
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
  struct Case {
    std::filesystem::path path;
    const char* relative;
  };
  const Case cases[] = {
      {sandbox.documentsDirectory(), "Documents"},
      {sandbox.libraryDirectory(), "Library"},
      {sandbox.cachesDirectory(), "Library/Caches"},
      {sandbox.preferencesDirectory(), "Library/Preferences"},
      {sandbox.temporaryDirectory(), "tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path, dir / "home" / c.relative);
    EXPECT_TRUE(std::filesystem::is_directory(c.path)) << c.relative;
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.relative;
  }
  EXPECT_EQ(sandbox.homeDirectory(), dir / "home");
}

TEST(SandboxTest, OnlyAHomeTheApplicationMadeIsClaimed) {
  testing::TempDir dir;
  auto write = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  };
  // Missing or empty: made and marked.
  std::filesystem::create_directories(dir / "empty");
  for (const char* name : {"missing/deeper", "empty"}) {
    Sandbox sandbox(dir / name);
    EXPECT_TRUE(sandbox.claimHome(false).ok()) << name;
    EXPECT_TRUE(sandbox.isMarkedHome()) << name;
    EXPECT_TRUE(sandbox.claimHome(false).ok()) << name;  // marked: taken as it is
  }
  // A folder holding a user's files is refused and left as it was...
  write(dir / "user" / "tmp" / "keep.txt");
  Sandbox user(dir / "user");
  base::Status refused = user.claimHome(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().localizedDescription(),
      "the folder " + (dir / "user").string() + " is not a Portico home (it holds other files)");
  EXPECT_FALSE(user.isMarkedHome());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "user"), {}), 1);
  // ...unless it is the default location, the application's by its name.
  EXPECT_TRUE(user.claimHome(true).ok());
  EXPECT_TRUE(user.isMarkedHome());
  // A marker that is a link does not count.
  std::filesystem::create_directories(dir / "linked");
  std::filesystem::create_symlink(dir / "user" / Sandbox::kHomeMarkerName,
                                  dir / "linked" / Sandbox::kHomeMarkerName);
  EXPECT_FALSE(Sandbox(dir / "linked").isMarkedHome());
  // A file is no home.
  write(dir / "file");
  EXPECT_FALSE(Sandbox(dir / "file").claimHome(true).ok());
  // A home that cannot be written says so (a folder of /proc: no one, root included, makes
  // files there).
  const std::filesystem::path unwritable = "/proc/self/portico-home";
  base::Status notWritable = Sandbox(unwritable).claimHome(false);
  ASSERT_FALSE(notWritable.ok());
  EXPECT_EQ(notWritable.error().localizedDescription(),
            "the app home " + unwritable.string() + " is not writable");
}

}  // namespace
}  // namespace portico::platform
