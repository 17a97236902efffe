#include "platform/storage/Sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage/FolderWalk.h"
#include "tests/support/Assertions.h"
#include "tests/support/BindMounts.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using testing::ScopedEnv;

TEST(SandboxTest, HomeComesFromTheEnvironment) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  testing::TempDir user;
  const std::string share = (user.path() / ".local/share/portico/com.example.app").string();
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
      {std::nullopt, "relative/data", share},
      {std::nullopt, std::nullopt, share},
  };
  ScopedEnv home("HOME", user.path().string());
  for (const Case& c : cases) {
    ScopedEnv portico("PORTICO_HOME", c.porticoHome);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    auto path = Sandbox::homeFor("com.example.app");
    ASSERT_OK(path);
    EXPECT_EQ(path->string(), c.expected);
  }
}

// A home that would lie in a user's folder that is not there (a system account's HOME) is not
// made there: the launch says why and how to name one. A home named otherwise needs no HOME.
TEST(SandboxTest, NoHomeIsMadeInAUsersFolderThatIsNotThere) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  testing::TempDir dir;
  const std::string missing = (dir.path() / "nonexistent").string();
  const std::string file = (dir.path() / "file").string();
  std::ofstream(file) << "x";
  ScopedEnv portico("PORTICO_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  const struct {
    std::optional<std::string> home;
    std::string said;
  } cases[] = {
      {missing, "No application home: HOME \"" + missing +
                    "\" is not a folder that exists; name one with --home DIR or PORTICO_HOME"},
      {file, "No application home: HOME \"" + file +
                 "\" is not a folder that exists; name one with --home DIR or PORTICO_HOME"},
      {"relative",
       "No application home: HOME \"relative\" is not a folder that exists; name one "
       "with --home DIR or PORTICO_HOME"},
      {std::nullopt,
       "No application home: HOME is not set; name one with --home DIR or PORTICO_HOME"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto path = Sandbox::homeFor("com.example.app");
    ASSERT_FALSE(path.ok()) << c.said;
    EXPECT_EQ(path.error().localizedDescription(), c.said);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  ScopedEnv home("HOME", missing);
  ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  auto path = Sandbox::homeFor("com.example.app");
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir.path() / "portico/com.example.app");
}

TEST(SandboxTest, BundleIdentifierMustBeAFolderName) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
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

void writeFile(const std::filesystem::path& path, std::string_view text = "x") {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The refusal of claimHome() as another user sees it: a child process that runs as nobody when
// the test runs as root (root passes every permission check). Without root, the folders the
// cases lock are locked from the test's own user by their modes, which bind it too.
std::string claimAsAnotherUser(const std::filesystem::path& home, bool adoptUnmarked) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    base::Status claim = Sandbox(home).claimHome(adoptUnmarked);
    const std::string text = claim.ok() ? "claimed" : claim.error().localizedDescription();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return text;
}

std::string ownerName(uid_t uid) {
  struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// Homes that are refused say why: a folder the user cannot open, search or write by its owner and
// mode (never "holds other files"), a file where a folder of the home belongs by that folder.
TEST(SandboxTest, RefusedHomesSayTheRealCause) {
  testing::TempDir dir;
  // Another user reaches the test's folders only through a searchable root.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string owner = "owner " + ownerName(::geteuid());
  auto markedHome = [&](const std::string& name) {
    const std::filesystem::path home = dir / name;
    EXPECT_TRUE(Sandbox(home).claimHome(false).ok()) << name;
    return home;
  };
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> make;
    bool asAnotherUser;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"locked",
       [&] {
         const std::filesystem::path home = markedHome("locked");
         writeFile(home / "Documents" / "page.txt");
         EXPECT_EQ(::chmod(home.c_str(), 0), 0);
         return home;
       },
       true,
       "the app home " + (dir / "locked").string() + " cannot be opened: permission denied (" +
           owner + ", mode 0000)"},
      {"locked-unmarked",
       [&] {
         const std::filesystem::path home = dir / "locked-unmarked";
         writeFile(home / "notes.txt");
         EXPECT_EQ(::chmod(home.c_str(), 0), 0);
         return home;
       },
       true,
       "the app home " + (dir / "locked-unmarked").string() +
           " cannot be opened: permission denied (" + owner + ", mode 0000)"},
      {"behind-a-locked-folder",
       [&] {
         const std::filesystem::path above = dir / "private";
         std::filesystem::create_directories(above / "home");
         EXPECT_EQ(::chmod(above.c_str(), 0), 0);
         return above / "home";
       },
       true,
       "the app home " + (dir / "private" / "home").string() +
           " cannot be reached: permission denied (" + owner + ", mode 0000)"},
      {"read-only",
       [&] {
         const std::filesystem::path home = markedHome("read-only");
         EXPECT_EQ(::chmod(home.c_str(), 0555), 0);
         return home;
       },
       true,
       "the app home " + (dir / "read-only").string() + " is not writable: permission denied (" +
           owner + ", mode 0555)"},
      {"caches-file",
       [&] {
         const std::filesystem::path home = markedHome("caches-file");
         writeFile(home / "Library" / "Caches");
         return home;
       },
       false,
       "the app home " + (dir / "caches-file").string() +
           " holds a file where its folder Library/Caches belongs; move it away or name "
           "another home"},
      {"documents-file",
       [&] {
         const std::filesystem::path home = markedHome("documents-file");
         writeFile(home / "Documents");
         return home;
       },
       false,
       "the app home " + (dir / "documents-file").string() +
           " holds a file where its folder Documents belongs; move it away or name "
           "another home"},
      {"file",
       [&] {
         writeFile(dir / "file");
         return dir / "file";
       },
       false, "the app home " + (dir / "file").string() + " is not a folder"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path home = c.make();
    std::string refusal;
    if (c.asAnotherUser) {
      refusal = claimAsAnotherUser(home, false);
    } else {
      base::Status claim = Sandbox(home).claimHome(false);
      refusal = claim.ok() ? "claimed" : claim.error().localizedDescription();
    }
    EXPECT_EQ(refusal, c.message) << c.name;
  }
  // The folders locked for the cases are opened again so that the test folder can go.
  for (const char* name : {"locked", "locked-unmarked", "private", "read-only"}) {
    ::chmod((dir / name).c_str(), 0700);
  }
}

// A home restored with loose modes is made private: folders 0700, files 0600, the owner's own
// rights kept; links are neither followed nor changed, and what they point at is left alone.
TEST(SandboxTest, MakePrivateTakesOtherUsersRightsWithoutFollowingLinks) {
  testing::TempDir dir;
  const std::filesystem::path home = dir / "home";
  Sandbox sandbox(home);
  ASSERT_TRUE(sandbox.claimHome(false).ok());
  writeFile(home / "Library" / "Keychain" / "keychain.plist");
  writeFile(home / "Library" / "Cookies" / "Cookies.sqlite");
  writeFile(home / "Documents" / "deep" / "er" / "page.txt");
  writeFile(home / "Documents" / "run.sh");
  writeFile(dir / "outside" / "secret.txt");
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "outside" / "secret.txt").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "outside", home / "Documents" / "linked-folder");
  std::filesystem::create_symlink(dir / "outside" / "secret.txt", home / "Documents" / "linked");
  ASSERT_EQ(::mkfifo((home / "tmp-pipe").c_str(), 0644), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.is_symlink() || entry.is_fifo()) continue;
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0);
  }
  ASSERT_EQ(::chmod((home / "Documents" / "run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);

  Sandbox::Tidied made = sandbox.makePrivate();
  EXPECT_EQ(made.failed, 0u) << made.firstFailure;
  EXPECT_FALSE(made.cut);
  // The home, its marker, Library, Keychain, Cookies, Documents, deep, er and four files.
  EXPECT_EQ(made.changed, 12u) << made.summary();
  ASSERT_EQ(made.examples.size(), Sandbox::kTidiedExamples);
  EXPECT_EQ(made.examples[0], ". (0755)");
  EXPECT_NE(made.summary().find(" and 8 more"), std::string::npos) << made.summary();
  for (const char* folder : {"", "Library", "Library/Keychain", "Documents/deep/er"}) {
    EXPECT_EQ(modeOf(home / folder), 0700u) << folder;
  }
  for (const char* file : {"Library/Keychain/keychain.plist", "Library/Cookies/Cookies.sqlite",
                           "Documents/deep/er/page.txt", Sandbox::kHomeMarkerName}) {
    EXPECT_EQ(modeOf(home / file), 0600u) << file;
  }
  EXPECT_EQ(modeOf(home / "Documents" / "run.sh"), 0700u);
  EXPECT_EQ(modeOf(home / "tmp-pipe"), 0644u);
  EXPECT_EQ(modeOf(dir / "outside"), 0755u);
  EXPECT_EQ(modeOf(dir / "outside" / "secret.txt"), 0644u);
  // Nothing is left to change.
  EXPECT_EQ(sandbox.makePrivate().changed, 0u);
}

// Emptying the temporary folder removes everything in it, at any depth, links as links: what a
// link in it points at stays, and a temporary folder that is a link is not emptied at all.
TEST(SandboxTest, EmptyingTheTemporaryFolderFollowsNoLink) {
  testing::TempDir dir;
  const std::filesystem::path home = dir / "home";
  Sandbox sandbox(home);
  ASSERT_TRUE(sandbox.claimHome(false).ok());
  writeFile(home / "tmp" / "left.txt");
  writeFile(home / "tmp" / "a" / "b" / "c.txt");
  writeFile(dir / "outside" / "keep.txt");
  std::filesystem::create_symlink(dir / "outside", home / "tmp" / "linked");
  writeFile(home / "Documents" / "page.txt");

  Sandbox::Tidied emptied = sandbox.emptyTemporaryDirectory();
  EXPECT_EQ(emptied.failed, 0u) << emptied.firstFailure;
  EXPECT_EQ(emptied.changed, 5u) << emptied.summary();
  EXPECT_TRUE(std::filesystem::is_directory(home / "tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(home / "tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(home / "Documents" / "page.txt"));

  std::filesystem::remove(home / "tmp");
  std::filesystem::create_symlink(dir / "outside", home / "tmp");
  EXPECT_EQ(sandbox.emptyTemporaryDirectory().changed, 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep.txt"));
}

// Folders of the same disk bound into the home (into tmp and Documents), and a file bound over
// one of the home's, are not the application's: the start's tidying neither empties nor changes
// them, however the mounts are told apart (statx's mount id, else the descriptor's fdinfo), and
// does everything else it should.
class SandboxBoundFoldersTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(MountIds, SandboxBoundFoldersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fdinfo" : "Statx"; });

TEST_P(SandboxBoundFoldersTest, TheTidyingLeavesWhatIsBoundIntoTheHomeAlone) {
  testing::TempDir dir;
  const std::filesystem::path home = dir / "home";
  const std::filesystem::path outside = dir / "outside";
  Sandbox sandbox(home);
  ASSERT_TRUE(sandbox.claimHome(false).ok());
  writeFile(outside / "secret.txt");
  writeFile(outside / "deeper" / "note.txt");
  writeFile(dir / "single.txt");
  writeFile(home / "tmp" / "left.txt");
  writeFile(home / "Documents" / "page.txt");
  writeFile(home / "Documents" / "over.txt");
  for (const char* target : {"tmp/bound", "Documents/bound"}) {
    std::filesystem::create_directories(home / target);
  }
  for (const std::filesystem::path& path : {outside, outside / "deeper", home / "Documents",
                                            home / "tmp" / "bound", home / "Documents" / "bound"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  for (const std::filesystem::path& path :
       {outside / "secret.txt", outside / "deeper" / "note.txt", dir / "single.txt",
        home / "Documents" / "page.txt", home / "Documents" / "over.txt"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  const int status = testing::runWithBindMounts(
      {{outside, home / "tmp" / "bound"},
       {outside, home / "Documents" / "bound"},
       {dir / "single.txt", home / "Documents" / "over.txt"}},
      [&] {
        readMountIdsFromFdinfoForTesting(GetParam());
        const Sandbox::Tidied emptied = sandbox.emptyTemporaryDirectory();
        const Sandbox::Tidied made = sandbox.makePrivate();
        // The tmp's own file; the home's loose tmp, Documents and page.txt.
        return emptied.changed == 1 && made.changed == 3 ? 0 : 1;
      });
  if (status == testing::kBindMountsRefused) GTEST_SKIP() << "no bind mounts here";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(outside / "secret.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside / "deeper" / "note.txt"));
  for (const std::filesystem::path& path : {outside, outside / "deeper"}) {
    EXPECT_EQ(modeOf(path), 0755u) << path;
  }
  for (const std::filesystem::path& path :
       {outside / "secret.txt", outside / "deeper" / "note.txt", dir / "single.txt"}) {
    EXPECT_EQ(modeOf(path), 0644u) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(home / "tmp" / "left.txt"));
  EXPECT_EQ(modeOf(home / "Documents" / "page.txt"), 0600u);
  EXPECT_EQ(modeOf(home / "Documents"), 0700u);
  EXPECT_EQ(modeOf(home / "tmp"), 0700u);
}

// Folders mounted in the place of the home's own folders (tmp and Documents themselves, not
// something in them) are another's: the emptying of tmp leaves the folder bound there whole, and
// making the home private leaves its modes.
TEST_P(SandboxBoundFoldersTest, FoldersMountedInThePlaceOfTheHomesOwnAreLeftWhole) {
  testing::TempDir dir;
  const std::filesystem::path home = dir / "home";
  Sandbox sandbox(home);
  ASSERT_TRUE(sandbox.claimHome(false).ok());
  for (const char* folder : {"temporary", "documents"}) {
    writeFile(dir / folder / "kept.txt");
    writeFile(dir / folder / "deeper" / "note.txt");
    for (const std::filesystem::path& path :
         {dir / folder, dir / folder / "deeper", dir / folder / "kept.txt",
          dir / folder / "deeper" / "note.txt"}) {
      ASSERT_EQ(::chmod(path.c_str(), std::filesystem::is_directory(path) ? 0755 : 0644), 0);
    }
  }
  std::filesystem::create_directories(home / "tmp");
  std::filesystem::create_directories(home / "Documents");

  const int status = testing::runWithBindMounts(
      {{dir / "temporary", home / "tmp"}, {dir / "documents", home / "Documents"}}, [&] {
        readMountIdsFromFdinfoForTesting(GetParam());
        const Sandbox::Tidied emptied = sandbox.emptyTemporaryDirectory();
        const Sandbox::Tidied made = sandbox.makePrivate();
        return emptied.changed == 0 && emptied.failed == 0 && made.changed == 0 ? 0 : 1;
      });
  if (status == testing::kBindMountsRefused) GTEST_SKIP() << "no bind mounts here";
  EXPECT_EQ(status, 0);
  for (const char* folder : {"temporary", "documents"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / folder / "kept.txt")) << folder;
    EXPECT_TRUE(std::filesystem::exists(dir / folder / "deeper" / "note.txt")) << folder;
    EXPECT_EQ(modeOf(dir / folder), 0755u) << folder;
    EXPECT_EQ(modeOf(dir / folder / "kept.txt"), 0644u) << folder;
  }
}

// A file of the home with another name (a hard link, perhaps from outside the home) keeps its
// mode when the home is made private; a file of one name beside it is made the owner's.
TEST(SandboxTest, MakingTheHomePrivateLeavesAFileOfSeveralNames) {
  testing::TempDir dir;
  const std::filesystem::path home = dir / "home";
  Sandbox sandbox(home);
  ASSERT_TRUE(sandbox.claimHome(false).ok());
  writeFile(dir / "outside.txt");
  writeFile(home / "Documents" / "own.txt");
  std::filesystem::create_hard_link(dir / "outside.txt", home / "Documents" / "linked.txt");
  for (const std::filesystem::path& path : {dir / "outside.txt", home / "Documents" / "own.txt"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  const Sandbox::Tidied made = sandbox.makePrivate();
  EXPECT_EQ(made.failed, 0u) << made.firstFailure;
  EXPECT_EQ(modeOf(dir / "outside.txt"), 0644u);
  EXPECT_EQ(modeOf(home / "Documents" / "own.txt"), 0600u);
}

}  // namespace
}  // namespace portico::platform
