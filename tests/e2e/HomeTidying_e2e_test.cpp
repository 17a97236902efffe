// What the application's tidying of its home leaves alone in a real start and close: a folder
// mounted onto the home's temporary folder, and a file of the home with a name outside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/UserRuns.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kTidyingLimit{120000};

unsigned tidyingModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Run as root and as nobody (UserRuns: setpriv drops root after the mount is made).
class HomeTidyingTest : public ::testing::TestWithParam<Runner> {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    if (::getuid() != 0) GTEST_SKIP() << "the mount needs root";
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Runners, HomeTidyingTest,
                         ::testing::Values(Runner::kRoot, Runner::kOrdinaryUser), runnerName);

// A folder from outside the home bind-mounted onto <home>/tmp itself keeps all it holds through
// the start's tidying and the close's emptying (a file put there while the application runs
// too), with one log line each time; a file outside the home hard-linked into Documents keeps its
// mode, while a file of the home alone is made private.
TEST_P(HomeTidyingTest, AFolderMountedOntoTmpAndAHardLinkedFileAreLeftAlone) {
  const RunningUser user = runningUser(GetParam());
  if (!user.cannot.empty()) GTEST_SKIP() << user.cannot;
  const uid_t uid = user.uid;
  const std::vector<std::string>& drop = user.prefix;
  PrivateXServer x(dir_.path() / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path base = dir_.path() / "user";
  const KeepingPage keeping = writeKeepingPage(base / "app", "keep('up');");
  const fs::path outside = base / "outside";
  writeFile(outside / "kept.txt", "kept");
  writeFile(outside / "deeper" / "note.txt", "note");
  writeFile(base / "linked.txt", "linked");
  writeFile(keeping.home / "Documents" / "own.txt", "own");
  fs::create_directories(keeping.home / "tmp");
  fs::create_hard_link(base / "linked.txt", keeping.home / "Documents" / "linked.txt");
  fs::create_directories(base / "runtime");
  fs::create_directories(base / "user-home");
  giveTo(base, uid, user.gid);
  ASSERT_EQ(::chmod((base / "runtime").c_str(), 0700), 0);
  for (const fs::path& path :
       {base / "linked.txt", outside / "kept.txt", keeping.home / "Documents" / "own.txt"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);

  const auto environment =
      userSession(base / "user-home", base / "runtime", base / "shared", x.name());
  // The mount lives in a mount namespace of the application's own, made by root before the
  // application (as root, or as nobody) starts.
  std::vector<std::string> argv = {"unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$1\" \"$2\" || exit 77; shift 2; exec \"$@\"",
                                   "sh",
                                   outside.string(),
                                   (keeping.home / "tmp").string()};
  argv.insert(argv.end(), drop.begin(), drop.end());
  argv.insert(argv.end(), {program().string(), "--bundle", keeping.bundle.string(), "--home",
                           keeping.home.string()});
  const fs::path logFile = dir_.path() / "log.txt";
  const pid_t app = startProgram(argv, logFile);
  ASSERT_GT(app, 0);
  std::unique_ptr<platform::GlibRunLoop> loop = platform::GlibRunLoop::createForMainThread();
  std::optional<int> ended;
  const bool up = pollUntil(
      *loop,
      [&] {
        int status = 0;
        if (::waitpid(app, &status, WNOHANG) == app) ended = status;
        return ended || readFile(keeping.seen).find("up") != std::string::npos;
      },
      kTidyingLimit);
  if (ended) {
    if (WIFEXITED(*ended) && WEXITSTATUS(*ended) == 77) {
      GTEST_SKIP() << "no bind mount here: " << readFile(logFile);
    }
    FAIL() << "the application ended: " << *ended << readFile(logFile);
  }
  // Put there while the application runs: the close's emptying leaves it too.
  writeFile(outside / "while-running.txt", "later");
  ::kill(app, SIGTERM);
  const int status = waitFor(app);
  const std::string log = readFile(logFile);
  ASSERT_TRUE(up) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;

  for (const fs::path& path :
       {outside / "kept.txt", outside / "deeper" / "note.txt", outside / "while-running.txt"}) {
    EXPECT_TRUE(fs::exists(path)) << path << log;
  }
  EXPECT_EQ(tidyingModeOf(outside), 0755u);
  EXPECT_EQ(tidyingModeOf(outside / "kept.txt"), 0644u);
  EXPECT_EQ(tidyingModeOf(base / "linked.txt"), 0644u);
  EXPECT_EQ(tidyingModeOf(keeping.home / "Documents" / "own.txt"), 0600u);
  EXPECT_EQ(log.find("held what earlier runs left"), std::string::npos) << log;
  // Once at the start, once at the close.
  size_t told = 0;
  for (size_t at = log.find("is another mount; left as it is"); at != std::string::npos;
       at = log.find("is another mount; left as it is", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 2u) << log;
}

}  // namespace
}  // namespace portico::testing
