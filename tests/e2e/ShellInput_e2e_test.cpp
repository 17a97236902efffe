// The shell under real input on an X server of the test's own: clicks given through XTest as a
// mouse or a touch screen gives them, and alerts on phone-sized screens.

#include <gtest/gtest.h>
#include <signal.h>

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
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the first page may have to start WebKit's processes on a busy machine.
constexpr auto kInputShowLimit = 120s;
// The main window's title: the bundle's name.
const std::string kInputMainTitle = "Portico";

class ShellInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = platform::GlibRunLoop::createForMainThread();
    shared_ = std::make_unique<ScopedEnv>("PORTICO_SHARED", (dir_ / "shared").string());
  }

  // Starts the program on `x` over `page` (with `more` in its environment), its output in `log`.
  pid_t start(const PrivateXServer& x, const KeepingPage& page, const fs::path& log,
              const std::vector<std::pair<const char*, std::string>>& more = {}) {
    ScopedEnv display("DISPLAY", x.name());
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv backend("GDK_BACKEND", "x11");
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : more) set.push_back(std::make_unique<ScopedEnv>(name, value));
    return startPortico({"--bundle", page.bundle.string(), "--home", page.home.string()}, log);
  }

  // Turns the loop until `page` keeps exactly `expected` (kInputShowLimit at most).
  bool keeps(const KeepingPage& page, const std::string& expected) {
    return pollUntil(
        *loop_, [&] { return readFile(page.seen) == expected; }, kInputShowLimit, 50ms);
  }

  // The one window titled `title` that `x` shows, waited for up to kInputShowLimit; 0 when none.
  PrivateXServer::WindowId windowTitled(PrivateXServer& x, const std::string& title) {
    PrivateXServer::WindowId found = 0;
    pollUntil(
        *loop_,
        [&] {
          std::vector<PrivateXServer::WindowId> shown = x.windowsTitled(title);
          found = shown.size() == 1 ? shown.front() : 0;
          return found != 0;
        },
        kInputShowLimit, 20ms);
    return found;
  }

  static void stop(pid_t running) {
    ::kill(running, SIGTERM);
    waitFor(running);
  }

  TempDir dir_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::unique_ptr<ScopedEnv> shared_;
};

// A click on a button of the page reaches the page: its mousedown and its click, through the
// painted layer lying over the whole window.
TEST_F(ShellInputTest, AClickOnThePageReachesIt) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  const KeepingPage made = writeKeepingPage(
      dir_ / "click",
      "function add() {\n"
      "  var b = document.createElement('button');\n"
      "  b.textContent = 'Press';\n"
      "  b.style.cssText = 'position:fixed;left:20px;top:100px;width:200px;height:80px';\n"
      "  b.addEventListener('mousedown', function () { keep('mousedown'); });\n"
      "  b.addEventListener('click', function () { keep('click'); });\n"
      "  document.body.appendChild(b);\n"
      "  keep('ready');\n"
      "}\n"
      "if (document.body) add(); else addEventListener('DOMContentLoaded', add);");
  const fs::path log = dir_ / "click.txt";
  const pid_t running = start(x, made, log);
  ASSERT_GT(running, 0);
  ASSERT_TRUE(keeps(made, "ready\n")) << readFile(made.seen) << readFile(log);
  const PrivateXServer::WindowId main = windowTitled(x, kInputMainTitle);
  ASSERT_NE(main, 0u) << readFile(log);
  ASSERT_TRUE(x.click(main, 120, 140));
  EXPECT_TRUE(keeps(made, "ready\nmousedown\nclick\n")) << readFile(made.seen) << readFile(log);
  stop(running);
}

// On a phone-sized screen the main window fits, and an alert with a long message lies inside the
// screen (and is no wider than the window), also at twice the scale.
TEST_F(ShellInputTest, TheWindowAndItsAlertsLieInsideAPhoneSizedScreen) {
  struct Case {
    std::string screen;
    std::string scale;
  };
  for (const Case& c :
       std::vector<Case>{{"360x720x24", "1"}, {"320x480x24", "1"}, {"720x1440x24", "2"}}) {
    SCOPED_TRACE(c.screen + " at scale " + c.scale);
    PrivateXServer x(dir_ / c.screen, c.screen);
    if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
    const KeepingPage made = writeKeepingPage(
        dir_ / ("alert" + c.screen),
        "keep('ready');\n"
        "setTimeout(function () {\n"
        "  keep('answer ' + confirm('This message is long enough to need many lines on a small "
        "screen: nobody should have to scroll sideways to read what the page asks, nor miss the "
        "buttons that answer it.'));\n"
        "}, 100);");
    const fs::path log = dir_ / ("alert" + c.screen + ".txt");
    const pid_t running = start(x, made, log, {{"GDK_SCALE", c.scale}});
    ASSERT_GT(running, 0);
    const PrivateXServer::WindowId main = windowTitled(x, kInputMainTitle);
    ASSERT_NE(main, 0u) << readFile(log);
    const PrivateXServer::WindowId dialog = windowTitled(x, "This Page");
    ASSERT_NE(dialog, 0u) << readFile(log);
    const PrivateXServer::Place screen = x.screenSize();
    // The dialog may still be settling into its place: wait for it to lie inside the screen.
    PrivateXServer::Place place;
    PrivateXServer::Place window;
    auto inside = [&](const PrivateXServer::Place& p) {
      return p.width > 0 && p.x >= 0 && p.y >= 0 && p.x + p.width <= screen.width &&
             p.y + p.height <= screen.height;
    };
    const bool fits = pollUntil(
        *loop_,
        [&] {
          place = x.placeOf(dialog);
          window = x.placeOf(main);
          return inside(place) && inside(window) && place.width <= window.width;
        },
        10s, 50ms);
    EXPECT_TRUE(fits) << "dialog " << place.x << "," << place.y << " " << place.width << "x"
                      << place.height << "; window " << window.x << "," << window.y << " "
                      << window.width << "x" << window.height << "; screen " << screen.width << "x"
                      << screen.height << "\n"
                      << readFile(log);
    ASSERT_TRUE(x.type(dialog, {"Escape"}));
    EXPECT_TRUE(keeps(made, "ready\nanswer false\n")) << readFile(made.seen) << readFile(log);
    stop(running);
  }
}

}  // namespace
}  // namespace portico::testing
