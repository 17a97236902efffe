#include "platform/ipc/SharedFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Assertions.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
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

// Another user of the machine that a folder may belong to (root can make one for it).
constexpr uid_t kOtherUser = 65534;

// A missing folder is made private; an existing one is taken only when it is this user's own, as
// the descriptors of every level on the way say: a folder of another user, one others may write,
// a link, a file, or a folder on a way that passes a link, a folder of another user or one that
// others may write (where they could put a folder of theirs in its place) is refused, saying why,
// and nothing is made through a link. A folder in a sticky folder that all may write, such as
// /tmp, is this user's own.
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
  ASSERT_OK(ensurePrivateFolder(made.string() + "/"));

  // Where the links lead: a private folder of this user's, in which nothing is made.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);

  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes the folder at the path
    std::string why;                            // what the refusal says; empty: taken
    bool needsRoot = false;
    const char* under = "folder";  // the folder's path under the case's own folder
  };
  auto folderWithMode = [](mode_t mode) {
    return [mode](const fs::path& path) {
      fs::create_directory(path);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
  };
  auto parentWithMode = [](mode_t mode) {
    return [mode](const fs::path& path) { ASSERT_EQ(chmod(path.parent_path().c_str(), mode), 0); };
  };
  auto otherUsers = [](const fs::path& path) {
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  };
  auto linkTo = [](const fs::path& target) {
    return [target](const fs::path& link) {
      fs::remove_all(link);
      fs::create_directory_symlink(target, link);
    };
  };
  const std::vector<Case> cases = {
      {"open", folderWithMode(0777), "can be written by other users (mode 0777)"},
      {"group", folderWithMode(0770), "can be written by other users (mode 0770)"},
      {"sticky", folderWithMode(01777), "can be written by other users (mode 1777)"},
      {"link", linkTo(elsewhere), "is a symbolic link"},
      {"file", [](const fs::path& path) { testing::writeFile(path, testing::bytes("x")); },
       "is not a folder"},
      {"parent link", [&](const fs::path& path) { linkTo(elsewhere)(path.parent_path()); },
       "/parent link, which is a symbolic link"},
      {"grandparent link",
       [&](const fs::path& path) {
         fs::create_directory(elsewhere / "mid");
         linkTo(elsewhere)(path.parent_path().parent_path());
       },
       "/grandparent link, which is a symbolic link", false, "mid/folder"},
      {"open parent", parentWithMode(0777),
       "/open parent, which other users can write (mode 0777)"},
      {"group parent", parentWithMode(0775),
       "/group parent, which other users can write (mode 0775)"},
      // As in /tmp: others may make folders beside it, but not move it away.
      {"sticky parent", parentWithMode(01777), ""},
      {"another-users",
       [&](const fs::path& path) {
         folderWithMode(0700)(path);
         otherUsers(path);
       },
       "belongs to user 65534", true},
      {"another-users in a sticky parent",
       [&](const fs::path& path) {
         parentWithMode(01777)(path);
         folderWithMode(0700)(path);
         otherUsers(path);
       },
       "belongs to user 65534", true},
      // What another user made first: the folder in it is this user's, but the other user may
      // move it away and put one of theirs in its place.
      {"inside-another-users",
       [&](const fs::path& path) {
         parentWithMode(0755)(path);
         otherUsers(path.parent_path());
       },
       "/inside-another-users, which belongs to user 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;  // only root can give a folder to another user
    const fs::path folder = dir.path() / c.name / c.under;
    fs::create_directories(folder.parent_path());
    c.make(folder);
    base::Status status = ensurePrivateFolder(folder);
    if (c.why.empty()) {
      EXPECT_OK(status);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().localizedDescription().find(c.why), std::string::npos)
        << status.error().localizedDescription();
    EXPECT_FALSE(fs::exists(elsewhere / "folder"));
    EXPECT_FALSE(fs::exists(elsewhere / "mid" / "folder"));
  }
  EXPECT_FALSE(ensurePrivateFolder("").ok());
}

// The shared folder when it is this user's own; otherwise the application's own stand-in, made
// private, with one line in the log that says which folder was refused, why, and where the work
// goes instead. Two calls on the same environment choose the same folder.
TEST(SharedFolderTest, AFolderNotThisUsersOwnGivesWayToTheApplicationsOwn) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  testing::TempDir dir;
  testing::ScopedEnv shared("PORTICO_SHARED", (dir.path() / "shared").string());
  const fs::path own = dir.path() / "home" / "own";
  int asked = 0;
  auto ownFolder = [&] {
    ++asked;
    return own;
  };
  testing::LogCapture log;
  log.start();
  base::Result<fs::path> chosen = sharedFolderOrOwn("apps", ownFolder, "URLs from later starts");
  ASSERT_OK(chosen);
  EXPECT_EQ(*chosen, dir.path() / "shared" / "apps");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(log.lines().empty());

  // Someone else can write the shared folder now.
  ASSERT_EQ(chmod((dir.path() / "shared" / "apps").c_str(), 0777), 0);
  for (int start = 0; start < 2; ++start) {
    chosen = sharedFolderOrOwn("apps", ownFolder, "URLs from later starts");
    ASSERT_OK(chosen);
    EXPECT_EQ(*chosen, own);
  }
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find("The shared folder " + (dir.path() / "shared" / "apps").string() +
                                " can be written by other users (mode 0777), so it is not this "
                                "user's own: URLs from later starts go through " +
                                own.string() + " instead."),
            std::string::npos)
      << log.lines()[0];

  // Another user's link where the shared folder's parent would be, as "/tmp/portico-<uid>" may
  // be without XDG_RUNTIME_DIR: it is not followed, whatever it leads to.
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs / "apps");
  ASSERT_EQ(chmod(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chmod((theirs / "apps").c_str(), 0700), 0);
  fs::create_directory_symlink(theirs, dir.path() / "linked");
  testing::ScopedEnv linked("PORTICO_SHARED", (dir.path() / "linked").string());
  chosen = sharedFolderOrOwn("apps", ownFolder, "URLs from later starts");
  ASSERT_OK(chosen);
  EXPECT_EQ(*chosen, own);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[2].find("is inside " + (dir.path() / "linked").string() +
                                ", which is a symbolic link"),
            std::string::npos)
      << log.lines()[2];

  // A stand-in that is not private either is no way out.
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  EXPECT_FALSE(sharedFolderOrOwn("apps", ownFolder, "URLs from later starts").ok());
}

TEST(SharedFolderTest, FolderFollowsTheEnvironment) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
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
