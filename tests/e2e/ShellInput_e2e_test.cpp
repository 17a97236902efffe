// The shell under real input on an X server of the test's own (and on a Wayland compositor in a
// window there): clicks given through XTest as a mouse or a touch screen gives them, and alerts
// on phone-sized screens.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/Atspi.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateWayland.h"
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
    shared_ = std::make_unique<ScopedChildEnv>("PORTICO_SHARED", (dir_ / "shared").string());
  }

  // Starts the program on `x` over `page` (with `more` in its environment), its output in `log`.
  pid_t start(const PrivateXServer& x, const KeepingPage& page, const fs::path& log,
              const std::vector<std::pair<const char*, std::string>>& more = {}) {
    ScopedChildEnv display("DISPLAY", x.name());
    ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedChildEnv backend("GDK_BACKEND", "x11");
    std::vector<std::unique_ptr<ScopedChildEnv>> set;
    for (const auto& [name, value] : more)
      set.push_back(std::make_unique<ScopedChildEnv>(name, value));
    return startPortico({"--bundle", page.bundle.string(), "--home", page.home.string()}, log);
  }

  // Starts the program on `compositor` over `page`, its output in `log`.
  pid_t start(const PrivateWaylandCompositor& compositor, const KeepingPage& page,
              const fs::path& log) {
    std::vector<std::unique_ptr<ScopedChildEnv>> set;
    for (const auto& [name, value] : compositor.environment())
      set.push_back(std::make_unique<ScopedChildEnv>(name, value));
    return startPortico({"--bundle", page.bundle.string(), "--home", page.home.string()}, log);
  }

  // A page with one button, fixed at `place` (CSS), that keeps "ready" and then its mousedowns
  // and clicks.
  KeepingPage buttonPage(const std::string& place) {
    return writeKeepingPage(
        dir_ / "click",
        "function add() {\n"
        "  var b = document.createElement('button');\n"
        "  b.textContent = 'Press';\n"
        "  b.style.cssText = 'position:fixed;" +
            place +
            "';\n"
            "  b.addEventListener('mousedown', function () { keep('mousedown'); });\n"
            "  b.addEventListener('click', function () { keep('click'); });\n"
            "  document.body.appendChild(b);\n"
            "  keep('ready');\n"
            "}\n"
            "if (document.body) add(); else addEventListener('DOMContentLoaded', add);");
  }

  // Turns the loop until `page` keeps exactly `expected` (kInputShowLimit at most).
  bool keeps(const KeepingPage& page, const std::string& expected) {
    return pollUntil(
        *loop_, [&] { return readFile(page.seen) == expected; }, kInputShowLimit, 50ms);
  }

  // The one window titled `title` that `x` shows, waited for up to kInputShowLimit; 0 when none.
  PrivateXServer::WindowId windowTitled(PrivateXServer& x, const std::string& title) {
    return x.windowTitled(title, *loop_, kInputShowLimit);
  }

  // Ends the program it holds (SIGTERM) when the test ends, whether it passed or not.
  struct Running {
    pid_t pid = -1;
    ~Running() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      waitFor(pid);
    }
  };

  TempDir dir_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::unique_ptr<ScopedChildEnv> shared_;
};

// A click on a button of the page reaches the page: its mousedown and its click, through the
// painted layer lying over the whole window.
TEST_F(ShellInputTest, AClickOnThePageReachesIt) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  const KeepingPage made = buttonPage("left:20px;top:100px;width:200px;height:80px");
  const fs::path log = dir_ / "click.txt";
  const Running running{start(x, made, log)};
  ASSERT_GT(running.pid, 0);
  ASSERT_TRUE(keeps(made, "ready\n")) << readFile(made.seen) << readFile(log);
  const PrivateXServer::WindowId main = windowTitled(x, kInputMainTitle);
  ASSERT_NE(main, 0u) << readFile(log);
  ASSERT_TRUE(x.click(main, 120, 140));
  EXPECT_TRUE(keeps(made, "ready\nmousedown\nclick\n")) << readFile(made.seen) << readFile(log);
}

// The same on Wayland: weston in a window of the test's X server hands the X server's pointer on
// to its clients as Wayland input. The button fills the page, wherever the window lies in
// weston's output.
TEST_F(ShellInputTest, AClickOnThePageReachesItOnWayland) {
  PrivateXServer x(dir_.path());
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  PrivateWaylandCompositor compositor(dir_ / "wayland", *loop_, x.name());
  if (!compositor.ok()) GTEST_SKIP() << "no Wayland compositor of the test's own (weston)";
  const KeepingPage made = buttonPage("left:0;top:0;width:100%;height:100%");
  const fs::path log = dir_ / "click.txt";
  const Running running{start(compositor, made, log)};
  ASSERT_GT(running.pid, 0);
  ASSERT_TRUE(keeps(made, "ready\n")) << readFile(made.seen) << readFile(log);
  const PrivateXServer::WindowId output = windowTitled(x, PrivateWaylandCompositor::kXWindowTitle);
  ASSERT_NE(output, 0u) << readFile(dir_ / "wayland/weston.txt");
  // Below the header, in the middle of the page.
  ASSERT_TRUE(x.click(output, PrivateWaylandCompositor::kXWindowWidth / 2,
                      PrivateWaylandCompositor::kXWindowHeight * 2 / 3));
  EXPECT_TRUE(keeps(made, "ready\nmousedown\nclick\n"))
      << readFile(made.seen) << readFile(log) << readFile(dir_ / "wayland/weston.txt");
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
    const Running running{start(x, made, log, {{"GDK_SCALE", c.scale}})};
    ASSERT_GT(running.pid, 0);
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
  }
}

// The recording screen as a person meets it, read over AT-SPI as a screen reader reads it: its
// record button is in the accessibility tree with its name, a real click where it is drawn starts
// a recording (the timer moves on), Space on it (the focus stays on the button clicked) stops
// it, and Escape leaves with the recording, which the page gets.
TEST_F(ShellInputTest, TheRecordButtonIsReadClickedAndPressedByKeys) {
  PrivateXServer x(dir_ / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  AccessibilityBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  const KeepingPage made = writeKeepingPage(
      dir_ / "record",
      "keep('ready');\n"
      "Portico.exec('com.portico.capture', 'captureAudio', [], {},\n"
      "             function () { keep('answer'); },\n"
      "             function (error) { keep('error ' + JSON.stringify(error)); });");
  const fs::path log = dir_ / "record.txt";
  const Running running{
      start(x, made, log, {{"PORTICO_AUDIO_SOURCE", "audiotestsrc is-live=true wave=silence"}})};
  ASSERT_GT(running.pid, 0);
  const PrivateXServer::WindowId main = windowTitled(x, kInputMainTitle);
  ASSERT_NE(main, 0u) << readFile(log);
  std::vector<AccessibleObject> tree;
  // The first object of the last reading that `wanted` holds of, or null.
  auto find = [&](const std::function<bool(const AccessibleObject&)>& wanted) {
    auto found = std::find_if(tree.begin(), tree.end(), wanted);
    return found != tree.end() ? &*found : nullptr;
  };
  // Reads the tree until `wanted` holds of one of its objects (`limit` at most).
  auto readUntil = [&](const std::function<bool(const AccessibleObject&)>& wanted,
                       std::chrono::milliseconds limit) {
    return pollUntil(
        *loop_,
        [&] {
          tree = accessibleTree(bus, running.pid);
          return find(wanted) != nullptr;
        },
        limit, 200ms);
  };
  auto recordButton = [](const AccessibleObject& node) {
    return node.role == "push button" && node.name == "toggle audio recording" &&
           node.has("showing") && node.has("sensitive") && node.extents && node.extents->width > 0;
  };
  ASSERT_TRUE(readUntil(recordButton, kInputShowLimit)) << describe(tree) << readFile(log);
  const AccessibleObject::Extents button = *find(recordButton)->extents;

  const PrivateXServer::Place window = x.placeOf(main);
  ASSERT_TRUE(x.click(main, button.x + button.width / 2 - window.x,
                      button.y + button.height / 2 - window.y));
  const std::regex moved("0:0[1-9]");
  const bool recording = readUntil(
      [&](const AccessibleObject& node) {
        return node.role == "label" && std::regex_match(node.name, moved);
      },
      30s);
  EXPECT_TRUE(recording) << describe(tree) << readFile(made.seen) << readFile(log);
  const AccessibleObject* focused = findWithState(tree, "focused");
  ASSERT_NE(focused, nullptr) << describe(tree);
  EXPECT_EQ(focused->name, "toggle audio recording");
  ASSERT_TRUE(x.type(main, {"space"}));
  // Stopped, the screen lets the user leave with the recording.
  const bool stopped = readUntil(
      [](const AccessibleObject& node) {
        return node.role == "push button" && node.name == "Done" && node.has("sensitive");
      },
      30s);
  EXPECT_TRUE(stopped) << describe(tree) << readFile(log);
  ASSERT_TRUE(x.type(main, {"Escape"}));
  EXPECT_TRUE(keeps(made, "ready\nanswer\n")) << readFile(made.seen) << readFile(log);
}

// The recording screen in a window made tall and wide (700 × 800): its content is placed for the
// window's height as well as its width, the controls band with the record button at the window's
// foot rather than under a microphone band of the picture's height with bare background below.
TEST_F(ShellInputTest, TheRecordingScreenIsPlacedForATallWindow) {
  PrivateXServer x(dir_ / "x", "1024x900x24");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  AccessibilityBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  const KeepingPage made = writeKeepingPage(
      dir_ / "record",
      "keep('ready');\n"
      "Portico.exec('com.portico.capture', 'captureAudio', [], {},\n"
      "             function () { keep('answer'); },\n"
      "             function (error) { keep('error ' + JSON.stringify(error)); });");
  const fs::path log = dir_ / "record.txt";
  const Running running{
      start(x, made, log, {{"PORTICO_AUDIO_SOURCE", "audiotestsrc is-live=true wave=silence"}})};
  ASSERT_GT(running.pid, 0);
  const PrivateXServer::WindowId main = windowTitled(x, kInputMainTitle);
  ASSERT_NE(main, 0u) << readFile(log);
  ASSERT_TRUE(x.resize(main, 700, 800));
  // The record button centred across the window on the controls band (152 high) at the window's
  // foot. Its accessible extents are the native button's, a few pixels more than its 75 × 75
  // picture, and not quite centred on it.
  std::vector<AccessibleObject> tree;
  PrivateXServer::Place window;
  std::optional<AccessibleObject::Extents> button;
  const bool placed = pollUntil(
      *loop_,
      [&] {
        window = x.placeOf(main);
        tree = accessibleTree(bus, running.pid);
        button.reset();
        for (const AccessibleObject& node : tree) {
          if (node.role == "push button" && node.name == "toggle audio recording" &&
              node.has("showing") && node.extents && node.extents->width > 0) {
            button = node.extents;
          }
        }
        if (!button || window.width != 700 || window.height != 800) return false;
        const int centreX = button->x + button->width / 2 - window.x;
        const int centreY = button->y + button->height / 2 - window.y;
        return std::abs(centreX - 350) <= 8 && centreY >= 800 - 152 && centreY <= 800;
      },
      kInputShowLimit, 200ms);
  EXPECT_TRUE(placed) << "window " << window.x << "," << window.y << " " << window.width << "x"
                      << window.height << "; button "
                      << (button ? std::to_string(button->x) + "," + std::to_string(button->y) +
                                       " " + std::to_string(button->width) + "x" +
                                       std::to_string(button->height)
                                 : std::string("not shown"))
                      << "\n"
                      << describe(tree) << readFile(log);
}

}  // namespace
}  // namespace portico::testing
