// Closing the application and the keys of its alerts and screens, on the real program under an X
// server of the test's own, the window manager's close message and real key events: the close of
// the main window ends the program in order whatever alert shows over it; Escape, an alert's own
// close and Return answer alerts as a desktop user expects; Escape leaves the barcode reader and
// the in-app browser; a display that goes away closes the program in order too.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/Image.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/webview/WebProcessRecovery.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateWayland.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The close of the window ends the program within this time: a deadline for a close that hangs,
// with room for a machine busy with other tests (the close takes WebKit's processes down, each
// under the sanitizers), not a measure of how fast it is.
constexpr auto kEndLimit = 60s;
// Generous: the first page may have to start WebKit's processes on a busy machine.
constexpr auto kShowLimit = 120s;

// A loopback port that nobody listens on: a connection to it is refused at once.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The environment a program needs to show its windows on a display server of the test's own,
// whatever display the test itself runs on.
using Environment = PrivateWaylandCompositor::Environment;

Environment onX(const PrivateXServer& x) {
  return {{"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "x11"}};
}

// Where the page of a test comes from: the bundle's own file, or a loopback http server that
// serves the bundle's www folder.
enum class Origin { kFile, kHttp };

// A loopback http server that answers each path with the file of that name in `www` as it is at
// the time of the request (404 for none), so that the start page the test rewrites is the one
// served.
void serveFolder(LoopbackHttpServer& server, const fs::path& www) {
  server.setHandler([www](const RecordedRequest& request) {
    const std::string path = request.path();
    const fs::path file = www / path.substr(1);
    std::error_code ec;
    if (path.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) {
      ScriptedResponse missing = ScriptedResponse::ok("not here");
      missing.status = 404;
      missing.reason = "Not Found";
      return missing;
    }
    return ScriptedResponse::ok(readFile(file),
                                path.ends_with(".js") ? "text/javascript" : "text/html");
  });
}

bool isEmptyFolder(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && fs::is_empty(folder, ec);
}

class ClosingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = platform::GlibRunLoop::createForMainThread();
    shared_ = std::make_unique<ScopedChildEnv>("PORTICO_SHARED", (dir_ / "shared").string());
  }

  // A keeping page in `name` whose home's tmp folder holds a file, which the program's end
  // removes.
  KeepingPage page(const std::string& name, std::string_view script) {
    KeepingPage made = writeKeepingPage(dir_ / name, script);
    writeFile(made.home / "tmp/left-over.txt", "removed at the end");
    return made;
  }

  // Starts the program on `x` over `page` with the UI driver, its output in `log`.
  pid_t start(const PrivateXServer& x, const KeepingPage& page, const fs::path& log,
              std::vector<std::string> more = {}) {
    return start(onX(x), page, log, std::move(more));
  }
  // Starts the program in `environment` over `page` with the UI driver, its output in `log`.
  pid_t start(const Environment& environment, const KeepingPage& page, const fs::path& log,
              std::vector<std::string> more = {}) {
    std::vector<std::unique_ptr<ScopedChildEnv>> set;
    for (const auto& [name, value] : environment)
      set.push_back(std::make_unique<ScopedChildEnv>(name, value));
    std::vector<std::string> arguments = {"--bundle",    page.bundle.string(),
                                          "--home",      page.home.string(),
                                          "--ui-driver", driver().string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return startPortico(arguments, log);
  }

  fs::path driver() const { return dir_ / "driver.sock"; }

  // Asks the UI driver until its screens hold `text` (kShowLimit at most); the last answer.
  std::string screensHolding(const std::string& text) {
    std::string screens;
    pollUntil(
        *loop_,
        [&] {
          screens = fs::exists(driver()) ? askDriver(driver(), {R"({"cmd":"screens"})"}) : "";
          return screens.find(text) != std::string::npos;
        },
        kShowLimit, 100ms);
    return screens;
  }

  // The one window titled `title` that `x` shows and `used` does not hold (a dialog made anew),
  // waited for up to kShowLimit; 0 when none shows.
  PrivateXServer::WindowId newWindowTitled(PrivateXServer& x, const std::string& title,
                                           std::vector<PrivateXServer::WindowId>& used) {
    PrivateXServer::WindowId found = 0;
    pollUntil(
        *loop_,
        [&] {
          for (PrivateXServer::WindowId window : x.windowsTitled(title)) {
            if (std::find(used.begin(), used.end(), window) == used.end()) found = window;
          }
          return found != 0;
        },
        kShowLimit, 20ms);
    if (found != 0) used.push_back(found);
    return found;
  }

  // Waits up to `limit` for `pid` to end: its wait status, or none when it still ran (it is
  // then killed).
  std::optional<int> endWithin(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = pollUntil(
        *loop_, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 20ms);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    expectNoLeakReport(pid, status);
    return status;
  }

  // Turns the loop until `page` keeps exactly `expected` (kShowLimit at most).
  bool keeps(const KeepingPage& page, const std::string& expected) {
    return pollUntil(
        *loop_, [&] { return readFile(page.seen) == expected; }, kShowLimit, 50ms);
  }

  // See the tests of a lost display below. `helpersBackend`, when given, is the settings backend
  // WebKit's network process must be started with (GSETTINGS_BACKEND).
  template <typename Server>
  void expectALostDisplayClosesInOrder(Server& server, const Environment& environment,
                                       const std::string& cause, Origin origin,
                                       std::optional<std::string> helpersBackend = std::nullopt);

  TempDir dir_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::unique_ptr<ScopedChildEnv> shared_;
};

// The window manager's close of the main window ends the program in order (status 0, the home's
// tmp emptied) within seconds whatever alert shows over it: the application's own "Page Not
// Loaded" (the start page refused), a page's alert(), a page's confirm(), answered false first
// (the page stores its answer, which the next start finds).
TEST_F(ClosingTest, ClosingTheMainWindowEndsTheProgramWhateverAlertShows) {
  struct Case {
    std::string name;
    std::string script;
    std::string startPage;  // empty: the bundle's page
    std::string dialogTitle;
    std::string shown;  // what the driver's screens hold while the alert shows
  };
  const std::string notLoaded = platform::WebProcessRecovery::kNotLoadedTitle;
  const std::vector<Case> cases = {
      {"not-loaded", "", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", notLoaded,
       "\"title\":\"" + notLoaded + "\""},
      {"alert", "alert('hello');", "", "This Page", "\"message\":\"hello\""},
      {"confirm",
       "localStorage.setItem('answer', 'unanswered');\n"
       "localStorage.setItem('answer', String(confirm('Leave?')));",
       "", "This Page", "\"message\":\"Leave?\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateXServer x(dir_ / c.name);
    if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
    const KeepingPage made = page(c.name, c.script);
    if (!c.startPage.empty()) setStartPage(made.bundle, c.startPage);
    const fs::path log = dir_ / (c.name + ".txt");
    const pid_t running = start(x, made, log);
    ASSERT_GT(running, 0);
    const std::string screens = screensHolding(c.shown);
    EXPECT_NE(screens.find(c.shown), std::string::npos) << screens << readFile(log);
    std::vector<PrivateXServer::WindowId> used;
    const PrivateXServer::WindowId dialog = newWindowTitled(x, c.dialogTitle, used);
    const PrivateXServer::WindowId main = dialog != 0 ? x.transientFor(dialog) : 0;
    EXPECT_NE(main, 0u) << readFile(log);
    x.close(main);
    const std::optional<int> status = endWithin(running, kEndLimit);
    ASSERT_TRUE(status.has_value())
        << "still running " << kEndLimit.count() << " s after the close\n"
        << readFile(log);
    ASSERT_TRUE(WIFEXITED(*status)) << readFile(log);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << readFile(log);
    EXPECT_TRUE(isEmptyFolder(made.home / "tmp")) << readFile(log);
    fs::remove(driver());

    if (c.name != "confirm") continue;
    // The page's confirm was answered "false" before the end, and what the page stored then was
    // kept.
    rewriteKeepingPage(made, "keep('answer ' + localStorage.getItem('answer'));");
    const pid_t again = start(x, made, dir_ / "again.txt");
    ASSERT_GT(again, 0);
    EXPECT_TRUE(keeps(made, "answer false\n"))
        << readFile(made.seen) << readFile(dir_ / "again.txt");
    ::kill(again, SIGTERM);
    waitFor(again);
    fs::remove(driver());
  }
}

// Each kind of alert takes the keys a desktop user expects, as real key events on its dialog:
// Escape and the dialog's own close answer it as its cancel (a page's alert dismissed, confirm
// false, prompt null, the application's own alert its cancel button), Return presses the default
// button (a confirm's OK) and, in a prompt's field, answers with the text typed.
TEST_F(ClosingTest, EscapeCloseAndReturnAnswerEachKindOfAlert) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  struct Step {
    std::string message;            // the alert's, to know it shows
    std::string title;              // its dialog's
    std::vector<std::string> keys;  // none: the window manager's close
    std::string kept;
  };
  const std::vector<Step> steps = {
      {"one", "This Page", {"Escape"}, "alert one"},
      {"two", "This Page", {"Escape"}, "confirm false"},
      {"three", "This Page", {"Escape"}, "prompt null"},
      {"four", "This Page", {}, "confirm false"},
      {"five", "This Page", {}, "prompt null"},
      {"six", "This Page", {"Return"}, "confirm true"},
      {"seven", "This Page", {"h", "i", "Return"}, "prompt hi"},
      {"eight", "Ours", {"Escape"}, "notification 1"},
  };
  const KeepingPage made =
      page("keys",
           "var steps = [\n"
           "  function () { alert('one'); keep('alert one'); },\n"
           "  function () { keep('confirm ' + confirm('two')); },\n"
           "  function () { keep('prompt ' + prompt('three', 'typed')); },\n"
           "  function () { keep('confirm ' + confirm('four')); },\n"
           "  function () { keep('prompt ' + prompt('five')); },\n"
           "  function () { keep('confirm ' + confirm('six')); },\n"
           "  function () { keep('prompt ' + prompt('seven')); },\n"
           "  function () {\n"
           "    Portico.exec('com.portico.notification', 'prompt', ['eight'],\n"
           "                 {title: 'Ours', buttonLabel: 'Close'},\n"
           "                 function (button) { keep('notification ' + button); });\n"
           "  }\n"
           "];\n"
           "function run(i) {\n"
           "  if (i < steps.length) setTimeout(function () { steps[i](); run(i + 1); }, 50);\n"
           "}\n"
           "window.addEventListener('load', function () { run(0); });");
  const fs::path log = dir_ / "keys.txt";
  const pid_t running = start(x, made, log);
  ASSERT_GT(running, 0);
  std::vector<PrivateXServer::WindowId> used;
  std::string expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    const std::string shown = "\"message\":\"" + step.message + "\"";
    ASSERT_NE(screensHolding(shown).find(shown), std::string::npos) << readFile(log);
    const PrivateXServer::WindowId dialog = newWindowTitled(x, step.title, used);
    ASSERT_NE(dialog, 0u) << readFile(log);
    if (step.keys.empty()) {
      x.close(dialog);
    } else {
      ASSERT_TRUE(x.type(dialog, step.keys));
    }
    expected += step.kept + "\n";
  }
  EXPECT_TRUE(keeps(made, expected)) << readFile(made.seen) << readFile(log);
  ::kill(running, SIGTERM);
  waitFor(running);
}

// The application's own alert without a cancel ("Page Not Loaded", whose one button tries the
// page again) goes when its dialog is closed, answered by nothing: the program runs on, and ends
// at the close of its window.
TEST_F(ClosingTest, AnAlertWithoutACancelGoesWhenClosedAndTheProgramRunsOn) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  const KeepingPage made = page("not-loaded", "");
  setStartPage(made.bundle, "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  const fs::path log = dir_ / "not-loaded.txt";
  const pid_t running = start(x, made, log);
  ASSERT_GT(running, 0);
  const std::string title = platform::WebProcessRecovery::kNotLoadedTitle;
  const std::string shown = "\"title\":\"" + title + "\"";
  ASSERT_NE(screensHolding(shown).find(shown), std::string::npos) << readFile(log);
  std::vector<PrivateXServer::WindowId> used;
  const PrivateXServer::WindowId dialog = newWindowTitled(x, title, used);
  ASSERT_NE(dialog, 0u);
  const PrivateXServer::WindowId main = x.transientFor(dialog);
  x.close(dialog);
  EXPECT_TRUE(pollUntil(
      *loop_, [&] { return x.windowsTitled(title).empty(); }, kShowLimit, 20ms));
  const std::string screens = askDriver(driver(), {R"({"cmd":"screens"})"});
  EXPECT_EQ(screens.find(shown), std::string::npos) << screens;
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the program ended\n" << readFile(log);

  x.close(main);
  const std::optional<int> status = endWithin(running, kEndLimit);
  ASSERT_TRUE(status.has_value()) << readFile(log);
  ASSERT_TRUE(WIFEXITED(*status)) << readFile(log);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << readFile(log);
}

// Escape on the application's screens is their way out, as real key events on the main window:
// it cancels the barcode reader (the page hears "canceled") and closes the in-app browser (the
// page hears "closed").
TEST_F(ClosingTest, EscapeLeavesTheReaderAndTheBrowser) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  // A camera whose picture holds no barcode: the reader stays up.
  const fs::path camera = dir_ / "camera";
  auto blank = platform::Image::fromRGBA(64, 48, base::Bytes(64 * 48 * 4, 0xff));
  ASSERT_TRUE(blank.ok());
  auto png = blank->PNGRepresentation();
  ASSERT_TRUE(png.ok());
  fs::create_directories(camera);
  std::ofstream(camera / "frame1.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  const KeepingPage made = page(
      "screens",
      "function browse() {\n"
      "  Portico.exec('com.portico.commonfunctions', 'openBrowser', [],\n"
      "               {url: location.href.replace('index.html', 'other.html'),\n"
      "                needCloseCallback: 'true'},\n"
      "               function (answer) { if (answer == 'closed') keep('browser closed'); });\n"
      "}\n"
      "window.addEventListener('load', function () {\n"
      "  Portico.exec('com.portico.barcode', 'callzebrascan', [], {},\n"
      "               function (text) { keep('scan ' + text); },\n"
      "               function (error) { keep('scan error ' + error); setTimeout(browse, "
      "100); });\n"
      "});");
  writeFile(made.bundle / "www/other.html", "<html><body>another page</body></html>");
  const fs::path log = dir_ / "screens.txt";
  const pid_t running = start(x, made, log, {"--camera", camera.string()});
  ASSERT_GT(running, 0);
  const std::string bundleName = "Portico";  // the main window's title: the bundle's name
  struct Step {
    std::string screen;  // the class the driver names while it shows
    std::string kept;
  };
  std::string expected;
  for (const Step& step : std::vector<Step>{{"ScanReaderViewController", "scan error canceled"},
                                            {"KWebViewController", "browser closed"}}) {
    SCOPED_TRACE(step.screen);
    ASSERT_NE(screensHolding(step.screen).find(step.screen), std::string::npos) << readFile(log);
    const std::vector<PrivateXServer::WindowId> main = x.windowsTitled(bundleName);
    ASSERT_EQ(main.size(), 1u) << readFile(log);
    ASSERT_TRUE(x.type(main.front(), {"Escape"}));
    expected += step.kept + "\n";
    EXPECT_TRUE(keeps(made, expected)) << readFile(made.seen) << readFile(log);
  }
  ::kill(running, SIGTERM);
  waitFor(running);
}

// The display server killed (a logout, a crashed server) 0.3 s after the page stored a value: the
// program closes as SIGTERM closes it (the home's tmp emptied, no signal ends it), says in one
// line that the display is gone and why, and the value is there at the next start.
template <typename Server>
void ClosingTest::expectALostDisplayClosesInOrder(Server& server, const Environment& environment,
                                                  const std::string& cause, Origin origin,
                                                  std::optional<std::string> helpersBackend) {
  const std::string name = origin == Origin::kHttp ? "lost-http" : "lost-file";
  const KeepingPage made = page(name,
                                "localStorage.setItem('kept', 'v' + Date.now());\n"
                                "keep('stored ' + localStorage.getItem('kept'));");
  LoopbackHttpServer http;
  if (origin == Origin::kHttp) {
    serveFolder(http, made.bundle / "www");
    setStartPage(made.bundle, http.url("/index.html"));
  }
  const fs::path log = dir_ / (name + ".txt");
  const pid_t running = start(environment, made, log);
  ASSERT_GT(running, 0);
  ASSERT_TRUE(pollUntil(
      *loop_, [&] { return readFile(made.seen).starts_with("stored v"); }, kShowLimit, 20ms))
      << readFile(log);
  const std::string stored = readFile(made.seen).substr(std::string("stored ").size());
  if (helpersBackend) {
    // The program took the path under test: WebKit's processes keep off the session bus.
    int network = -1;
    for (const auto& [pid, name] : childProcesses(running)) {
      if (name.starts_with("WebKitNetworkP")) network = pid;
    }
    ASSERT_GT(network, 0) << readFile(log);
    const std::string environ = readFile("/proc/" + std::to_string(network) + "/environ");
    EXPECT_NE(environ.find(std::string("GSETTINGS_BACKEND=") + *helpersBackend + '\0'),
              std::string::npos);
  }
  loop_->runUntil([] { return false; }, 300ms);
  server.kill();
  const std::optional<int> status = endWithin(running, kEndLimit);
  ASSERT_TRUE(status.has_value()) << readFile(log);
  ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status) << "\n" << readFile(log);
  const std::string output = readFile(log);
  const std::string line = "The display is gone (" + cause + "): the application closes.";
  const size_t said = output.find(line);
  EXPECT_NE(said, std::string::npos) << output;
  EXPECT_EQ(output.find("The display is gone", said + 1), std::string::npos) << output;
  EXPECT_TRUE(isEmptyFolder(made.home / "tmp")) << output;
  fs::remove(driver());

  PrivateXServer again(dir_ / (name + "-again"));
  ASSERT_TRUE(again.ok());
  fs::remove(made.seen);
  rewriteKeepingPage(made, "keep('kept ' + localStorage.getItem('kept'));");
  const fs::path nextLog = dir_ / (name + "-next.txt");
  const pid_t next = start(again, made, nextLog);
  ASSERT_GT(next, 0);
  EXPECT_TRUE(keeps(made, "kept " + stored)) << readFile(made.seen) << output << readFile(nextLog);
  ::kill(next, SIGTERM);
  waitFor(next);
}

// Each origin of the page (the bundle's file, an http server) and each display server (X,
// Wayland): the lost display keeps what the page stored.
class LostDisplayTest : public ClosingTest, public ::testing::WithParamInterface<Origin> {};

INSTANTIATE_TEST_SUITE_P(Origins, LostDisplayTest, ::testing::Values(Origin::kFile, Origin::kHttp),
                         [](const ::testing::TestParamInfo<Origin>& info) {
                           return std::string(info.param == Origin::kHttp ? "Http" : "File");
                         });

// On X without a session bus of the desktop's (none named, none in the runtime folder), the bus
// GLib would start ends with the X server: the program keeps WebKit's processes off it, and they
// still write what the page stored.
TEST_P(LostDisplayTest, ALostXServerClosesTheProgramInOrderAndKeepsThePagesWrites) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Environment environment = onX(x);
  environment.insert(environment.end(), {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                         {"GSETTINGS_BACKEND", std::nullopt}});
  expectALostDisplayClosesInOrder(x, environment,
                                  "the connection to the X server " + x.name() + " ended",
                                  GetParam(), "memory");
}

TEST_P(LostDisplayTest, ALostWaylandCompositorClosesTheProgramInOrderAndKeepsThePagesWrites) {
  PrivateWaylandCompositor compositor(dir_ / "wayland", *loop_);
  if (!compositor.ok()) GTEST_SKIP() << "no Wayland compositor of the test's own (weston)";
  expectALostDisplayClosesInOrder(
      compositor, compositor.environment(),
      "the Wayland compositor " + compositor.name() + " closed the connection", GetParam());
}

}  // namespace
}  // namespace portico::testing
