#include "http/WireFileStream.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"

namespace portico::http {
namespace {

namespace fs = std::filesystem;

// The engine's own files are made new, for this user alone whatever the umask; a name something
// else holds already (a file, a link to a file, a link to nothing yet) fails with EEXIST and is
// left as it was, and nothing is written through a link.
TEST(WireFileStreamTest, TheEnginesFilesAreNewAndPrivate) {
  testing::TempDir dir;
  const mode_t umask = ::umask(0);
  auto made = WireFileStream::create((dir / "fresh").string());
  ::umask(umask);
  ASSERT_TRUE(made.ok()) << made.error().localizedDescription();
  ASSERT_TRUE((*made)->write(reinterpret_cast<const uint8_t*>("abc"), 3).ok());
  ASSERT_TRUE((*made)->close().ok());
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::readFile(dir / "fresh"), "abc");

  const fs::path target = dir / "target";
  testing::writeFile(target, testing::bytes("kept"));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a file", [&](const fs::path& at) { testing::writeFile(at, testing::bytes("theirs")); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(target, at); }},
      {"a link to nothing yet", [&](const fs::path& at) { fs::create_symlink(dir / "new", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir / (std::string("planted ") + c.name);
    c.plant(at);
    auto planted = WireFileStream::create(at.string());
    ASSERT_FALSE(planted.ok());
    EXPECT_EQ(planted.error().code(), EEXIST);
  }
  EXPECT_EQ(testing::readFile(dir / "planted a file"), "theirs");
  EXPECT_EQ(testing::readFile(target), "kept");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace portico::http
