// Starting `portico` with input that cannot work, and what a healthy start of the shipped bundle
// writes to its log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/ui/gtk/StartFailureDialog.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/XWindows.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    // The program's pasteboards and URL socket live in a shared folder of the test's own.
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
  }

  // A copy of the shipped bundle under `name`, with `change` applied to it.
  std::filesystem::path bundleCopy(
      const std::string& name, const std::function<void(const std::filesystem::path&)>& change) {
    const std::filesystem::path bundle = dir_ / name;
    std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
    if (change) change(bundle);
    return bundle;
  }

  TempDir dir_;
};

// The lines of `log` that carry "ERROR" or "WARNING", but for those WebKit's sandboxed page
// process writes when it cannot reach the accessibility bus or its registry (the bus's end races
// the page's start on a busy machine): it ignores NO_AT_BRIDGE, and the tests keep their programs
// off the desktop's accessibility bus (tests/support/TestMain.cpp).
std::vector<std::string> alarmingLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("WebKitWebProcess") != std::string::npos &&
        (line.find("Can't connect to a11y bus") != std::string::npos ||
         line.find("Failed to connect to atspi registry") != std::string::npos)) {
      continue;
    }
    if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Waits for each of `processes` to end: WebKit's processes of a run, which write the pages' stores
// in its home until they end, a moment after the program itself on a busy machine. Only then is
// the home the test's to change or look at.
void waitForTheirEnd(const std::set<int>& processes) {
  for (int pid : processes) {
    EXPECT_TRUE(portico::testing::waitForProcessEnd(pid, std::chrono::minutes(1))) << pid;
  }
}

// The processes below the running program `app` now, added to `seen`.
void noteProcessesBelow(pid_t app, std::set<int>& seen) {
  for (const auto& [pid, name] : portico::testing::descendantProcesses(app)) seen.insert(pid);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Input that can never work ends the launch at once with status 2 and one ERROR line that says
// what is wrong, before any window shows; files the input names are left as they are.
TEST_F(LaunchTest, InputThatCannotWorkIsRefusedAtOnceWithItsReason) {
  const std::filesystem::path profiles = dir_ / "profiles";
  writeFile(profiles / "far.txt", "# seconds latitude longitude\n0 39.9 116.4\n1e12 39.9 116.4\n");
  writeFile(profiles / "before.txt", "-5 39.9 116.4\n");
  writeFile(profiles / "headings.txt", "1 90 91\nnan 90 91\n");
  writeFile(profiles / "big.txt", std::string(16 * 1024 * 1024 + 1, '#'));
  ASSERT_EQ(::mkfifo((profiles / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("loop.plist", profiles / "loop.plist");
  writeFile(dir_ / "not-a-socket", "keep me");
  writeFile(dir_ / "picture.png", "not a folder");
  auto profile = [&](const std::string& name, const std::string& entries) {
    const std::filesystem::path file = profiles / (name + ".plist");
    writeFile(file,
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
    return file.string();
  };
  auto path = [](const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
  };
  const std::string refusal = "ERROR: the device profile " + profiles.string();
  // Homes of earlier runs with a file where one of their folders belongs.
  for (const char* name : {"home-caches-file", "home-documents-file"}) {
    writeFile(dir_ / name / ".portico-home", "Portico application home\n");
  }
  writeFile(dir_ / "home-caches-file" / "Library" / "Caches", "a file");
  writeFile(dir_ / "home-documents-file" / "Documents", "a file");
  std::string deep = std::string(600, '[') + std::string(600, ']');

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string message;
    std::function<void(const std::filesystem::path&)> bundleChange;
  };
  const std::vector<Case> cases = {
      {"javascript-start",
       {},
       "ERROR: the start page javascript:alert(1) (\"indexurl\" of Portico.plist) is neither a "
       "file of the bundle nor an http(s) address.",
       [](const auto& bundle) { setStartPage(bundle, "javascript:alert(1)"); }},
      {"data-start",
       {},
       "ERROR: the start page data:text/html,hi (\"indexurl\" of Portico.plist) is neither",
       [](const auto& bundle) { setStartPage(bundle, "data:text/html,hi"); }},
      {"push-deep",
       {"--push", "{\"aps\":" + deep + "}"},
       "ERROR: --push: the payload is not JSON that can be read: The maximum nesting depth of 512 "
       "was exceeded."},
      {"push-array", {"--push", "[1,2]"}, "ERROR: --push needs a JSON object (a text in braces)"},
      {"driver-file",
       {"--ui-driver", (dir_ / "not-a-socket").string()},
       "ERROR: --ui-driver: " + (dir_ / "not-a-socket").string() +
           " already exists and is not a socket"},
      {"camera-missing",
       {"--camera", (dir_ / "no-such-folder").string()},
       "ERROR: --camera: there is no folder " + (dir_ / "no-such-folder").string() + "."},
      {"camera-file",
       {"--camera", (dir_ / "picture.png").string()},
       "ERROR: --camera: " + (dir_ / "picture.png").string() + " is not a folder"},
      {"profile-missing",
       {"--device-profile", (profiles / "none.plist").string()},
       refusal + "/none.plist is refused: there is no such file"},
      // The profile itself: what it really is, not "no such file" (and a pipe without a writer
      // does not hold the launch).
      {"profile-is-pipe",
       {"--device-profile", (profiles / "pipe").string()},
       refusal + "/pipe is refused: " + (profiles / "pipe").string() +
           " is a pipe (FIFO), not a file"},
      {"profile-is-device",
       {"--device-profile", "/dev/zero"},
       "ERROR: the device profile /dev/zero is refused: /dev/zero is a device, not a file"},
      {"profile-is-folder",
       {"--device-profile", profiles.string()},
       refusal + " is refused: " + profiles.string() + " is a folder, not a file"},
      {"profile-link-loop",
       {"--device-profile", (profiles / "loop.plist").string()},
       refusal + "/loop.plist is refused: " + (profiles / "loop.plist").string() +
           " cannot be read: Too many levels of symbolic links"},
      // A long path in a refusal is cut in the log.
      {"home-long",
       {"--home", (dir_ / "home-file").string() + "/" + std::string(5000, 'h')},
       "the app home " + (dir_ / "home-file").string()},
      {"caches-file",
       {},
       "ERROR: the app home " + (dir_ / "home-caches-file").string() +
           " holds a file where its folder Library/Caches belongs; move it away or name another "
           "home"},
      {"documents-file",
       {},
       "ERROR: the app home " + (dir_ / "home-documents-file").string() +
           " holds a file where its folder Documents belongs; move it away or name another home"},
      {"profile-far-time",
       {"--device-profile", profile("far", path("locationSource", "far.txt"))},
       refusal + "/far.plist is refused: locationSource: line 3: the time 1e+12 s is out of range "
                 "(0 to 1000000000 s)"},
      {"profile-negative-time",
       {"--device-profile", profile("before", path("locationSource", "before.txt"))},
       "is refused: locationSource: line 1: the time -5 s is out of range"},
      {"profile-heading-nan",
       {"--device-profile", profile("headings", path("headingSource", "headings.txt"))},
       "is refused: headingSource: line 2: a number is not finite"},
      {"profile-device-samples",
       {"--device-profile", profile("zero", path("accelerometerSamples", "/dev/zero"))},
       "is refused: accelerometerSamples: /dev/zero is a device, not a file"},
      {"profile-device-source",
       {"--device-profile", profile("zero-fixes", path("locationSource", "/dev/zero"))},
       "is refused: locationSource: /dev/zero is a device, not a file"},
      {"profile-pipe",
       {"--device-profile", profile("pipe", path("accelerometerSamples", "pipe"))},
       "is refused: accelerometerSamples: " + (profiles / "pipe").string() +
           " is a pipe (FIFO), not a file"},
      {"profile-big",
       {"--device-profile", profile("big", path("microphone", "big.txt"))},
       "is refused: microphone: " + (profiles / "big.txt").string() + " is larger than 16 MiB"},
      {"profile-folder",
       {"--device-profile", profile("folder", path("headingSource", "."))},
       "is refused: headingSource: " + (profiles / ".").string() + " is a folder, not a file"},
      {"profile-scale",
       {"--device-profile", profile("scale", "<key>screenScale</key><real>40</real>")},
       "is refused: screenScale: 40 is out of range (above 0 to 10)"},
      {"profile-orientation",
       {"--device-profile", profile("orientation", "<key>orientation</key><integer>9</integer>")},
       "is refused: orientation: 9 is out of range (1 to 6)"},
  };
  for (const Case& c : cases) {
    std::filesystem::path bundle =
        c.bundleChange ? bundleCopy(c.name, c.bundleChange) : sourceDir() / "bundle";
    std::vector<std::string> arguments = {"--bundle", bundle.string(), "--home",
                                          (dir_ / ("home-" + c.name)).string(),
                                          "--exit-after-load"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const std::filesystem::path logPath = dir_ / (c.name + ".txt");
    int status = runPortico(arguments, logPath);
    std::string log = readFile(logPath);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << "\n" << log;
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.name << "\n" << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(alarmingLines(log).size(), 1u) << c.name << "\n" << log;
    for (const std::string& line : alarmingLines(log)) {
      EXPECT_LT(line.size(), 1000u) << c.name << "\n" << line.substr(0, 200);
    }
    EXPECT_EQ(log.find("did not load within a minute"), std::string::npos) << c.name << log;
  }
  EXPECT_EQ(readFile(dir_ / "not-a-socket"), "keep me");
}

// A start of the shipped bundle, as a newcomer makes it, logs nothing that looks like a failure:
// services that are off or not configured say so in plain lines and send nothing.
TEST_F(LaunchTest, AHealthyStartOfTheShippedBundleLogsNoErrorOrWarning) {
  const std::filesystem::path picture = dir_ / "start.png";
  int status =
      runPortico({"--bundle", (sourceDir() / "bundle").string(), "--home", (dir_ / "home").string(),
                  "--exit-after-load", "--screenshot", picture.string()},
                 dir_ / "log.txt");
  std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_GT(readFile(picture).size(), 1000u) << log;
  EXPECT_EQ(joined(alarmingLines(log)), "") << log;
  // Messages are single lines: no escaped line break inside one.
  EXPECT_EQ(log.find("\\n"), std::string::npos) << log;
}

// A start removes the temporary files that writes cut short by a crash left in the page's
// folders, at any depth; the page's own files stay.
TEST_F(LaunchTest, AStartRemovesTheTemporaryFilesOfInterruptedWrites) {
  const std::filesystem::path home = dir_ / "home";
  std::filesystem::create_directories(home / "Documents" / "deep" / "er");
  writeFile(home / ".portico-home", "Portico application home\n");
  const std::vector<std::filesystem::path> stale = {
      home / "Documents" / ".portico-write-0123456789abcdef",
      home / "Documents" / "deep" / "er" / ".portico-write-fedcba9876543210"};
  const std::filesystem::path kept = home / "Documents" / "deep" / "page.txt";
  for (const auto& path : stale) writeFile(path, "half");
  writeFile(kept, "page");
  // Left by a run that ended an hour ago.
  const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& path : stale) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
  int status = runPortico(
      {"--bundle", (sourceDir() / "bundle").string(), "--home", home.string(), "--exit-after-load"},
      dir_ / "log.txt");
  std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(readFile(kept), "page");
}

// What a run killed with kill -9 left in the home's temporary folder is gone after the next
// start (a clean close empties it, a killed run cannot); the page's own files stay.
TEST_F(LaunchTest, AStartEmptiesTheTemporaryFolderAKilledRunLeft) {
  const KeepingPage page = writeKeepingPage(dir_ / "app", "keep('loaded');");
  const std::vector<std::string> arguments = {"--bundle", page.bundle.string(), "--home",
                                              page.home.string()};
  const pid_t running = startPortico(arguments, dir_ / "killed.txt");
  ASSERT_GT(running, 0);
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  const bool loaded = pollUntil(
      *loop, [&] { return readFile(page.seen) == "loaded\n"; }, std::chrono::minutes(3));
  // What the run keeps in its temporary folder while it works.
  writeFile(page.home / "tmp" / "upload.part", "half");
  writeFile(page.home / "tmp" / "transfer" / "download.part", "half");
  ::kill(running, SIGKILL);
  waitFor(running);
  ASSERT_TRUE(loaded) << readFile(dir_ / "killed.txt");
  ASSERT_TRUE(std::filesystem::exists(page.home / "tmp" / "upload.part"));

  // The next run, looked at while it runs (a clean close would empty the folder too).
  rewriteKeepingPage(page, "keep('again');");
  const pid_t next = startPortico(arguments, dir_ / "log.txt");
  ASSERT_GT(next, 0);
  const bool loadedAgain = pollUntil(
      *loop, [&] { return readFile(page.seen).find("again") != std::string::npos; },
      std::chrono::minutes(3));
  const bool emptied = std::filesystem::is_directory(page.home / "tmp") &&
                       !std::filesystem::exists(page.home / "tmp" / "upload.part") &&
                       !std::filesystem::exists(page.home / "tmp" / "transfer");
  ::kill(next, SIGKILL);
  waitFor(next);
  const std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(loadedAgain) << log;
  EXPECT_TRUE(emptied) << log;
  EXPECT_NE(log.find("The app home's temporary folder held what earlier runs left; removed 3 "
                     "entries"),
            std::string::npos)
      << log;
}

// A home restored from a copy that dropped modes (folders 0755, files 0644) is private after one
// start: no folder or file of it, the stores of the page's localStorage and IndexedDB, its
// cookies and the application's own among them, is open to other users, and the start says so
// once.
TEST_F(LaunchTest, AHomeRestoredWithLooseModesIsPrivateAfterOneStart) {
  const KeepingPage page = writeKeepingPage(
      dir_ / "app",
      "localStorage.setItem('kept', 'yes');\n"
      "document.cookie = 'visit=1; max-age=86400';\n"
      "var request = indexedDB.open('notes', 1);\n"
      "request.onupgradeneeded = function () { request.result.createObjectStore('notes'); };\n"
      "request.onsuccess = function () {\n"
      "  var put = request.result.transaction('notes', 'readwrite').objectStore('notes')\n"
      "      .put('a note', 'first');\n"
      "  put.onsuccess = function () { keep('stored'); };\n"
      "};\n");
  const std::vector<std::string> arguments = {"--bundle", page.bundle.string(), "--home",
                                              page.home.string()};
  const pid_t running = startPortico(arguments, dir_ / "first.txt");
  ASSERT_GT(running, 0);
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  const bool stored = pollUntil(
      *loop, [&] { return readFile(page.seen) == "stored\n"; }, std::chrono::minutes(3));
  std::set<int> firstRun;
  noteProcessesBelow(running, firstRun);
  ::kill(running, SIGTERM);
  waitFor(running);
  waitForTheirEnd(firstRun);
  ASSERT_TRUE(stored) << readFile(dir_ / "first.txt");

  // The copy, made while nothing runs: every folder 0755, every file 0644.
  size_t loose = 0;
  for (auto walk = std::filesystem::recursive_directory_iterator(page.home);
       walk != std::filesystem::recursive_directory_iterator(); ++walk) {
    if (walk->is_symlink() || (!walk->is_directory() && !walk->is_regular_file())) continue;
    ASSERT_EQ(::chmod(walk->path().c_str(), walk->is_directory() ? 0755 : 0644), 0);
    ++loose;
  }
  ASSERT_EQ(::chmod(page.home.c_str(), 0755), 0);
  ASSERT_GT(loose, 10u);

  std::vector<std::string> again = arguments;
  again.push_back("--exit-after-load");
  const pid_t next = startPortico(again, dir_ / "log.txt");
  ASSERT_GT(next, 0);
  std::set<int> nextRun;
  int status = -1;
  const bool ended = pollUntil(
      *loop,
      [&] {
        noteProcessesBelow(next, nextRun);
        return ::waitpid(next, &status, WNOHANG) == next;
      },
      std::chrono::minutes(3), std::chrono::milliseconds(20));
  if (!ended) {
    ::kill(next, SIGKILL);
    status = waitFor(next);
  }
  portico::testing::expectNoLeakReport(next, status);
  waitForTheirEnd(nextRun);
  const std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) open.push_back(path.string());
  };
  check(page.home);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(page.home)) {
    check(entry.path());
  }
  EXPECT_EQ(joined(open), "") << log;
  for (const char* store : {"Library/WebKit", "Library/Cookies/Cookies.sqlite"}) {
    EXPECT_TRUE(std::filesystem::exists(page.home / store)) << store;
  }
  EXPECT_NE(log.find("The app home had entries other users could reach; made private "),
            std::string::npos)
      << log;
  EXPECT_EQ(alarmingLines(log).size(), 0u) << log;
}

// Text from the command line is cut in the log: a large push payload does not end up whole.
TEST_F(LaunchTest, ALargePushPayloadIsCutInTheLog) {
  const std::string payload =
      "{\"aps\":{\"alert\":\"hello\"},\"body\":\"" + std::string(120 * 1024, 'x') + "\"}";
  int status = runPortico({"--bundle", (sourceDir() / "bundle").string(), "--home",
                           (dir_ / "home").string(), "--exit-after-load", "--push", payload},
                          dir_ / "log.txt");
  std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log.substr(0, 4096);
  EXPECT_EQ(WEXITSTATUS(status), 0) << log.substr(0, 4096);
  EXPECT_EQ(log.find(std::string(1024, 'x')), std::string::npos) << log.size();
  EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 4096);
}

// How runWith() changes the test's environment for the program it runs.
struct Surroundings {
  std::vector<std::string> unset;  // names of variables removed; a name ending in '*' is a prefix
  std::vector<std::string> set;    // "NAME=value" entries, in place of the test's own
  std::optional<std::filesystem::path> pathFront;  // put in front of PATH
  std::optional<std::filesystem::path> folder;     // the working folder
};

// Runs `argv` in `surroundings`, its output going to `log`; returns the wait status.
int runWith(const std::vector<std::string>& argv, const Surroundings& surroundings,
            const std::filesystem::path& log) {
  auto removed = [&](const std::string& name) {
    return std::any_of(
        surroundings.unset.begin(), surroundings.unset.end(), [&](const std::string& unset) {
          return unset.ends_with('*') ? name.starts_with(unset.substr(0, unset.size() - 1))
                                      : name == unset;
        });
  };
  std::vector<std::string> environment;
  for (std::string text : childEnvironment()) {
    std::string name = text.substr(0, text.find('='));
    if (removed(name)) continue;
    if (std::any_of(surroundings.set.begin(), surroundings.set.end(),
                    [&](const std::string& set) { return set.starts_with(name + "="); })) {
      continue;
    }
    if (name == "PATH" && surroundings.pathFront) {
      text = "PATH=" + surroundings.pathFront->string() + ":" + text.substr(5);
    }
    environment.push_back(text);
  }
  environment.insert(environment.end(), surroundings.set.begin(), surroundings.set.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (std::string& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (surroundings.folder && ::chdir(surroundings.folder->c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid < 0 ? -1 : waitFor(pid);
}

// The names in `folder`, one a line ("" when it is empty or missing).
std::string namesIn(const std::filesystem::path& folder) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    names += entry.path().lexically_relative(folder).string() + "\n";
  }
  return names;
}

// Any home and bundle folder Linux allows either works or is refused at once with its name and
// what is wrong with it; a TMPDIR that cannot hold files, or a user's folder that is not there,
// gives way to the home's own. Each launch
// runs in an empty working folder, which stays empty: nothing of the application or of WebKit
// lands outside the home.
TEST_F(LaunchTest, AnyHomeAndBundleFolderWorksOrIsRefusedNamingIt) {
  const std::string latin1 = "j\xFCrgen m\xFCller";   // "jürgen müller" in Latin-1
  const std::string shown = "j\\xfcrgen m\\xfcller";  // as the log shows those bytes
  const std::filesystem::path users = dir_ / "users";
  const std::filesystem::path latinUser = users / latin1;
  std::filesystem::create_directories(latinUser);
  const std::filesystem::path utf8User = users / "Portico H\u00e9l\u00e8ne \u0414\u0430";
  std::filesystem::create_directories(utf8User);
  // The user whose default home the application takes; the others' hold nothing of it.
  const std::filesystem::path ownUser = users / "Portico Da \u0414\u0430";
  std::filesystem::create_directories(ownUser);
  const std::filesystem::path latinBundle = bundleCopy("B\xFCndle \xAB\xBB", nullptr);
  const std::filesystem::path utf8Bundle = bundleCopy("B\u00fcndle \u2014 x", nullptr);
  writeFile(dir_ / "a-file", "not a folder");
  const std::filesystem::path ffHome = dir_ / "home-\xFF";
  const std::filesystem::path missingUser = dir_ / "nonexistent";

  struct Case {
    std::string name;
    std::filesystem::path bundle;
    std::vector<std::string> arguments;  // after --bundle and --exit-after-load
    std::vector<std::string> set;        // environment
    int status;
    std::string message;         // a line the log holds
    std::filesystem::path home;  // the app home, when the page shows: holds WebKit's data
  };
  const std::string defaultHome = "/.local/share/portico/com.portico.app";
  const std::vector<Case> cases = {
      {"utf8-home-and-bundle",
       utf8Bundle,
       {},
       {"HOME=" + ownUser.string()},
       0,
       "",
       ownUser.string() + defaultHome},
      {"latin1-home",
       utf8Bundle,
       {},
       {"HOME=" + latinUser.string()},
       2,
       "ERROR: the app home " + (users / shown).string() + defaultHome +
           " is named in bytes that are not UTF-8, and the web view keeps its data only in "
           "folders named in UTF-8; name another home with --home DIR or PORTICO_HOME.",
       ""},
      {"home-ff",
       utf8Bundle,
       {"--home", ffHome.string()},
       {"HOME=" + utf8User.string()},
       2,
       "ERROR: the app home " + (dir_ / "home-\\xff").string() + " is named in bytes",
       ""},
      // A user whose own home is named in Latin-1 names a home in UTF-8 for the application.
      {"latin1-user-own-home",
       utf8Bundle,
       {"--home", (dir_ / "home-named").string()},
       {"HOME=" + latinUser.string()},
       0,
       "",
       dir_ / "home-named"},
      {"latin1-bundle",
       latinBundle,
       {"--home", (dir_ / "home-bundle").string()},
       {"HOME=" + utf8User.string()},
       0,
       "",
       dir_ / "home-bundle"},
      {"tmpdir-missing",
       utf8Bundle,
       {"--home", (dir_ / "home-tmp-missing").string()},
       {"HOME=" + utf8User.string(), "TMPDIR=" + (dir_ / "no-such-folder").string()},
       0,
       "TMPDIR " + (dir_ / "no-such-folder").string() +
           " does not exist; temporary files go to the app home's " +
           (dir_ / "home-tmp-missing" / "tmp").string() + " instead.",
       dir_ / "home-tmp-missing"},
      {"tmpdir-file",
       utf8Bundle,
       {"--home", (dir_ / "home-tmp-file").string()},
       {"HOME=" + utf8User.string(), "TMPDIR=" + (dir_ / "a-file").string()},
       0,
       "TMPDIR " + (dir_ / "a-file").string() + " is not a folder; temporary files go to",
       dir_ / "home-tmp-file"},
      // A system account's HOME: the application's own home serves as the user's folder, and
      // the default home, which would lie in it, is refused rather than made there.
      {"no-users-folder",
       utf8Bundle,
       {"--home", (dir_ / "home-no-user").string()},
       {"HOME=" + missingUser.string()},
       0,
       "The user's folder " + missingUser.string() +
           " is not a folder that exists; the application and WebKit's processes use the app "
           "home " +
           (dir_ / "home-no-user").string() + " as theirs (HOME).",
       dir_ / "home-no-user"},
      {"no-users-folder-default-home",
       utf8Bundle,
       {},
       {"HOME=" + missingUser.string()},
       1,
       "ERROR: No application home: HOME \"" + missingUser.string() +
           "\" is not a folder that exists; name one with --home DIR or PORTICO_HOME",
       ""},
  };
  for (const Case& c : cases) {
    const std::filesystem::path folder = dir_ / ("cwd-" + c.name);
    std::filesystem::create_directories(folder);
    std::vector<std::string> argv = {program().string(), "--bundle", c.bundle.string(),
                                     "--exit-after-load"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::filesystem::path logPath = dir_ / (c.name + ".txt");
    // No session bus: one started for a user's home outlives the test and the home.
    std::vector<std::string> set = c.set;
    set.insert(set.end(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
                           "NO_AT_BRIDGE=1"});
    int status = runWith(argv, {{"XDG_*", "PORTICO_HOME"}, set, std::nullopt, folder}, logPath);
    std::string log = readFile(logPath);
    EXPECT_TRUE(WIFEXITED(status)) << c.name << "\n" << log;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.name << "\n" << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
    const std::vector<std::string> alarming = alarmingLines(log);
    EXPECT_EQ(alarming.size(), c.status == 0 ? 0u : 1u) << c.name << "\n" << log;
    EXPECT_EQ(namesIn(folder), "") << c.name;
    // Nothing of the application in the user's own home when it has one of its own.
    for (const std::filesystem::path& user : {latinUser, utf8User}) {
      EXPECT_EQ(namesIn(user / ".local" / "share" / "portico"), "") << c.name;
      EXPECT_EQ(namesIn(user / ".cache" / "portico"), "") << c.name;
    }
    if (c.status != 0) continue;
    EXPECT_TRUE(std::filesystem::is_directory(c.home / "Library" / "WebKit")) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(c.home / "Library" / "Caches" / "ContentFilters"))
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(ffHome));
  EXPECT_FALSE(std::filesystem::exists(latinUser / ".local"));
  EXPECT_FALSE(std::filesystem::exists(missingUser));
}

// A start that fails while a display is there (here, a home that cannot be made) says why in its
// log at once and in a modal dialog of the application's own, and ends with the start's status
// once the person closes the dialog, with the window manager's close or the desktop's signal to
// end; without a display, it says it in its log alone and ends at once.
TEST_F(LaunchTest, AStartThatFailsSaysWhyInADialogWhenADisplayIsThere) {
  testing::ScopedChildEnv dialogs("PORTICO_START_FAILURE_DIALOG", std::nullopt);
  writeFile(dir_ / "a-file", "not a folder");
  const std::filesystem::path home = dir_ / "a-file" / "home";
  const std::string why = "ERROR: the app home " + home.string() + " is not writable";
  const std::vector<std::string> argv = {
      program().string(), "--bundle", (sourceDir() / "bundle").string(), "--home", home.string()};
  enum class Close { kWindowManager, kSignal };
  for (Close close : {Close::kWindowManager, Close::kSignal}) {
    const std::string name = close == Close::kWindowManager ? "window-manager" : "signal";
    SCOPED_TRACE(name);
    const std::filesystem::path logPath = dir_ / (name + ".txt");
    pid_t pid = startProgram(argv, logPath);
    ASSERT_GT(pid, 0);
    std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
    std::vector<XWindow> shown;
    pollUntil(
        *loop,
        [&] {
          shown = windowsOf(pid);
          std::erase_if(shown, [](const XWindow& window) { return !window.viewable; });
          return !shown.empty();
        },
        std::chrono::seconds(60));
    // The dialog waits for the person: the log already says why.
    int status = 0;
    const bool waiting = ::waitpid(pid, &status, WNOHANG) == 0;
    const std::string logWhileShown = readFile(logPath);
    if (close == Close::kWindowManager && shown.size() == 1) {
      EXPECT_TRUE(sendCloseMessage(shown[0].id));
    } else {
      ::kill(pid, SIGTERM);
    }
    bool ended = false;
    if (waiting) {
      ended = pollUntil(
          *loop, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
      if (!ended) {
        ::kill(pid, SIGKILL);
        waitFor(pid);
      }
    }
    const std::string log = readFile(logPath);
    ASSERT_TRUE(waiting) << "ended without waiting for the dialog\n" << log;
    ASSERT_EQ(shown.size(), 1u) << log;
    EXPECT_EQ(shown[0].title, "Portico");
    EXPECT_EQ(shown[0].instance, "com.portico.app");
    EXPECT_NE(std::find(shown[0].types.begin(), shown[0].types.end(), "_NET_WM_WINDOW_TYPE_DIALOG"),
              shown[0].types.end());
    EXPECT_FALSE(shown[0].icon.empty());
    EXPECT_NE(logWhileShown.find(why), std::string::npos) << logWhileShown;
    ASSERT_TRUE(ended) << "the dialog's close did not end the start\n" << log;
    expectNoLeakReport(pid, status);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 2) << log;
    EXPECT_EQ(alarmingLines(log).size(), 1u) << log;
  }

  int status = runWith(argv, {{"DISPLAY", "WAYLAND_DISPLAY"}, {}, std::nullopt, std::nullopt},
                       dir_ / "no-display.txt");
  const std::string log = readFile(dir_ / "no-display.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 2) << log;
  EXPECT_NE(log.find(why), std::string::npos) << log;
  EXPECT_EQ(alarmingLines(log).size(), 1u) << log;
}

// The dialog of a start that failed names the application and says why; its Close button and the
// window manager's close (its delete event) each close it.
TEST_F(LaunchTest, TheStartFailureDialogSaysWhyUntilItIsClosed) {
  ASSERT_TRUE(platform::GtkShell::initializeToolkit());
  const std::string why = "The app home /h is not writable";
  for (const bool button : {true, false}) {
    SCOPED_TRACE(button ? "Close button" : "delete event");
    struct Seen {
      bool button;
      std::string title;
      std::vector<std::string> texts;
      bool closed = false;
    } seen{button};
    // Once the dialog shows (from inside its own loop), the test reads it and closes it.
    guint reader = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* seen = static_cast<Seen*>(data);
          GList* windows = gtk_window_list_toplevels();
          for (GList* item = windows; item != nullptr && !seen->closed; item = item->next) {
            GtkWidget* window = GTK_WIDGET(item->data);
            if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
            seen->title = gtk_window_get_title(GTK_WINDOW(window));
            findWidget(window, [&](GtkWidget* widget) {
              if (GTK_IS_LABEL(widget))
                seen->texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
              return false;
            });
            if (seen->button) {
              GtkWidget* close = findButton(window, "_Close");
              if (close == nullptr) close = findButton(window, "Close");
              if (close != nullptr) gtk_button_clicked(GTK_BUTTON(close));
            } else {
              GdkEvent* event = gdk_event_new(GDK_DELETE);
              event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
              gtk_main_do_event(event);
              gdk_event_free(event);
            }
            seen->closed = true;
          }
          g_list_free(windows);
          return seen->closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &seen);
    // Should nothing close it, the test ends it after a minute rather than hang.
    guint limit = g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          raise(SIGTERM);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    platform::showStartFailure("Portico", "Portico could not start", why);
    g_source_remove(limit);
    if (!seen.closed) g_source_remove(reader);
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.title, "Portico");
    EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), "Portico could not start"),
              seen.texts.end());
    EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), why), seen.texts.end());
  }
}

// scripts/run without a display pictures the start page; when the application made no picture
// (another instance runs with the bundle and home) it says so and fails instead of pointing at a
// picture that is not there.
TEST_F(LaunchTest, TheRunScriptFailsWhenNoPictureWasMade) {
  // The script in a tree of its own: setup and the build are stood in for, the program is the one
  // under test.
  const std::filesystem::path tree = dir_ / "tree";
  std::filesystem::create_directories(tree / "scripts");
  std::filesystem::copy_file(sourceDir() / "scripts" / "run", tree / "scripts" / "run");
  writeFile(tree / "scripts" / "setup", "#!/bin/sh\nexit 0\n");
  writeFile(dir_ / "bin" / "cmake", "#!/bin/sh\nexit 0\n");
  for (const auto& stub : {tree / "scripts" / "setup", dir_ / "bin" / "cmake"}) {
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_directories(tree / "build" / "debug" / "src" / "app");
  std::filesystem::create_symlink(program(), tree / "build" / "debug" / "src" / "app" / "portico");
  std::filesystem::create_directory_symlink(sourceDir() / "bundle", tree / "bundle");
  const std::filesystem::path home = dir_ / "home";

  const std::filesystem::path socket = dir_ / "driver.sock";
  pid_t running = startPortico({"--bundle", (tree / "bundle").string(), "--home", home.string(),
                                "--ui-driver", socket.string()},
                               dir_ / "running.txt");
  ASSERT_GT(running, 0);
  std::string screens = screensOnceShown(socket, "index.html");
  int status =
      runWith({"/bin/bash", (tree / "scripts" / "run").string(), "--home", home.string()},
              {{"DISPLAY", "WAYLAND_DISPLAY"}, {}, dir_ / "bin", std::nullopt}, dir_ / "run.txt");
  kill(running, SIGTERM);
  waitFor(running);
  std::string log = readFile(dir_ / "run.txt");
  ASSERT_NE(screens.find("index.html"), std::string::npos) << readFile(dir_ / "running.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_NE(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("Portico already runs with this bundle and home"), std::string::npos) << log;
  EXPECT_NE(log.find("run: no picture was made"), std::string::npos) << log;
  EXPECT_EQ(log.find("is pictured in"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(tree / "build" / "portico.png"));
}

}  // namespace
}  // namespace portico::testing
