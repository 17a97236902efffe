// The application's page processes in WebKit's sandbox: what they see of the machine, what the
// sandbox leaves behind, and a start where the sandbox cannot run.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "platform/webview/webkitgtk/WebKitProcesses.h"
#include "platform/webview/webkitgtk/WebKitSandbox.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/UserRuns.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

constexpr std::chrono::milliseconds kLimit{120000};

// The value of the line "<field>:\t..." of /proc/<pid>/status; empty when there is none.
std::string statusField(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

std::string namespaceOf(int pid, const char* kind) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec).native();
}

// The first page process below `app`; -1 while there is none.
int pageProcessOf(int app) {
  for (const auto& [pid, name] : descendantProcesses(app)) {
    if (name.starts_with("WebKitWebProces")) return pid;
  }
  return -1;
}

// The number of lines of `log` that hold `text`.
size_t linesHolding(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  }

  // The runtime folder the application uses, as this process's environment names it. (The
  // user's home and runtime folder stay the desktop's: the session's accessibility bus, started
  // with the environment of the first program that asked for it, may live in them.)
  static std::filesystem::path runtime() { return g_get_user_runtime_dir(); }

  TempDir dir_;
  ScopedChildEnv shared_{"PORTICO_SHARED", (dir_.path() / "shared").string()};
};

// Run as root and as an ordinary user (UserRuns).
class SandboxHoldsTest : public SandboxTest, public ::testing::WithParamInterface<Runner> {};

INSTANTIATE_TEST_SUITE_P(Runners, SandboxHoldsTest,
                         ::testing::Values(Runner::kRoot, Runner::kOrdinaryUser), runnerName);

// The page process of a real start, looked at from outside through /proc: namespaces of its own
// for mounts, processes, the network and the host name, the machine's IPC and cgroup namespaces,
// a seccomp filter; as an ordinary user a user namespace of its own and no capability, as root
// root's user namespace and capabilities, which --version and the log call weak. Of the user's
// home it sees the cache folder and nothing else; of the application's home nothing it holds; the
// bundle, read-only. What its sandbox made in the runtime folder is gone once the application has
// ended.
TEST_P(SandboxHoldsTest, ThePageProcessHoldsWhatTheSandboxPromisesAndLeavesNothingBehind) {
  const bool asRoot = GetParam() == Runner::kRoot;
  const RunningUser user = runningUser(GetParam());
  if (!user.cannot.empty()) GTEST_SKIP() << user.cannot;
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  const std::vector<std::string>& prefix = user.prefix;
  PrivateXServer x(dir_.path() / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  // The user's folders, in a folder others may read but not change.
  const std::filesystem::path base = dir_.path() / "user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::filesystem::path home = base / "home";
  const std::filesystem::path runtimeFolder = base / "runtime";
  const KeepingPage keeping = writeKeepingPage(base / "app", "keep('up');");
  writeFile(home / "secret.txt", "secret");
  writeFile(home / ".cache" / "cached.txt", "cached");
  writeFile(keeping.home / "planted-in-the-apps-home", "secret");
  std::filesystem::create_directories(runtimeFolder);
  ASSERT_EQ(::chmod(runtimeFolder.c_str(), 0700), 0);
  giveTo(base, uid, gid);
  const auto environment = userSession(home, runtimeFolder, base / "shared", x.name());
  auto command = [&prefix](std::vector<std::string> arguments) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program().string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  };

  const pid_t asked = startProgram(command({"--version"}), dir_.path() / "version.txt");
  ASSERT_GT(asked, 0);
  (void)waitFor(asked);
  const std::string version = readFile(dir_.path() / "version.txt");
  if (!asRoot && version.find("page sandbox: off") != std::string::npos) {
    GTEST_SKIP() << "the sandbox cannot start for an ordinary user here: " << version;
  }
  EXPECT_NE(version.find(asRoot ? "page sandbox: weak (the application runs as root"
                                : "page sandbox: on\n"),
            std::string::npos)
      << version;

  const std::filesystem::path logFile = dir_.path() / "log.txt";
  const pid_t app = startProgram(
      command({"--bundle", keeping.bundle.string(), "--home", keeping.home.string()}), logFile);
  ASSERT_GT(app, 0);
  std::unique_ptr<platform::GlibRunLoop> loop = platform::GlibRunLoop::createForMainThread();
  int page = -1;
  // Found once its sandbox has turned on its seccomp filter and its page's call was answered: the
  // bridge works inside the sandbox.
  const bool found = pollUntil(
      *loop,
      [&] {
        page = pageProcessOf(app);
        return page > 0 && statusField(page, "Seccomp") == "2" &&
               readFile(keeping.seen).find("up") != std::string::npos;
      },
      kLimit);
  const std::filesystem::path root = "/proc/" + std::to_string(page) + "/root";
  if (found) {
    for (const char* kind : {"mnt", "pid", "net", "uts"}) {
      EXPECT_NE(namespaceOf(page, kind), namespaceOf(app, kind)) << kind;
    }
    for (const char* kind : {"ipc", "cgroup"}) {
      EXPECT_EQ(namespaceOf(page, kind), namespaceOf(app, kind)) << kind;
    }
    EXPECT_EQ(namespaceOf(page, "user") == namespaceOf(app, "user"), asRoot);
    EXPECT_EQ(statusField(page, "CapEff") == "0000000000000000", !asRoot)
        << statusField(page, "CapEff");
    EXPECT_EQ(statusField(page, "NoNewPrivs"), "1");
    EXPECT_TRUE(std::filesystem::exists(home / "secret.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / (home / "secret.txt").relative_path()));
    EXPECT_TRUE(std::filesystem::exists(root / (home / ".cache/cached.txt").relative_path()));
    EXPECT_FALSE(std::filesystem::exists(
        root / (keeping.home / "planted-in-the-apps-home").relative_path()));
    EXPECT_FALSE(std::filesystem::exists(root / keeping.seen.relative_path()));
    EXPECT_TRUE(std::filesystem::exists(root / keeping.bundle.relative_path() / "Info.plist"));
  }
  ::kill(app, SIGTERM);
  const int status = waitFor(app);
  const std::string log = readFile(logFile);
  ASSERT_TRUE(found) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;
  EXPECT_EQ(log.find("without WebKit's sandbox"), std::string::npos) << log;
  EXPECT_EQ(linesHolding(log, "the pages' sandbox does not hold: the application runs as root"),
            asRoot ? 1u : 0u)
      << log;
  std::error_code ec;
  const std::string ours = "webkit-" + std::to_string(app) + "-";
  for (const auto& entry : std::filesystem::directory_iterator(runtimeFolder / ".flatpak", ec)) {
    if (entry.path().filename().native().starts_with(ours)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(keeping.home / "Library" / "Caches" / "page-sandbox-runs"));
}

// A session bus named in the environment of a login that has ended (its folder gone with it, as
// a terminal multiplexer that outlived the login keeps it) does not end the start: the application
// loads its page as without a session bus, and says so once.
TEST_P(SandboxHoldsTest, AStartWithTheBusOfAnEndedLoginRuns) {
  const RunningUser user = runningUser(GetParam());
  if (!user.cannot.empty()) GTEST_SKIP() << user.cannot;
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  std::vector<std::string> argv = user.prefix;
  PrivateXServer x(dir_.path() / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  const std::filesystem::path base = dir_.path() / "user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::filesystem::path runtimeFolder = base / "runtime";
  const KeepingPage keeping = writeKeepingPage(base / "app", "");
  std::filesystem::create_directories(base / "home");
  std::filesystem::create_directories(runtimeFolder);
  ASSERT_EQ(::chmod(runtimeFolder.c_str(), 0700), 0);
  giveTo(base, uid, gid);
  const auto environment =
      userSession(base / "home", runtimeFolder, base / "shared", x.name(),
                  "unix:path=" + (base / "ended-login" / "bus").string() + ",guid=0123");
  const ScopedChildEnv noFailureDialog("PORTICO_START_FAILURE_DIALOG", "0");
  argv.insert(argv.end(), {program().string(), "--bundle", keeping.bundle.string(), "--home",
                           keeping.home.string(), "--exit-after-load"});
  const std::filesystem::path logFile = dir_.path() / "log.txt";
  const pid_t app = startProgram(argv, logFile);
  ASSERT_GT(app, 0);
  const int status = waitFor(app);
  const std::string log = readFile(logFile);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_EQ(linesHolding(log, "(DBUS_SESSION_BUS_ADDRESS) cannot be used"), 1u) << log;
}

// As root the sandbox does not hold, and a user who asks for one that holds
// (PORTICO_REQUIRE_SANDBOX=1) gets a start that fails saying why; never a signal.
TEST_F(SandboxTest, AsRootARequiredSandboxRefusesToStart) {
  if (::getuid() != 0) GTEST_SKIP() << "the test does not run as root";
  if (!platform::WebKitSandbox::state().confined) {
    GTEST_SKIP() << "no sandbox here at all: " << platform::WebKitSandbox::state().reason;
  }
  ScopedChildEnv noDialog("PORTICO_START_FAILURE_DIALOG", "0");
  ScopedChildEnv require(platform::WebKitSandbox::kRequireVariable, "1");
  const int status = runPortico({"--bundle", (sourceDir() / "bundle").string(), "--home",
                                 (dir_.path() / "home").string(), "--exit-after-load"},
                                dir_.path() / "log.txt");
  const std::string log = readFile(dir_.path() / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << log;
  EXPECT_EQ(WEXITSTATUS(status), 1) << log;
  EXPECT_EQ(linesHolding(log,
                         "ERROR: the pages' sandbox does not hold, and "
                         "PORTICO_REQUIRE_SANDBOX=1 asks for one that does: the application "
                         "runs as root"),
            1u)
      << log;
}

// A run that did not end leaves its sandboxes' folders: the next start of the same home removes
// them, leaves those named after a process still running alone (another program's), and keeps in
// its record only a run whose folders it may still remove: not a process that took a recorded
// run's id, nor one that always runs (1). A ".flatpak" that is a link leads the removal nowhere.
// What WebKit's programs share there (the file the accessibility bus's proxy is mounted on, made
// as this run starts) stays as WebKit leaves it.
TEST_F(SandboxTest, AStartRemovesWhatARunThatDidNotEndLeft) {
  const std::filesystem::path appHome = dir_.path() / "home";
  // A runtime folder of the test's own: the user's holds other programs' sandboxes.
  const std::filesystem::path runtimeFolder = dir_.path() / "runtime";
  std::filesystem::create_directories(runtimeFolder);
  ASSERT_EQ(::chmod(runtimeFolder.c_str(), 0700), 0);
  ScopedChildEnv runtimeVariable("XDG_RUNTIME_DIR", runtimeFolder.string());
  const std::filesystem::path flatpak = runtimeFolder / ".flatpak";
  // A process that has ended: a child of this test's, reaped.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // A run still ending: a process named in the record as it is.
  // The shell becomes the sleep (exec), so that the kill below ends the run whole.
  const pid_t ending =
      startProgram({"/bin/sh", "-c", "exec sleep 60"}, dir_.path() / "sleep.txt");
  ASSERT_GT(ending, 0);
  const std::string endingRun =
      std::to_string(ending) + " " + platform::WebKitSandbox::runIdentity(ending);
  auto folderOf = [&](pid_t pid) { return flatpak / ("webkit-" + std::to_string(pid) + "-4"); };
  for (pid_t pid : {ended, ::getpid(), ending}) {
    writeFile(folderOf(pid) / "bwrapinfo.json", "{}");
  }
  std::filesystem::create_directories(appHome / "Library" / "Caches");
  writeFile(appHome / ".portico-home", "Portico application home\n");
  const std::filesystem::path record = appHome / "Library" / "Caches" / "page-sandbox-runs";
  writeFile(record,
            std::to_string(ended) + "\n" + std::to_string(::getpid()) + "\n1\n" + endingRun + "\n");
  const std::vector<std::string> arguments = {"--bundle", (sourceDir() / "bundle").string(),
                                              "--home", appHome.string(), "--exit-after-load"};
  // Stamped as if made once this run had turned its sandbox on, as WebKit makes it.
  const std::filesystem::path shared = runtimeFolder / "webkitgtk" / "at-spi-bus";
  writeFile(shared, "");
  const timespec later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, shared.c_str(), later, 0), 0);
  int status = runPortico(arguments, dir_.path() / "log.txt");
  std::string log = readFile(dir_.path() / "log.txt");
  EXPECT_TRUE(std::filesystem::exists(shared)) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;
  EXPECT_FALSE(std::filesystem::exists(folderOf(ended))) << log;
  EXPECT_TRUE(std::filesystem::exists(folderOf(::getpid()))) << log;
  EXPECT_TRUE(std::filesystem::exists(folderOf(ending))) << log;
  EXPECT_EQ(readFile(record), endingRun + "\n");

  // The same record again, the runtime's ".flatpak" now a link to a folder elsewhere.
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  std::filesystem::rename(flatpak, elsewhere);
  writeFile(elsewhere / ("webkit-" + std::to_string(ended) + "-4") / "bwrapinfo.json", "{}");
  std::filesystem::create_directory_symlink(elsewhere, flatpak);
  writeFile(record, std::to_string(ended) + "\n");
  status = runPortico(arguments, dir_.path() / "again.txt");
  log = readFile(dir_.path() / "again.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;
  EXPECT_TRUE(std::filesystem::exists(elsewhere / ("webkit-" + std::to_string(ended) + "-4")))
      << log;
  EXPECT_FALSE(std::filesystem::exists(record));
  ::kill(ending, SIGKILL);
  (void)waitFor(ending);
}

// Where no namespace can be made (a container that refuses them), the application starts without
// the sandbox, says so in one line and in --version; when the user requires the sandbox, the start
// fails saying why. Never a signal.
TEST_F(SandboxTest, WhereNamespacesAreRefusedItStartsWithoutTheSandboxOrFailsWhenRequired) {
  // The test's own sandbox: a user namespace that may make no other, under a user without rights.
  const std::vector<std::string> refusing = {
      "bwrap", "--dev-bind",       "/", "/", "--unshare-user", "--uid", "1000", "--gid",
      "1000",  "--disable-userns", "--"};
  if (runProgram({"bwrap", "--dev-bind", "/", "/", "--unshare-user", "--disable-userns", "--",
                  "true"}) != 0) {
    GTEST_SKIP() << "bubblewrap cannot make the test's own namespace here";
  }
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> require;
    int status;
    std::string said;
  };
  const std::string bundle = (sourceDir() / "bundle").string();
  const std::vector<Case> cases = {
      {"version", {"--version"}, std::nullopt, 0, "page sandbox: off (bubblewrap cannot start"},
      {"start",
       {"--bundle", bundle, "--home", (dir_.path() / "home-a").string(), "--exit-after-load"},
       std::nullopt,
       0,
       "pages run without WebKit's sandbox: bubblewrap cannot start a sandbox here"},
      {"required",
       {"--bundle", bundle, "--home", (dir_.path() / "home-b").string()},
       "1",
       1,
       "ERROR: the pages cannot run in WebKit's sandbox, which PORTICO_REQUIRE_SANDBOX=1 asks for: "
       "bubblewrap cannot start a sandbox here"},
  };
  ScopedChildEnv noDialog("PORTICO_START_FAILURE_DIALOG", "0");
  for (const Case& c : cases) {
    ScopedChildEnv require(platform::WebKitSandbox::kRequireVariable, c.require);
    std::vector<std::string> argv = refusing;
    argv.push_back(program().string());
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::filesystem::path log = dir_.path() / (std::string(c.name) + ".txt");
    const pid_t pid = startProgram(argv, log);
    ASSERT_GT(pid, 0) << c.name;
    const int status = waitFor(pid);
    const std::string text = readFile(log);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << " ended by signal " << WTERMSIG(status) << text;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << text;
    EXPECT_EQ(linesHolding(text, c.said), 1u) << c.name << text;
    EXPECT_EQ(text.find("Trace/breakpoint"), std::string::npos) << c.name << text;
  }
}

// The trial finds what would make WebKit's start of a page process fail: a sound server's socket
// or the X server's key named under a file, an accessibility bus whose folder is gone, and a
// runtime folder not named in UTF-8; a missing socket or key is no obstacle.
TEST_F(SandboxTest, TheTrialFindsWhatWouldStopThePageProcesses) {
  if (platform::WebKitSandbox::problem(runtime(), {}, kLimit)) {
    GTEST_SKIP() << "no sandbox can start here at all";
  }
  struct Case {
    const char* name;
    std::filesystem::path runtime;
    std::vector<std::string> environment;
    std::optional<std::string> problem;  // a part of it
  };
  const std::vector<Case> cases = {
      {"missing sound socket", runtime(), {"PULSE_SERVER=unix:/proc/none"}, std::nullopt},
      {"sound servers by network", runtime(), {"PULSE_SERVER=tcp:127.0.0.1:9"}, std::nullopt},
      {"sound socket under a file",
       runtime(),
       {"PULSE_SERVER={abc}unix:/dev/null/socket"},
       "/dev/null/socket"},
      {"accessibility bus without a socket",
       runtime(),
       {"AT_SPI_BUS_ADDRESS=unix:path=" + (dir_.path() / "bus").string()},
       std::nullopt},
      {"accessibility bus gone with its folder",
       runtime(),
       {"AT_SPI_BUS_ADDRESS=unix:path=" + (dir_.path() / "gone" / "bus").string() + ",guid=1"},
       "accessibility bus"},
      {"X server's key missing", runtime(), {"XAUTHORITY=/proc/none"}, std::nullopt},
      {"X server's key under a file", runtime(), {"XAUTHORITY=/dev/null/key"}, "/dev/null/key"},
      {"runtime folder not in UTF-8", dir_.path() / "r\xff", {}, "not named in UTF-8"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> found =
        platform::WebKitSandbox::problem(c.runtime, c.environment, kLimit);
    ASSERT_EQ(found.has_value(), c.problem.has_value()) << c.name << ": " << found.value_or("");
    if (found) {
      EXPECT_NE(found->find(*c.problem), std::string::npos) << c.name << ": " << *found;
    }
  }
}

// A session bus is used where WebKit's sandboxes can take its socket's folder and a bus answers
// there; else it is forgotten: a folder that is gone (or a file), the root folder, a path not
// from the root, a folder without a bus, an abstract socket nobody listens on, no address at all.
// Of a list, the first entry that works is taken, as GLib takes it, whatever the others are.
TEST_F(SandboxTest, ASessionBusIsKeptOnlyWhereItAnswersAndItsFolderCanBeBound) {
  std::filesystem::create_directories(dir_.path() / "live");
  const std::string live = "unix:path=" + (dir_.path() / "live" / "bus").string();
  const auto [bus, said] = startProgramSayingLine(
      {"dbus-daemon", "--session", "--nofork", "--address=" + live, "--print-address=3"},
      dir_.path() / "bus.txt");
  if (bus <= 0 || said.empty()) GTEST_SKIP() << "no D-Bus daemon to start";
  writeFile(dir_.path() / "file", "");
  const std::string gone = "unix:path=" + (dir_.path() / "gone" / "bus").string();
  const std::string silent = "unix:path=" + (dir_.path() / "bus").string();
  struct Case {
    const char* name;
    std::string address;
    std::string usable;                 // empty: none
    std::vector<std::string> problems;  // parts of the problem, when none is
  };
  const std::vector<Case> cases = {
      {"a bus that answers", live, live, {}},
      {"a bus that answers, as it says its address", said, said, {}},
      {"folder gone", gone + ",guid=0123", "", {"is not there"}},
      {"folder a file",
       "unix:path=" + (dir_.path() / "file" / "bus").string(),
       "",
       {"is not there"}},
      {"root folder", "unix:path=/bus", "", {"not in a folder WebKit's sandbox can take"}},
      {"root folder, spelled otherwise", "unix:path=/./bus", "", {"not in a folder"}},
      {"not from the root", "unix:path=bus", "", {"not in a folder"}},
      {"no bus in the folder", silent, "", {"no bus answers"}},
      {"abstract socket nobody listens on",
       "unix:abstract=" + (dir_.path() / "none").string(),
       "",
       {"no bus answers"}},
      {"no address", "", "", {"names no bus"}},
      {"a live bus after a gone folder", gone + ";" + live, live, {}},
      {"a live bus after a silent socket", silent + ";" + said, said, {}},
      {"a live bus before a gone folder", live + ";" + gone, live, {}},
      {"only dead entries", gone + ";" + silent, "", {"is not there", "no bus answers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::WebKitSandbox::SessionBus judged =
        platform::WebKitSandbox::judgeSessionBus(c.address, {}, kLimit);
    EXPECT_EQ(judged.usable, c.usable) << judged.problem;
    for (const std::string& problem : c.problems) {
      EXPECT_NE(judged.problem.find(problem), std::string::npos) << judged.problem;
    }
    EXPECT_EQ(judged.problem.empty(), c.problems.empty()) << judged.problem;
  }
  ::kill(bus, SIGTERM);
  (void)waitFor(bus);
}

using WebKitProcessesTest = E2EFixture;

// The end of a run waits for WebKit's processes, known by the programs they run (a sandboxed page
// process, under bubblewrap, among them), and not for a child whose command merely names WebKit
// (an URL handler started with such an address).
TEST_F(WebKitProcessesTest, TheEndWaitsForWebKitsProcessesAndNoOther) {
  TempDir dir;
  const pid_t namedAfterWebKit =
      // The shell stays (its command names WebKit) and ends its sleep when it is told to end.
      startProgram({"/bin/sh", "-c", "trap 'kill $! 2>/dev/null; exit 0' TERM; sleep 60 & wait",
                    "WebKitWebProcess", "https://example.com/WebKit"},
                   dir.path() / "sh.txt");
  ASSERT_GT(namedAfterWebKit, 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::waitForWebKitProcessesToEnd(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  {
    std::shared_ptr<platform::WebKitGtkWebView> view = showPageInNewWebView(dir.path() / "data");
    ASSERT_TRUE(view);
    // While its view lives, its page process runs: the wait gives up, and says so.
    EXPECT_FALSE(platform::waitForWebKitProcessesToEnd(std::chrono::milliseconds(300)));
  }
  ::kill(namedAfterWebKit, SIGTERM);
  (void)waitFor(namedAfterWebKit);
}

}  // namespace
}  // namespace portico::testing
