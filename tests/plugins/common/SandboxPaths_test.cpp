/*
 * Builds a folder tree with files and symbolic links in a temporary directory, then asks
 * writablePathInsideRoots about paths into it, with Documents and tmp as the roots. An accepted
 * path comes back resolved; a refused one gives nullopt.
 */
#include "plugins/common/SandboxPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;

TEST(SandboxPaths, AWriteTargetIsANameInsideTheRootsThatIsNoLink) {
  testing::TempDir dir;
  // Expected results are built from these strings, so returned paths must be spelled the way the
  // normalised roots are.
  const std::string docs = normalisedRoot(dir / "Documents");
  const std::string tmp = normalisedRoot(dir / "tmp");
  // Shares its leading text with Documents, so a bare string prefix check would wrongly accept it.
  fs::create_directories(dir / "Documents2");
  fs::create_directories(dir / "Documents" / "sub");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "victim.txt") << "keep";
  std::ofstream(dir / "Documents" / "old.wav") << "old";
  fs::create_symlink(dir / "outside" / "victim.txt", dir / "Documents" / "out.wav");
  // Even a link whose target lies inside the root is refused as the final name.
  fs::create_symlink(dir / "Documents" / "old.wav", dir / "Documents" / "in.wav");
  fs::create_symlink(dir / "outside" / "new.wav", dir / "Documents" / "dangling.wav");
  fs::create_symlink(dir / "outside", dir / "Documents" / "outdir");
  // A linked folder on the way is followed: tmpdir/a.wav lands in the other root and is accepted,
  // while outdir/victim.txt leaves both.
  fs::create_symlink(dir / "tmp", dir / "Documents" / "tmpdir");

  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {docs + "/a.wav", docs + "/a.wav"},
      {docs + "/old.wav", docs + "/old.wav"},
      {docs + "/sub/../a.wav", docs + "/a.wav"},
      {tmp + "/a.wav", tmp + "/a.wav"},
      {docs + "/tmpdir/a.wav", tmp + "/a.wav"},
      {docs + "/../outside/victim.txt", std::nullopt},
      {(dir / "outside" / "victim.txt").string(), std::nullopt},
      {(dir / "Documents2" / "a.wav").string(), std::nullopt},
      {"a.wav", std::nullopt},
      {"", std::nullopt},
      {docs + "/out.wav", std::nullopt},
      {docs + "/in.wav", std::nullopt},
      {docs + "/dangling.wav", std::nullopt},
      {docs + "/outdir/victim.txt", std::nullopt},
      {docs, std::nullopt},
      {docs + "/", std::nullopt},
      {docs + "/.", std::nullopt},
      {docs + "/sub/..", std::nullopt},
      {docs + std::string("/a\0b", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(writablePathInsideRoots(c.path, {docs, tmp}), c.expected);
  }
}

}  // namespace
}  // namespace portico::plugins
