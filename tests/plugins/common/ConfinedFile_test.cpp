#include "plugins/common/ConfinedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/ByteView.h"
#include "platform/storage/FolderWalk.h"
#include "tests/support/BindMounts.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FolderSwapper.h"
#include "tests/support/SyscallRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using base::bytesOf;

// A root folder (Documents) beside a folder outside it holding a file to protect, with the
// planted entries a local program could make in the root. Run for the openat2() path and the
// openat() walk alike.
class ConfinedFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    forceOpenatWalkForTesting(GetParam());
    root = fs::weakly_canonical(temp.path()).string() + "/Documents";
    outside = temp.path() / "outside";
    put(outside / "secret.txt", "secret");
    put(fs::path(root) / "plain.txt", "plain");
    fs::create_directories(fs::path(root) / "sub");
    fs::create_hard_link(outside / "secret.txt", fs::path(root) / "hardlink.txt");
    fs::create_symlink(outside / "secret.txt", fs::path(root) / "symlink.txt");
    // A folder swapped for a link to the outside folder (its state after the swap).
    fs::create_directory_symlink(outside, fs::path(root) / "swapped");
    ASSERT_EQ(::mkfifo((fs::path(root) / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { forceOpenatWalkForTesting(false); }

  portico::testing::TempDir temp;
  std::string root;
  fs::path outside;
};

TEST_P(ConfinedFileTest, PlantedPathsTable) {
  struct Case {
    std::string path;
    ConfinedAccess access;
    ConfinedFailure failure;
  };
  const std::string r = root;
  const Case cases[] = {
      {r + "/plain.txt", ConfinedAccess::kReadFile, ConfinedFailure::kNone},
      {r + "/plain.txt", ConfinedAccess::kWriteFile, ConfinedFailure::kNone},
      {r + "/./sub/../plain.txt", ConfinedAccess::kReadFile, ConfinedFailure::kNone},
      {r, ConfinedAccess::kReadDirectory, ConfinedFailure::kNone},
      {r + "/sub", ConfinedAccess::kReadDirectory, ConfinedFailure::kNone},
      // A hard link may be read, never written: the write would land in the outside file.
      {r + "/hardlink.txt", ConfinedAccess::kReadFile, ConfinedFailure::kNone},
      {r + "/hardlink.txt", ConfinedAccess::kWriteFile, ConfinedFailure::kLinked},
      {r + "/hardlink.txt", ConfinedAccess::kCreateFile, ConfinedFailure::kLinked},
      {r + "/symlink.txt", ConfinedAccess::kReadFile, ConfinedFailure::kOutside},
      {r + "/symlink.txt", ConfinedAccess::kCreateFile, ConfinedFailure::kOutside},
      {r + "/swapped/secret.txt", ConfinedAccess::kReadFile, ConfinedFailure::kOutside},
      {r + "/swapped/secret.txt", ConfinedAccess::kWriteFile, ConfinedFailure::kOutside},
      {r + "/swapped/new.txt", ConfinedAccess::kCreateFile, ConfinedFailure::kOutside},
      {r + "/swapped", ConfinedAccess::kReadDirectory, ConfinedFailure::kOutside},
      {r + "/../outside/secret.txt", ConfinedAccess::kReadFile, ConfinedFailure::kOutside},
      {(outside / "secret.txt").string(), ConfinedAccess::kReadFile, ConfinedFailure::kOutside},
      {"Documents/plain.txt", ConfinedAccess::kReadFile, ConfinedFailure::kOutside},
      // A FIFO is refused without being opened: the call returns though no writer comes.
      {r + "/fifo", ConfinedAccess::kReadFile, ConfinedFailure::kWrongKind},
      {r + "/fifo", ConfinedAccess::kWriteFile, ConfinedFailure::kWrongKind},
      {r + "/sub", ConfinedAccess::kReadFile, ConfinedFailure::kWrongKind},
      {r + "/plain.txt", ConfinedAccess::kReadDirectory, ConfinedFailure::kWrongKind},
      {r + "/missing.txt", ConfinedAccess::kReadFile, ConfinedFailure::kNotFound},
      {r + "/missing/x.txt", ConfinedAccess::kCreateFile, ConfinedFailure::kNotFound},
      {r + "/plain.txt/x", ConfinedAccess::kReadFile, ConfinedFailure::kNotFound},
      {r + "/plain.txt", ConfinedAccess::kCreateNewFile, ConfinedFailure::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " access " + std::to_string(static_cast<int>(c.access)));
    ConfinedFile file = openConfined(c.path, {"/nowhere", root}, c.access);
    EXPECT_EQ(file.failure, c.failure);
    EXPECT_EQ(static_cast<bool>(file.fd), c.failure == ConfinedFailure::kNone);
    if (file.ok() && c.access == ConfinedAccess::kWriteFile) {
      ASSERT_TRUE(appendDurably(file.fd.get(), bytesOf("!"), file.size, file.size));
    }
  }
  EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(readFile(fs::path(root) / "plain.txt"), "plain!");

  // A missing file is made by kCreateFile, inside the root only, for its owner alone.
  ConfinedFile made = openConfined(r + "/sub/new.txt", {root}, ConfinedAccess::kCreateFile);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_regular_file(fs::path(root) / "sub" / "new.txt"));
  EXPECT_EQ(fs::status(fs::path(root) / "sub" / "new.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_P(ConfinedFileTest, ReadsAreBounded) {
  ConfinedFile file = openConfined(root + "/plain.txt", {root}, ConfinedAccess::kReadFile);
  ASSERT_TRUE(file.ok());
  ConfinedFailure failure = ConfinedFailure::kOther;
  EXPECT_EQ(readAllBounded(file.fd.get(), 5, &failure), base::Bytes({'p', 'l', 'a', 'i', 'n'}));
  EXPECT_EQ(failure, ConfinedFailure::kNone);
  EXPECT_EQ(readAllBounded(file.fd.get(), 4, &failure), std::nullopt);
  EXPECT_EQ(failure, ConfinedFailure::kTooLarge);
  // A sparse file far above the limit is refused by its size, without being read.
  const fs::path big = fs::path(root) / "big.bin";
  { std::ofstream(big, std::ios::binary) << ""; }
  fs::resize_file(big, uint64_t{300} << 20);
  ConfinedFile sparse = openConfined(big.string(), {root}, ConfinedAccess::kReadFile);
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse.size, uint64_t{300} << 20);
  EXPECT_EQ(readAllBounded(sparse.fd.get(), uint64_t{64} << 20, &failure), std::nullopt);
  EXPECT_EQ(failure, ConfinedFailure::kTooLarge);
}

TEST_P(ConfinedFileTest, ReplaceKeepsTheHeadAndTheModeAndLeavesNoTemporaryFile) {
  const fs::path target = fs::path(root) / "sub" / "t.txt";
  put(target, "abcdef");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const auto inode = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
  };
  const ino_t before = inode(target);
  ConfinedEntry entry = openConfinedParent(target.string(), {root});
  ASSERT_TRUE(entry.ok());
  ConfinedFile old = openConfinedAt(entry.folder.get(), entry.name, ConfinedAccess::kWriteFile);
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(replaceFileAt(entry.folder.get(), entry.name, old.fd.get(), 2, bytesOf("XY"), 0600));
  EXPECT_EQ(readFile(target), "abXY");
  EXPECT_NE(inode(target), before);  // a new file took the name whole
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // With keepExisting a taken name is left as it is.
  errno = 0;
  EXPECT_FALSE(replaceFileAt(entry.folder.get(), entry.name, -1, 0, bytesOf("new"), 0644, true));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(target), "abXY");
  ASSERT_TRUE(replaceFileAt(entry.folder.get(), "fresh.txt", -1, 0, bytesOf("new"), 0644, true));
  EXPECT_EQ(readFile(fs::path(root) / "sub" / "fresh.txt"), "new");
  // Of the mode asked for, the owner's rights only.
  EXPECT_EQ(fs::status(fs::path(root) / "sub" / "fresh.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(root) / "sub")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "t.txt"}));
}

// A copied folder carries regular files and folders only: the links and the FIFO planted in it
// stay behind, so nothing outside is copied in, and a link given as the source is refused.
TEST_P(ConfinedFileTest, CopyLeavesLinksAndSpecialFilesBehind) {
  const fs::path tree = fs::path(root) / "tree";
  put(tree / "a.txt", "a");
  put(tree / "deep" / "b.txt", "b");
  fs::create_symlink(outside / "secret.txt", tree / "link.txt");
  fs::create_directory_symlink(outside, tree / "linkdir");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  ConfinedEntry folder = openConfinedParent(tree.string(), {root});
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(copyTreeAt(folder.folder.get(), "tree", folder.folder.get(), "copy"));
  const fs::path copy = fs::path(root) / "copy";
  EXPECT_EQ(readFile(copy / "a.txt"), "a");
  EXPECT_EQ(readFile(copy / "deep" / "b.txt"), "b");
  for (const char* left : {"link.txt", "linkdir", "fifo"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / left))) << left;
  }
  EXPECT_FALSE(copyTreeAt(folder.folder.get(), "symlink.txt", folder.folder.get(), "c2"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(root) / "c2")));
}

// Removal works on the entry itself: a link goes without what it points to, a folder only when
// empty unless the removal is recursive, and a recursive removal takes a deep tree with one folder
// open at a time.
TEST_P(ConfinedFileTest, RemovalTakesTheEntryNeverWhatALinkLeadsTo) {
  fs::path deep = fs::path(root) / "tree";
  for (int level = 0; level < 40; ++level) deep /= "d";
  put(deep / "f.txt", "f");
  put(fs::path(root) / "tree" / "top.txt", "t");
  fs::create_directory_symlink(outside, fs::path(root) / "tree" / "d" / "linkdir");
  fs::create_directories(fs::path(root) / "empty");
  struct Case {
    const char* name;
    bool recursive;
    int error;  // 0: removed
  };
  const Case cases[] = {
      {"symlink.txt", false, 0},  // the link, not the outside file
      {"swapped", true, 0},       // the link to the outside folder, not its files
      {"fifo", false, 0},         {"hardlink.txt", false, 0},  // one name of two
      {"tree", false, ENOTEMPTY}, {"empty", false, 0},        {"tree", true, 0},
      {"missing", true, ENOENT},  {"..", true, EINVAL},
  };
  FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    bool removed = removeEntryAt(folder.get(), c.name, c.recursive);
    EXPECT_EQ(removed, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(root) / c.name)));
    }
  }
  EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(fs::hard_link_count(outside / "secret.txt"), 1u);
  EXPECT_EQ(removeConfined((fs::path(root) / "sub").string(), {root}, false), 0);
  EXPECT_EQ(removeConfined((outside / "secret.txt").string(), {root}, false), ELOOP);
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

// Another program swaps root/a, a folder, with a link to the outside folder while removals of it
// and of a folder inside it run again and again: nothing outside is ever removed.
TEST_P(ConfinedFileTest, RemovalsNeverLeaveTheRootWhileAFolderIsSwappedForALink) {
  put(outside / "sub" / "keep.txt", "keep");
  const fs::path a = fs::path(root) / "a";
  {
    portico::testing::FolderSwapper swapper(a, fs::path(root) / "spare", outside);
    for (int round = 0; round < 2000; ++round) {
      // Refused or done, either is fine; only what happens outside counts.
      (void)removeConfined((round % 2 == 0 ? a : a / "sub").string(), {root}, true);
    }
  }
  EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(readFile(outside / "sub" / "keep.txt"), "keep");
}

// Folders made on the way to a path are each made inside the root and flushed into the folder
// holding them; a link on the way is refused and nothing is made beyond it.
TEST_P(ConfinedFileTest, FoldersAreMadeInsideTheRootOnly) {
  portico::testing::SyscallRecorder recorder;
  ConfinedFile made = makeFoldersConfined(root + "/sub/a/b", {root}, 0755);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made.isDirectory);
  EXPECT_TRUE(fs::is_directory(fs::path(root) / "sub" / "a" / "b"));
  std::string lost;
  for (const std::string& line : recorder.notDurable(root)) lost += line + "\n";
  EXPECT_EQ(lost, "");
  EXPECT_EQ(makeFoldersConfined(root + "/swapped/new", {root}, 0755).failure,
            ConfinedFailure::kOutside);
  EXPECT_EQ(makeFoldersConfined(root + "/plain.txt/new", {root}, 0755).failure,
            ConfinedFailure::kWrongKind);
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(makeFoldersConfined(root + "/sub/a", {root}, 0755).ok());  // there already
}

// The temporary files interrupted writes left are removed, in folders at any depth, when they
// are older than the sweep's start; a write's file made since, other names and whatever a link
// leads to stay.
TEST_P(ConfinedFileTest, InterruptedWritesAreSweptAtStart) {
  const std::string stale = ".portico-write-00112233445566ff";
  const std::vector<fs::path> old = {fs::path(root) / stale, fs::path(root) / "sub" / stale};
  const std::vector<fs::path> kept = {fs::path(root) / ".portico-write-short",
                                      fs::path(root) / ".portico-write-00112233445566FF",
                                      outside / stale};
  for (const fs::path& path : old) put(path, "half");
  for (const fs::path& path : kept) put(path, "keep");
  const auto start = std::chrono::system_clock::now();
  const fs::path underWay = fs::path(root) / "sub" / ".portico-write-aaaaaaaaaaaaaaaa";
  // A file made after the start, as a write of this run would.
  put(underWay, "under way");
  struct timespec later[2] = {{0, UTIME_OMIT}, {}};
  ::clock_gettime(CLOCK_REALTIME, &later[1]);
  later[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, underWay.c_str(), later, 0), 0);
  EXPECT_EQ(removeInterruptedWrites(root, start), old.size());
  for (const fs::path& path : old) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(underWay));
  EXPECT_EQ(removeInterruptedWrites(root + "/missing", start), 0u);
}

// The sweep flushes each folder it removed files from once, after its last removal, and leaves
// every removal durable; a folder it removed nothing from is not flushed.
TEST_P(ConfinedFileTest, TheSweepFlushesEachFolderOnce) {
  const fs::path top(root);
  const std::vector<fs::path> stale = {top / ".portico-write-0000000000000001",
                                       top / ".portico-write-0000000000000002",
                                       top / ".portico-write-0000000000000003",
                                       top / "sub" / ".portico-write-0000000000000004",
                                       top / "sub" / ".portico-write-0000000000000005",
                                       top / "sub" / "deeper" / ".portico-write-0000000000000006"};
  for (const fs::path& path : stale) put(path, "half");
  put(top / "untouched" / "page.txt", "page");
  const auto start = std::chrono::system_clock::now() + std::chrono::seconds(1);
  portico::testing::SyscallRecorder recorder;
  EXPECT_EQ(removeInterruptedWrites(root, start), stale.size());
  std::map<std::string, int> flushes;
  for (const std::string& call : recorder.calls()) {
    if (call.starts_with("fsync ")) ++flushes[call.substr(6)];
  }
  const std::map<std::string, int> once = {
      {root, 1}, {root + "/sub", 1}, {root + "/sub/deeper", 1}};
  EXPECT_EQ(flushes, once);
  std::string lost;
  for (const std::string& line : recorder.notDurable(root)) lost += line + "\n";
  EXPECT_EQ(lost, "");
}

// A folder outside bound inside the root (the same disk: only its mount tells it apart) is left
// alone by the walks that remove: a recursive removal of a folder holding it, the emptying of a
// folder and the sweep for interrupted writes remove what is the root's and nothing of it. A
// folder bound in the place of a swept root itself is not swept at all.
TEST_P(ConfinedFileTest, RemovalsLeaveAFolderBoundInsideAlone) {
  const std::string stale = ".portico-write-00112233445566ff";
  put(outside / stale, "outside's");
  put(fs::path(root) / "tree" / "own.txt", "own");
  put(fs::path(root) / "tree" / stale, "half");
  fs::create_directories(fs::path(root) / "tree" / "bound");
  fs::create_directories(fs::path(root) / "emptied" / "bound");
  put(fs::path(root) / "emptied" / "own.txt", "own");
  fs::create_directories(fs::path(root) / "mounted");
  const auto start = std::chrono::system_clock::now() + std::chrono::seconds(1);
  const int status = portico::testing::runWithBindMounts(
      {{outside, fs::path(root) / "tree" / "bound"},
       {outside, fs::path(root) / "emptied" / "bound"},
       {outside, fs::path(root) / "mounted"}},
      [&] {
        if (removeInterruptedWrites(root + "/mounted", start) != 0) return 4;
        if (removeInterruptedWrites(root + "/tree", start) != 1) return 1;
        FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (removeEntryAt(folder.get(), "tree", true)) return 2;
        FileDescriptor emptied(
            ::open((root + "/emptied").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const platform::Removal removal = platform::removeEverythingIn(emptied.get());
        if (removal.failed + removal.kept != 1) return 3;  // the mount stays
        return 0;
      });
  if (status == portico::testing::kBindMountsRefused) GTEST_SKIP() << "no bind mounts here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(readFile(outside / stale), "outside's");
  EXPECT_FALSE(fs::exists(fs::path(root) / "tree" / "own.txt"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "tree" / stale));
  EXPECT_FALSE(fs::exists(fs::path(root) / "emptied" / "own.txt"));
}

INSTANTIATE_TEST_SUITE_P(OpenPaths, ConfinedFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OpenatWalk" : "Default"; });

// On a full disk an append is cut back to the old length and a replacement leaves the old
// content, with nothing left behind. The disk is a small tmpfs mounted in a private user and
// mount namespace, made by a child process (the test process keeps its own mounts).
TEST(ConfinedFileFullDiskTest, FailedWritesLeaveTheFileAsItWas) {
  portico::testing::TempDir temp;
  const std::string mountPoint = temp.path().string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 passed, 77 no namespace here, other values name the failed check.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    auto writeText = [](const char* file, const std::string& text) {
      int fd = ::open(file, O_WRONLY);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(77);
    }
    const std::string file = mountPoint + "/log.txt";
    {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 || ::write(fd, "line 1\n", 7) != 7) ::_exit(2);
      ::close(fd);
    }
    // Fill the disk but for a few bytes.
    {
      int fd = ::open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
      std::vector<char> block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    ConfinedFile log = openConfined(file, {mountPoint}, ConfinedAccess::kWriteFile);
    if (!log.ok()) ::_exit(3);
    const std::string line(40000, 'x');
    errno = 0;
    if (appendDurably(log.fd.get(), bytesOf(line), log.size, log.size)) ::_exit(4);
    if (errno != ENOSPC) ::_exit(5);
    struct stat info {};
    if (::fstat(log.fd.get(), &info) != 0 || info.st_size != 7) ::_exit(6);
    ConfinedEntry folder = openConfinedParent(file, {mountPoint});
    if (!folder.ok()) ::_exit(7);
    if (replaceFileAt(folder.folder.get(), folder.name, log.fd.get(), 0, bytesOf(line), 0644)) {
      ::_exit(8);
    }
    if (readFile(file) != "line 1\n") ::_exit(9);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(mountPoint)) ++entries;
    ::_exit(entries == 2 ? 0 : 10);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private user and mount namespace here (unshare refused), so no small "
                    "tmpfs to fill";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

}  // namespace
}  // namespace portico::plugins
