// The `portico` program as its own instance: URLs given at launch or handed over by a second
// start reach the page, one instance runs per bundle and home, and no page keeps it from
// answering or closing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc/IncomingURLListener.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    setEnvInOwnTestProcess("PORTICO_SHARED", (dir_ / "shared").string());
    loop_ = platform::GlibRunLoop::createForMainThread();
  }

  // A copy of the checkout's bundle whose start page runs `script` after the page script; the
  // page keeps what it is told, a line each, in the home's Documents/"seen.txt" (through the
  // file plug-in): every URL its handleOpenURL receives, with the invokeString it has then.
  fs::path bundleWithPage(const std::string& script) {
    return writeKeepingPage(dir_.path(),
                            "window.handleOpenURL = function (url) {\n"
                            "  keep('url=' + url + ' invoke=' + window.invokeString);\n"
                            "};\n" +
                                script)
        .bundle;
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path seenPath() const {
    return fs::weakly_canonical(dir_.path()) / "home/Documents/seen.txt";
  }
  fs::path socket() const {
    return *platform::IncomingURLListener::defaultSocketPath("com.portico.app", home());
  }
  std::vector<std::string> common(const fs::path& bundle) const {
    return {"--bundle", bundle.string(), "--home", home().string()};
  }

  // Turns the loop until `predicate` holds (three minutes at most).
  bool waitUntil(const std::function<bool()>& predicate,
                 std::chrono::seconds limit = std::chrono::seconds(180)) {
    return pollUntil(*loop_, predicate, limit);
  }

  // Waits for `pid` to end within `limit`; its wait status, or -1 when it still runs (it is
  // then killed).
  int endsWithin(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) {
      expectNoLeakReport(pid, status);
      return status;
    }
    kill(pid, SIGKILL);
    waitFor(pid);
    return -1;
  }

  // What a second start that hands `url` over to a running one (started first, on a page that
  // keeps "loaded" and every URL it gets) came to: the second's wait status, whether the URL
  // reached the page, and the first's wait status (it is ended once the URL has arrived, or not
  // arrived in time) and log.
  struct HandOver {
    int second = -1;
    bool handed = false;
    int first = -1;
    std::string firstLog;
  };
  HandOver handOverToARunningStart(const std::string& url) {
    HandOver outcome;
    fs::path bundle = bundleWithPage("keep('loaded');");
    pid_t first = startPortico(common(bundle), dir_ / "first.txt");
    EXPECT_GT(first, 0);
    if (first <= 0) return outcome;
    if (waitUntil([&] { return readFile(seenPath()) == "loaded\n"; })) {
      std::vector<std::string> open = common(bundle);
      open.insert(open.end(), {"--open-url", url});
      outcome.second = runPortico(open, dir_ / "second.txt");
      outcome.handed = waitUntil(
          [&] { return readFile(seenPath()) == "loaded\nurl=" + url + " invoke=null\n"; });
    }
    kill(first, SIGTERM);
    outcome.first = waitFor(first);
    outcome.firstLog = readFile(dir_ / "first.txt");
    return outcome;
  }

  TempDir dir_;
  std::shared_ptr<platform::RunLoop> loop_;
};

// `portico --open-url URL` with nothing running starts the application, and the page receives
// the exact text once loaded, in invokeString and through handleOpenURL.
// The test reads the shared folder its programs are given (the socket a running one listens
// on), which it sets in its own environment: each test runs in a process of its own.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(InstancesTest);

TEST_F(InstancesTest, AURLGivenAtLaunchReachesThePageOnceLoaded) {
  const std::string url = "portico-app://x?q=\"'</script>";
  fs::path bundle = bundleWithPage("");
  std::vector<std::string> arguments = common(bundle);
  arguments.insert(arguments.end(), {"--open-url", url});
  pid_t running = startPortico(arguments, dir_ / "running.txt");
  ASSERT_GT(running, 0);
  const std::string expected = "url=" + url + " invoke=" + url + "\n";
  bool seen = waitUntil([&] { return readFile(seenPath()) == expected; });
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_TRUE(seen) << readFile(seenPath()) << readFile(dir_ / "running.txt");
}

// A second start for the same bundle and home hands over its URL (or nothing) and ends; the
// first keeps its socket and still receives later hand-overs. A socket file an ended instance
// left behind is replaced by the next one.
TEST_F(InstancesTest, OneInstancePerBundleAndHome) {
  fs::path bundle = bundleWithPage("keep('loaded');");
  // What a killed instance leaves: a socket file nobody listens at.
  fs::create_directories(socket().parent_path());
  int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  pid_t first = startPortico(common(bundle), dir_ / "first.txt");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntil([&] { return readFile(seenPath()) == "loaded\n"; }))
      << readFile(dir_ / "first.txt");

  int second = runPortico(common(bundle), dir_ / "second.txt");
  std::vector<std::string> open = common(bundle);
  open.insert(open.end(), {"--open-url", "portico-app://later"});
  int third = runPortico(open, dir_ / "third.txt");
  bool handed = waitUntil(
      [&] { return readFile(seenPath()) == "loaded\nurl=portico-app://later invoke=null\n"; });
  bool stillUp = kill(first, 0) == 0;
  kill(first, SIGTERM);
  int firstStatus = waitFor(first);

  ASSERT_TRUE(WIFEXITED(second));
  EXPECT_EQ(WEXITSTATUS(second), 0);
  EXPECT_NE(readFile(dir_ / "second.txt").find("already runs with this bundle and home"),
            std::string::npos)
      << readFile(dir_ / "second.txt");
  ASSERT_TRUE(WIFEXITED(third));
  EXPECT_EQ(WEXITSTATUS(third), 0) << readFile(dir_ / "third.txt");
  EXPECT_TRUE(handed) << readFile(seenPath()) << readFile(dir_ / "first.txt");
  EXPECT_TRUE(stillUp);
  ASSERT_TRUE(WIFEXITED(firstStatus));
  EXPECT_EQ(WEXITSTATUS(firstStatus), 0);
}

// A shared folder so long that the socket's path does not fit a socket's address still carries
// a second start's URL to the running instance.
TEST_F(InstancesTest, AURLIsHandedOverThroughALongSharedFolder) {
  fs::path shared = dir_ / "shared-";
  shared += std::string(100, 's');
  setEnvInOwnTestProcess("PORTICO_SHARED", shared.string());
  ASSERT_GT(socket().native().size(), sizeof(sockaddr_un::sun_path));
  HandOver handOver = handOverToARunningStart("portico-app://long");
  ASSERT_TRUE(WIFEXITED(handOver.second)) << handOver.firstLog;
  EXPECT_EQ(WEXITSTATUS(handOver.second), 0) << readFile(dir_ / "second.txt");
  EXPECT_TRUE(handOver.handed) << readFile(seenPath()) << handOver.firstLog;
  EXPECT_EQ(handOver.firstLog.find("cannot arrive"), std::string::npos) << handOver.firstLog;
}

// A shared folder that is not this user's own (another user made it first: root gives it to
// another user here; a test that is not root leaves it writable by everyone) changes nothing a
// user sees: the application says once, in its log, that its socket and pasteboards are in its
// home instead, and a second start still hands its URL to the running one.
TEST_F(InstancesTest, AURLIsHandedOverWhenTheSharedFolderIsAnotherUsers) {
  const fs::path squatted = dir_ / "squatted";
  for (const char* leaf : {"apps", "pasteboards"}) {
    fs::create_directories(squatted / leaf);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((squatted / leaf).c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod((squatted / leaf).c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::chmod((squatted / leaf).c_str(), 0777), 0);
    }
  }
  setEnvInOwnTestProcess("PORTICO_SHARED", squatted.string());
  HandOver handOver = handOverToARunningStart("portico-app://squatted");
  const std::string& log = handOver.firstLog;
  ASSERT_TRUE(WIFEXITED(handOver.second)) << log;
  EXPECT_EQ(WEXITSTATUS(handOver.second), 0) << readFile(dir_ / "second.txt");
  EXPECT_TRUE(handOver.handed) << readFile(seenPath()) << log;
  ASSERT_TRUE(WIFEXITED(handOver.first)) << log;
  EXPECT_EQ(WEXITSTATUS(handOver.first), 0) << log;
  const fs::path caches = fs::weakly_canonical(home()) / "Library/Caches";
  for (const auto& [leaf, moved] :
       {std::pair{"apps", "URLs from later starts go through " + (caches / "Sockets").string()},
        std::pair{"pasteboards", "the pasteboards, shared with no other application, go through " +
                                     (caches / "Pasteboards").string()}}) {
    const std::string line = "The shared folder " + (squatted / leaf).string();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once\n" << log;
    EXPECT_NE(log.find(moved + " instead."), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(squatted / leaf)) << leaf;
  }
}

// A page that refills its command queue forever costs the application bounded work per loop
// turn: it keeps answering another process and a window close still ends it.
TEST_F(InstancesTest, AnEndlessQueueDoesNotHangTheApplication) {
  // The queue the page gives never empties: each read answers one more file write.
  const fs::path endless = fs::weakly_canonical(dir_.path()) / "home/Documents/endless.txt";
  fs::path bundle = bundleWithPage(
      "keep('loaded');\n"
      "setTimeout(function () {\n"
      "  var write = JSON.stringify({className: 'com.portico.file', methodName: 'write',\n"
      "      arguments: ['w', '" +
      endless.string() +
      "', 'again', 0], options: {}});\n"
      "  // Each read a new call, numbered past the page's own: the bridge takes a number once.\n"
      "  var number = 1000000;\n"
      "  Portico.readQueuedCommands = function () { return JSON.stringify([++number, write]); };\n"
      "  window.location.href = 'portico://ready';  // a drain that reads the page's queue\n"
      "}, 500);\n");
  const fs::path driver = dir_ / "driver.sock";
  std::vector<std::string> arguments = common(bundle);
  arguments.insert(arguments.end(), {"--ui-driver", driver.string()});
  pid_t running = startPortico(arguments, dir_ / "running.txt");
  ASSERT_GT(running, 0);
  const std::string page = "file://" + (bundle / "www/index.html").string();
  std::string screens = screensOnceShown(driver, page);
  // The endless drain runs, and still runs after the driver has been answered.
  bool draining = waitUntil([&] { return fs::exists(endless); });
  std::string later = askDriver(driver, {R"({"cmd":"screens"})"});
  fs::remove(endless);
  bool stillDraining = waitUntil([&] { return fs::exists(endless); });
  kill(running, SIGTERM);
  int status = endsWithin(running, std::chrono::seconds(60));
  EXPECT_NE(screens.find(page), std::string::npos) << readFile(dir_ / "running.txt");
  EXPECT_NE(later.find(page), std::string::npos) << later;
  EXPECT_TRUE(draining && stillDraining) << readFile(dir_ / "running.txt");
  ASSERT_NE(status, -1) << "the window close did not end the application";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The sanitizer build of the whole application stays up while a page keeps calling plug-ins
// (the WebKit engine, built without RTTI, must not trip the sanitizers).
TEST_F(InstancesTest, TheApplicationStaysUpWhileThePageKeepsCalling) {
  fs::path bundle = bundleWithPage(
      "var calls = 0;\n"
      "setInterval(function () {\n"
      "  Portico.exec('com.portico.battery', 'stop', [], {});\n"
      "  if (++calls === 20) keep('calling');\n"
      "}, 50);\n");
  pid_t running = startPortico(common(bundle), dir_ / "running.txt");
  ASSERT_GT(running, 0);
  bool calling = waitUntil([&] { return readFile(seenPath()) == "calling\n"; });
  // Ten seconds of calls after the page is up; the process must still be there.
  int status = 0;
  bool ended = waitUntil([&] { return waitpid(running, &status, WNOHANG) == running; },
                         std::chrono::seconds(60));
  if (ended) {
    expectNoLeakReport(running, status);
  } else {
    kill(running, SIGTERM);
    status = waitFor(running);
  }
  EXPECT_TRUE(calling) << readFile(dir_ / "running.txt");
  EXPECT_FALSE(ended) << "the application ended by itself: " << readFile(dir_ / "running.txt");
  ASSERT_TRUE(WIFEXITED(status)) << readFile(dir_ / "running.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir_ / "running.txt");
}

// The contact screens in the real window, pressed through the UI driver: a new contact filled
// and saved, then picked from the list; the page gets both ids.
TEST_F(InstancesTest, ContactScreensAnswerThePage) {
  fs::path bundle = bundleWithPage(
      "Portico.exec('com.portico.contacts', 'newContact', [], {}, function (id) {\n"
      "  keep('new=' + id);\n"
      "  Portico.exec('com.portico.contacts', 'chooseContact', [], {}, function (picked) {\n"
      "    keep('picked=' + picked);\n"
      "  });\n"
      "});\n");
  const fs::path driver = dir_ / "driver.sock";
  std::vector<std::string> arguments = common(bundle);
  arguments.insert(arguments.end(), {"--ui-driver", driver.string()});
  pid_t running = startPortico(arguments, dir_ / "running.txt");
  ASSERT_GT(running, 0);
  std::string form = screensOnceShown(driver, "ABNewPersonViewController");
  std::string filled = askDriver(driver, {R"({"cmd":"fill","field":"First","text":"Ann"})",
                                          R"({"cmd":"tap","button":"Done"})"});
  std::string list = screensOnceShown(driver, R"("rows":["Ann"])");
  std::string picked = askDriver(driver, {R"({"cmd":"select","row":"Ann"})"});
  bool answered =
      waitUntil([&] { return readFile(seenPath()).find("picked=") != std::string::npos; });
  std::string seen = readFile(seenPath());
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_NE(form.find("ABNewPersonViewController"), std::string::npos)
      << form << readFile(dir_ / "running.txt");
  EXPECT_EQ(filled, "{\"ok\":true}\n{\"ok\":true}\n");
  EXPECT_NE(list.find(R"("rows":["Ann"])"), std::string::npos) << list;
  EXPECT_EQ(picked, "{\"ok\":true}\n");
  ASSERT_TRUE(answered) << seen << readFile(dir_ / "running.txt");
  // new=<id>\npicked=<the same id>\n, the id a positive record id.
  size_t newline = seen.find('\n');
  std::string id = seen.substr(4, newline - 4);
  EXPECT_GT(std::atoi(id.c_str()), 0) << seen;
  EXPECT_EQ(seen, "new=" + id + "\npicked=" + id + "\n");
}

// SIGTERM arriving while the application still launches ends it as closing the window would:
// exit status 0, the home's temporary folder emptied and the socket for other starts removed.
// The signal is sent while the program holds it blocked from its start (a mask inherited from
// the starting process), so it arrives at the very start of the launch.
TEST_F(InstancesTest, ASignalDuringTheLaunchEndsItCleanly) {
  fs::path bundle = bundleWithPage("");
  std::vector<std::string> first = common(bundle);
  first.push_back("--exit-after-load");
  ASSERT_EQ(runPortico(first, dir_ / "first.txt"), 0) << readFile(dir_ / "first.txt");
  writeFile(home() / "tmp" / "left-over.txt", "from an earlier run");

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  pid_t running = startPortico(common(bundle), dir_ / "running.txt");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_GT(running, 0);
  kill(running, SIGTERM);
  int status = endsWithin(running, std::chrono::seconds(60));
  const std::string log = readFile(dir_ / "running.txt");
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("Ended by a signal during the launch."), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(home() / "tmp" / "left-over.txt")) << log;
  EXPECT_FALSE(fs::exists(socket())) << log;
}

}  // namespace
}  // namespace portico::testing
