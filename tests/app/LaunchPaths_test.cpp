#include "app/LaunchPaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

#include "base/Log.h"
#include "platform/storage/SqliteDatabase.h"
#include "tests/support/Processes.h"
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
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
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

// A folder under `base` whose absolute path is `length` bytes long (in parts of at most 200
// bytes, as a file system takes them), made.
fs::path folderOfLength(const fs::path& base, size_t length) {
  fs::create_directories(base);
  fs::path folder = fs::canonical(base);
  while (folder.native().size() < length) {
    const size_t left = length - folder.native().size() - 1;
    folder /= std::string(std::max<size_t>(1, std::min<size_t>(left, 200)), 'h');
  }
  fs::create_directories(folder);
  return folder;
}

// A home so long that the longest store kept in it (the web view's IndexedDB database of the
// bundle's pages) would pass SQLite's limit on a path is refused, naming its length and the
// longest home allowed; the longest home allowed holds that store, taking writes in both of
// SQLite's journal modes, and one byte more does not. A short link to a long home is as long as
// the home, since SQLite resolves it.
TEST_F(LaunchPathsTest, AHomeTooLongForItsStoresIsRefusedNamingTheLengths) {
  const size_t longest = platform::longestSqliteDatabasePath();
  EXPECT_EQ(longest, 504u);
  const std::string store = "Library/WebKit/databases/indexeddb/v1/file__0/" +
                            std::string(64, 'c') + "/IndexedDB.sqlite3";
  const size_t allowed = longest - store.size() - 1;
  auto opens = [&](const fs::path& home) {
    fs::create_directories((home / store).parent_path());
    bool wrote = true;
    for (const char* mode : {"DELETE", "WAL"}) {
      base::Result<sqlite3*> db = platform::openSqliteDatabase(home / store);
      if (!db.ok()) return false;
      const std::string sql = std::string("PRAGMA journal_mode=") + mode +
                              "; CREATE TABLE IF NOT EXISTS t(a); INSERT INTO t VALUES(1);";
      wrote = wrote && sqlite3_exec(*db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(*db);
    }
    return wrote;
  };
  const fs::path fits = folderOfLength(dir_.path() / "fits", allowed);
  EXPECT_EQ(unusableHome(fits), std::nullopt);
  EXPECT_TRUE(opens(fits));
  const fs::path over = folderOfLength(dir_.path() / "over", allowed + 1);
  EXPECT_FALSE(opens(over));
  const fs::path long600 = folderOfLength(dir_.path() / "long", 600);
  fs::create_directory_symlink(long600, dir_ / "link");
  for (const fs::path& home : {over, long600, dir_ / "link"}) {
    const fs::path resolved = fs::canonical(home);
    const size_t length = resolved.native().size();
    EXPECT_EQ(unusableHome(home),
              "the app home " + base::logField(resolved.native()) + " is " +
                  std::to_string(length) +
                  " bytes long, and the longest store kept in it, Library/WebKit/databases/"
                  "indexeddb/v1/file__0/<SHA-256 in hexadecimal>/IndexedDB.sqlite3, would be " +
                  std::to_string(length + 1 + store.size()) +
                  " bytes long where SQLite opens databases of at most 504 bytes; name a home of "
                  "at most " +
                  std::to_string(allowed) + " bytes with --home DIR or PORTICO_HOME.");
  }
  EXPECT_EQ(fs::canonical(long600).native().size(), 600u);
}

// Runs `probe` in a child process whose folder `full` is a tmpfs of one page, filled to the last
// byte, in a mount namespace of the child's own (root's, else a user namespace's). The probe's
// text as the child wrote it; nothing, with the reason in `why`, when no such namespace can be
// made here.
std::optional<std::string> onAFullDisk(const fs::path& full,
                                       const std::function<std::string()>& probe,
                                       std::string& why) {
  fs::create_directories(full);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    auto fail = [&](const char* step) {
      std::string text = std::string("!") + step + ": " + std::strerror(errno);
      (void)!::write(pipe[1], text.data(), text.size());
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
      std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k") != 0) fail("mount");
    const fs::path filler = full / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[1024] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    if (fd >= 0) ::close(fd);
    const std::string text = probe();
    (void)!::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = text.empty() ? "the child did not end well" : text.substr(1);
    return std::nullopt;
  }
  return text;
}

// A folder that passes every look (it exists, is a folder, access() lets this user write) yet
// takes no file: a full disk, or a kernel file system where root may write by the permission
// bits. It is refused, naming the error, and the home's temporary folder takes its place.
TEST_F(LaunchPathsTest, ATemporaryFolderThatCannotHoldAFileGivesWayToTheHomes) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  const fs::path own = dir_ / "home" / "tmp";
  // /proc lets root write by its bits, but makes no file; another user is told it is not
  // writable. Either way it is passed over.
  EXPECT_NE(unusableTemporaryFolder("/proc"), std::nullopt);
  {
    ScopedEnv tmpdir("TMPDIR", "/proc");
    ASSERT_TRUE(useUsableTemporaryFolder(own).ok());
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), own.string());
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(unusableTemporaryFolder("/proc"), "cannot hold a file: No such file or directory");
  }
  // A full disk: no probe file is left behind either (the tmpfs would be fuller yet).
  const fs::path full = dir_ / "full";
  std::string why;
  std::optional<std::string> answer = onAFullDisk(
      full,
      [&] {
        std::string text = unusableTemporaryFolder(full.string()).value_or("usable");
        ::setenv("TMPDIR", full.c_str(), 1);
        text += "|" + std::string(useUsableTemporaryFolder(own).ok() ? "ok" : "refused");
        text += "|" + std::string(std::getenv("TMPDIR"));
        for (const auto& entry : fs::directory_iterator(full)) {
          text += "|" + entry.path().filename().string();
        }
        return text;
      },
      why);
  if (!answer) GTEST_SKIP() << "no mount namespace for a full tmpfs here: " << why;
  EXPECT_EQ(*answer, "cannot hold a file: No space left on device|ok|" + own.string() + "|filler");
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
