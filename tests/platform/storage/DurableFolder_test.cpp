#include "platform/storage/DurableFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "tests/support/Assertions.h"
#include "tests/support/SyscallRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;
using testing::SyscallRecorder;

std::string lines(const std::vector<std::string>& all) {
  std::string text;
  for (const std::string& line : all) text += line + "\n";
  return text;
}

// The recorder itself: a folder made or a file written is lost to a power cut until the folder
// holding it, or the file, is flushed; the plain standard-library calls leave both unflushed.
TEST(DurableFolderTest, TheRecorderSeesWhatAPowerCutWouldLose) {
  testing::TempDir dir;
  SyscallRecorder recorder;
  fs::create_directories(dir / "plain" / "deeper");
  EXPECT_EQ(recorder.notDurable(dir.path()).size(), 2u) << lines(recorder.notDurable(dir.path()));
  ASSERT_TRUE(syncFolder(dir.path()));
  ASSERT_TRUE(syncFolder(dir / "plain"));
  EXPECT_EQ(lines(recorder.notDurable(dir.path())), "");

  int fd = ::open((dir / "plain" / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_EQ(recorder.notDurable(dir.path()).size(), 2u);  // the file's bytes and its entry
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(
      lines(recorder.notDurable(dir.path())),
      "folder " + (dir / "plain").string() + ": create " + (dir / "plain" / "f").string() + "\n");
  ASSERT_TRUE(syncFolder(dir / "plain"));
  EXPECT_EQ(lines(recorder.notDurable(dir.path())), "");
  std::vector<std::string> calls = recorder.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "fsync " + (dir / "plain").string()),
            calls.end());
}

// Folders the application makes on first use, its home marker, the preferences folder made by the
// first save, and the saved defaults themselves are on disk when the call returns.
TEST(DurableFolderTest, FoldersMadeOnFirstUseAreOnDiskWhenReturned) {
  testing::TempDir dir;
  SyscallRecorder recorder;
  const fs::path home = dir / "new" / "home";
  Sandbox sandbox(home);
  ASSERT_OK(sandbox.claimHome(false));
  EXPECT_EQ(lines(recorder.notDurable(home)), "");
  EXPECT_TRUE(fs::is_directory(sandbox.directory("Library/Keychain/deeper")));
  EXPECT_EQ(lines(recorder.notDurable(home)), "");
  ASSERT_TRUE(makeFoldersDurably(home / "Library" / "Preferences", 0700));
  fs::remove(home / "Library" / "Preferences");  // made again by the first save below
  ASSERT_TRUE(syncFolder(home / "Library"));
  recorder.clear();
  auto defaults = std::make_shared<UserDefaults>(home / "Library" / "Preferences" / "d.plist");
  defaults->setObject("k", base::Value("v"));
  ASSERT_OK(defaults->synchronize());
  EXPECT_EQ(lines(recorder.notDurable(home)), "");
  EXPECT_TRUE(fs::is_regular_file(home / "Library" / "Preferences" / "d.plist"));

  // A file where a folder is wanted fails with ENOTDIR, and so does the way through it.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(makeFoldersDurably(dir / "file" / "below"));
  EXPECT_EQ(errno, ENOTDIR);
}

// Temporary files of interrupted saves beside the defaults are removed when the defaults are
// opened; the store, its lock and other files stay.
TEST(DurableFolderTest, InterruptedDefaultsWritesAreRemovedAtStart) {
  testing::TempDir dir;
  Sandbox sandbox(dir / "home");
  const fs::path preferences = sandbox.preferencesDirectory();
  {
    auto defaults = UserDefaults::create(sandbox, "com.example.portico");
    defaults->setObject("k", base::Value("v"));
    ASSERT_OK(defaults->synchronize());
  }
  const std::vector<std::string> stale = {".com.example.portico.plist.Ab3xYz",
                                          ".com.example.portico.plist.000000"};
  const std::vector<std::string> kept = {"com.example.portico.plist",
                                         "com.example.portico.plist.lock", ".other.plist.Ab3xYz",
                                         ".com.example.portico.plist.toolong"};
  for (const std::string& name : stale) std::ofstream(preferences / name) << "half";
  for (const std::string& name : kept) {
    if (!fs::exists(preferences / name)) std::ofstream(preferences / name) << "keep";
  }
  auto defaults = UserDefaults::create(sandbox, "com.example.portico");
  EXPECT_EQ(defaults->stringForKey("k"), "v");
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(preferences / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(preferences / name)) << name;
}

}  // namespace
}  // namespace portico::platform
