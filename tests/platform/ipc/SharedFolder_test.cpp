#include "platform/ipc/SharedFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/support/Assertions.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

TEST(SharedFolderTest, SafeFileNames) {
  struct Case {
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {"org.SharedUDID.slot.7", "org.SharedUDID.slot.7.pb"},
      {"..", "%2E..pb"},
      {".hidden", "%2Ehidden.pb"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd.pb"},
      {"a b/c", "a%20b%2Fc.pb"},
      {std::string("x\0y", 3), "x%00y.pb"},
      {"é", "%C3%A9.pb"},
      {"100%", "100%25.pb"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeFileName(c.name, ".pb"), c.expected) << c.name;

  // Long names are cut to a readable prefix plus a hash of the whole name, so names that share
  // the prefix still differ.
  const std::string a = safeFileName(std::string(500, '/') + "a", ".pb", 40);
  const std::string b = safeFileName(std::string(500, '/') + "b", ".pb", 40);
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 20u + 1 + 32 + 3);
  EXPECT_EQ(a.rfind("%2F", 0), 0u);
  EXPECT_EQ(a.find('/'), std::string::npos);
  EXPECT_EQ(a.substr(0, a.find('~')).size() % 3, 0u);  // cut on whole escapes
}

TEST(SharedFolderTest, PrivateFolders) {
  testing::TempDir dir;
  const fs::path made = dir.path() / "a" / "b";
  ASSERT_OK(ensurePrivateFolder(made));
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_OK(ensurePrivateFolder(made));  // already there

  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(ensurePrivateFolder(open).ok());
  EXPECT_FALSE(ensurePrivateFolder("").ok());
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(ensurePrivateFolder(link).ok());  // a symbolic link is not taken for the folder
  const fs::path file = dir.path() / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(ensurePrivateFolder(file).ok());
}

TEST(SharedFolderTest, FolderFollowsTheEnvironment) {
  const char* shared = getenv("PORTICO_SHARED");
  const std::string savedShared = shared ? shared : "";
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";

  setenv("PORTICO_SHARED", "/x/shared", 1);
  EXPECT_EQ(sharedFolder("pasteboards"), fs::path("/x/shared/pasteboards"));
  unsetenv("PORTICO_SHARED");
  setenv("XDG_RUNTIME_DIR", "/run/user/42", 1);
  EXPECT_EQ(sharedFolder("pasteboards"), fs::path("/run/user/42/portico-pasteboards"));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(sharedFolder("apps"), fs::path("/tmp/portico-" + std::to_string(getuid())) / "apps");

  if (shared) setenv("PORTICO_SHARED", savedShared.c_str(), 1);
  if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

}  // namespace
}  // namespace portico::platform
