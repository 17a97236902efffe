// The application's native screens as people meet them: the real program on an X server of the
// test's own, driven by real clicks and keys (XTest), its screens read as a screen reader reads
// them (AT-SPI on an accessibility bus of the test's own). The recording screen's record button
// is seen, clicked and reached by Tab; every full-screen screen a page opens takes the keyboard
// focus, keeps the keys away from the page under it and keeps Tab inside, and leaves on Escape;
// on phone-sized screens every control of the QR scanner and the recording screen lies on the
// screen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/Image.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/Atspi.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the first page may have to start WebKit's processes on a busy machine.
constexpr auto kScreenShowLimit = 120s;
// A screen that shows has the keyboard focus on one of its controls within this time.
constexpr auto kFocusLimit = 1s;
// The Tabs pressed on each screen: more than any of them has controls, so focus goes round.
constexpr int kTabs = 8;

// The page's part of every test: each key that reaches the page is kept, as "key <name>".
constexpr const char* kKeyWatch =
    "document.addEventListener('keydown', function (e) { keep('key ' + e.key); }, true);\n";

class NativeScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = platform::GlibRunLoop::createForMainThread();
    shared_ = std::make_unique<ScopedChildEnv>("PORTICO_SHARED", (dir_ / "shared").string());
  }

  void TearDown() override { stop(); }

  // Makes the test's accessibility bus, on which the programs it starts then show their objects;
  // false when it could not be made.
  bool startBus() {
    bus_ = std::make_unique<AccessibilityBus>();
    return bus_->ok();
  }

  // Ends the program started last.
  void stop() {
    if (running_ <= 0) return;
    ::kill(running_, SIGTERM);
    waitFor(running_);
    running_ = -1;
  }

  // Starts the program on `x` over a keeping page running `script`, with the UI driver, on the
  // accessibility bus the test made; `more` are further arguments. Each start has a folder of
  // its own, named `run`.
  void start(const PrivateXServer& x, const std::string& script, std::vector<std::string> more = {},
             const std::string& run = "app") {
    run_ = dir_ / run;
    page_ = writeKeepingPage(run_, std::string(kKeyWatch) + script);
    writeFile(page_.bundle / "www/other.html",
              "<html><head><title>browser page</title></head><body>another page</body></html>");
    ScopedChildEnv display("DISPLAY", x.name());
    ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedChildEnv backend("GDK_BACKEND", "x11");
    std::vector<std::string> arguments = {"--bundle",    page_.bundle.string(),
                                          "--home",      page_.home.string(),
                                          "--ui-driver", driver().string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    running_ = startPortico(arguments, log());
    ASSERT_GT(running_, 0);
  }

  fs::path driver() const { return run_ / "driver.sock"; }
  fs::path log() const { return run_ / "portico.txt"; }
  std::string kept() const { return readFile(page_.seen); }

  // The UI driver's screens once `holds` is true of them (kScreenShowLimit at most); the last
  // answer.
  std::string screensWhen(const std::function<bool(const std::string&)>& holds,
                          std::chrono::milliseconds limit = kScreenShowLimit) {
    std::string screens;
    pollUntil(
        *loop_,
        [&] {
          screens = fs::exists(driver()) ? askDriver(driver(), {R"({"cmd":"screens"})"}) : "";
          return holds(screens);
        },
        limit, 50ms);
    return screens;
  }
  std::string screensHolding(const std::string& text) {
    return screensWhen([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  // True once the page keeps exactly `expected` (kScreenShowLimit at most).
  bool keeps(const std::string& expected) {
    return pollUntil(
        *loop_, [&] { return kept() == expected; }, kScreenShowLimit, 50ms);
  }

  // The main window, once it shows; 0 when it never does.
  PrivateXServer::WindowId mainWindow(PrivateXServer& x) {
    PrivateXServer::WindowId found = 0;
    pollUntil(
        *loop_,
        [&] {
          std::vector<PrivateXServer::WindowId> shown = x.windowsTitled("Portico");
          if (!shown.empty()) found = shown.front();
          return found != 0;
        },
        kScreenShowLimit, 20ms);
    return found;
  }

  // The main window once the screen `className` shows in it; 0 (and the test has failed) when it
  // never does.
  PrivateXServer::WindowId windowShowing(PrivateXServer& x, const std::string& className) {
    if (screensHolding(className).find(className) == std::string::npos) {
      ADD_FAILURE() << className << " never showed\n" << readFile(log());
      return 0;
    }
    const PrivateXServer::WindowId window = mainWindow(x);
    if (window == 0) ADD_FAILURE() << "the window never showed\n" << readFile(log());
    return window;
  }

  // The program's accessible objects once `holds` is true of them (`limit` at most); the last
  // reading.
  std::vector<AccessibleObject> treeWhen(
      const std::function<bool(const std::vector<AccessibleObject>&)>& holds,
      std::chrono::milliseconds limit) {
    return accessibleTreeWhen(*bus_, running_, holds, limit);
  }
  // The program's accessible objects once one is named `name` with role `role` (30 s at most).
  std::vector<AccessibleObject> treeWith(const std::string& name, const std::string& role) {
    return treeWhen([&](const auto& tree) { return findNamed(tree, name, role) != nullptr; }, 30s);
  }

  // Whether the UI driver says the record button's recording runs: the Done button is disabled
  // while it does.
  static bool recording(const std::string& screens) {
    return screens.find("AudioRecorderViewController") != std::string::npos &&
           screens.find("\"enabled\"") != std::string::npos;
  }

  TempDir tempDir_;
  fs::path dir_ = tempDir_.path();
  std::unique_ptr<platform::RunLoop> loop_;
  std::unique_ptr<ScopedChildEnv> shared_;
  std::unique_ptr<AccessibilityBus> bus_;
  fs::path run_;
  KeepingPage page_;
  pid_t running_ = -1;
};

// The centre of `node` on the screen.
std::pair<int, int> centreOf(const AccessibleObject& node) {
  return {node.extents->x + node.extents->width / 2, node.extents->y + node.extents->height / 2};
}

// A camera folder whose one picture holds no code: a scanner on it stays up.
fs::path blankCamera(const fs::path& dir) {
  const fs::path camera = dir / "camera";
  auto blank = platform::Image::fromRGBA(64, 48, base::Bytes(64 * 48 * 4, 0xff));
  auto png = blank.ok() ? blank->PNGRepresentation() : base::Result<base::Bytes>(blank.error());
  fs::create_directories(camera);
  if (png.ok()) {
    std::ofstream(camera / "frame1.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }
  return camera;
}

constexpr const char* kRecordButton = "toggle audio recording";

// A page's script that opens the screens of `calls` one after the other, each once the one before
// has left: each call's callbacks call done(text), which keeps `text` and goes on.
std::string oneAfterAnother(const std::vector<std::string>& calls) {
  std::string script = "var steps = [\n";
  for (const std::string& call : calls) script += "  function () {\n" + call + "\n  },\n";
  return script +
         "];\n"
         "var step = 0;\n"
         "function next() { if (step < steps.length) steps[step++](); }\n"
         "function done(text) { keep(text); setTimeout(next, 300); }\n"
         "window.addEventListener('load', function () { setTimeout(next, 300); });\n";
}

// The record button is in the accessibility tree as a push button with its label; a click where
// it is drawn starts a recording and a second one stops it; Tab reaches it and Space starts a
// recording again. Done then answers the page with the recording.
TEST_F(NativeScreensTest, TheRecordButtonIsSeenClickedAndReachedByTab) {
  if (!startBus()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  PrivateXServer x(dir_ / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  start(x,
        "window.addEventListener('load', function () {\n"
        "  Portico.exec('com.portico.capture', 'captureAudio', [], {},\n"
        "    function (files) { keep('recorded ' + files.length + ' ' + files[0].type); },\n"
        "    function (error) { keep('error ' + JSON.stringify(error)); });\n"
        "});");
  ASSERT_NE(screensHolding("AudioRecorderViewController").find("AudioRecorderViewController"),
            std::string::npos)
      << readFile(log());
  const PrivateXServer::WindowId window = mainWindow(x);
  ASSERT_NE(window, 0u) << readFile(log());

  std::vector<AccessibleObject> tree = treeWith(kRecordButton, "push button");
  const AccessibleObject* button = findNamed(tree, kRecordButton, "push button");
  ASSERT_NE(button, nullptr) << describe(tree);
  // The elapsed time is read too.
  EXPECT_NE(findNamed(tree, "0:00", "label"), nullptr) << describe(tree);
  ASSERT_TRUE(button->extents) << describe(tree);
  // It lies where the screen places it: centred in the window, on the screen.
  const PrivateXServer::Place frame = x.placeOf(window);
  const int middle = frame.x + frame.width / 2;
  EXPECT_TRUE(button->extents->x <= middle && middle <= button->extents->x + button->extents->width)
      << describe(tree);
  EXPECT_GE(button->extents->y, frame.y) << describe(tree);

  // A click where it is drawn, in the window's own coordinates.
  const int cx = centreOf(*button).first - frame.x;
  const int cy = centreOf(*button).second - frame.y;
  ASSERT_TRUE(x.click(window, cx, cy));
  EXPECT_TRUE(recording(screensWhen(&recording, 20s))) << readFile(log());
  ASSERT_TRUE(x.click(window, cx, cy));
  EXPECT_FALSE(recording(screensWhen([](const std::string& s) { return !recording(s); }, 20s)));

  // Tab goes round the screen's controls until the record button has the focus; Space presses it.
  bool reached = false;
  for (int i = 0; i < kTabs && !reached; ++i) {
    ASSERT_TRUE(x.type(window, {"Tab"}));
    tree = treeWhen(
        [](const auto& t) {
          const AccessibleObject* focused = findWithState(t, "focused");
          return focused != nullptr && focused->name == kRecordButton;
        },
        2s);
    const AccessibleObject* focused = findWithState(tree, "focused");
    reached = focused != nullptr && focused->name == kRecordButton;
  }
  ASSERT_TRUE(reached) << describe(tree);
  ASSERT_TRUE(x.press({"space"}));
  EXPECT_TRUE(recording(screensWhen(&recording, 20s))) << readFile(log());
  // Stopped once the recording's file holds some sound (a recording of none is no recording).
  EXPECT_TRUE(pollUntil(
      *loop_,
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(page_.home / "tmp", ec)) {
          if (entry.path().extension() == ".wav" && entry.file_size(ec) > 16 * 1024) return true;
        }
        return false;
      },
      20s, 50ms));
  ASSERT_TRUE(x.press({"space"}));
  EXPECT_FALSE(recording(screensWhen([](const std::string& s) { return !recording(s); }, 20s)));
  // Escape presses Done: the page gets the recording.
  ASSERT_TRUE(x.type(window, {"Escape"}));
  EXPECT_TRUE(keeps("recorded 1 audio/wav\n")) << kept() << readFile(log());
  // No key reached the page under the screen.
  EXPECT_EQ(kept().find("key "), std::string::npos) << kept();
}

// While a recording runs, the screen is drawn again twice a second and only its timer's text
// changes: a screen reader hears the timer's new names and no name of a control that kept its
// name (each such event would have it read the focused button again).
TEST_F(NativeScreensTest, ARecordingAnnouncesNoNameThatDidNotChange) {
  if (!startBus()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  PrivateXServer x(dir_ / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  AccessibleEvents names(*bus_, "object:property-change:accessible-name");
  ASSERT_TRUE(names.ok());
  {
    ScopedChildEnv silence("PORTICO_AUDIO_SOURCE", "audiotestsrc is-live=true wave=silence");
    start(x, "Portico.exec('com.portico.capture', 'captureAudio', [], {});");
  }
  const PrivateXServer::WindowId window = windowShowing(x, "AudioRecorderViewController");
  ASSERT_NE(window, 0u);
  std::vector<AccessibleObject> tree = treeWith(kRecordButton, "push button");
  const AccessibleObject* button = findNamed(tree, kRecordButton, "push button");
  ASSERT_TRUE(button != nullptr && button->extents) << describe(tree);
  const PrivateXServer::Place frame = x.placeOf(window);
  ASSERT_TRUE(
      x.click(window, centreOf(*button).first - frame.x, centreOf(*button).second - frame.y));
  ASSERT_TRUE(recording(screensWhen(&recording, 20s))) << readFile(log());

  // Until the timer has taken two new names (two seconds of recording, four redraws at least),
  // however slowly a busy machine lets the events come.
  names.clear();
  const std::regex time("[0-9]+:[0-9][0-9]");
  int timerNames = 0;
  std::string again;  // the names announced that were the names before
  pollUntil(
      *loop_,
      [&] {
        timerNames = 0;
        again.clear();
        for (const AccessibleEvents::Event& event : names.heard()) {
          if (event.pid != running_) continue;
          if (std::regex_match(event.text, time)) {
            ++timerNames;
          } else {
            again += "\"" + event.text + "\" of " + event.path + "\n";
          }
        }
        return timerNames >= 2;
      },
      kScreenShowLimit);
  EXPECT_EQ(again, "");
  // The listener hears the program: the timer's names reached it.
  EXPECT_GE(timerNames, 2);
}

// One screen a page opens, and what it has.
struct ScreenCase {
  // What the UI driver's screens hold while it shows: its class, or for a navigation
  // controller its top screen's title.
  std::string className;
  // The page's call that opens it; it calls done(text) with what the page heard.
  std::string call;
  // The names of the screen's controls: the keyboard focus is on one of them while it shows.
  std::vector<std::string> controls;
  // What the page keeps when the screen leaves on Escape ("" when it hears nothing).
  std::string answer;
  // Whether Tab goes on into a page of the screen's own (the in-app browser's). The objects of a
  // page belong to the web process, which shows none on the test's bus: while the focus is in
  // the page no object is focused. That Tab never went into the page the screen covers is then
  // told by that page, which would keep the next Tab.
  bool page = false;
};

// Each full-screen screen in turn: it takes the focus on one of its controls within a second,
// the keys typed then reach no page, Tab never leaves it, and Escape leaves it with its cancel's
// answer.
TEST_F(NativeScreensTest, EveryFullScreenScreenHoldsTheKeyboardAndLeavesOnEscape) {
  if (!startBus()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  PrivateXServer x(dir_ / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  const std::vector<ScreenCase> cases = {
      {"KWebViewController",
       "Portico.exec('com.portico.commonfunctions', 'openBrowser', [],\n"
       "  {url: location.href.replace('index.html', 'other.html'), needCloseCallback: 'true'},\n"
       "  function (answer) { if (answer === 'closed') done('browser closed'); });",
       {"Goback", "Exit"},
       "browser closed",
       true},
      {"NewPersonViewController",
       "Portico.exec('com.portico.contacts', 'newContact', [], {},\n"
       "  function (id) { done('new ' + id); });",
       {"Cancel", "Done", "First name", "Middle name", "Last name", "Phone", "E-mail"},
       "new -1"},
      {"All Contacts",
       "Portico.exec('com.portico.contacts', 'chooseContact', [], {},\n"
       "  function (id) { done('chosen ' + id); }, function (e) { done('chosen error'); });",
       {"Cancel"},
       ""},
      {"AudioRecorderViewController",
       "Portico.exec('com.portico.capture', 'captureAudio', [], {},\n"
       "  function (f) { done('recorded'); },\n"
       "  function (e) { done('recording error ' + e.code); });",
       {"Done", kRecordButton},
       "recording error 3"},
      {"PelkMyBarCodeViewController",
       "Portico.exec('com.portico.qrscanner', 'openScanner', [], {descText: 'Hold a code'},\n"
       "  function (t) { done('scanned ' + t); }, function (e) { done('scan error ' + e); });",
       {"Back", "Torch"},
       ""},
  };
  // The page opens the screens one after the other, each once the one before has left: those
  // that answer nothing on Escape (the picker's answer is the test's to read, the scanner's is
  // none) go on after a second.
  std::vector<std::string> calls;
  for (const ScreenCase& c : cases) calls.push_back(c.call);
  start(x, oneAfterAnother(calls), {"--camera", blankCamera(dir_).string()});
  const PrivateXServer::WindowId window = mainWindow(x);
  ASSERT_NE(window, 0u) << readFile(log());
  // The keyboard goes to the window, as a window manager gives it to a window that shows: only
  // the focused window's widgets are focused for assistive technology.
  ASSERT_TRUE(x.type(window, {}));
  std::string expected;
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.className);
    ASSERT_NE(screensHolding(c.className).find(c.className), std::string::npos)
        << readFile(log()) << kept();
    const auto shown = std::chrono::steady_clock::now();
    auto focusInside = [&](const std::vector<AccessibleObject>& tree) {
      const AccessibleObject* focused = findWithState(tree, "focused");
      return focused != nullptr &&
             std::find(c.controls.begin(), c.controls.end(), focused->name) != c.controls.end();
    };
    // The first reading that ends after the second may still show the focus it found.
    std::vector<AccessibleObject> tree;
    bool inside = false;
    do {
      tree = accessibleTree(*bus_, running_);
      inside = focusInside(tree);
    } while (!inside && std::chrono::steady_clock::now() < shown + kFocusLimit);
    EXPECT_TRUE(inside) << describe(tree);

    ASSERT_TRUE(x.type(window, {"a", "b"}));
    auto focusInsideOrItsPage = [&](const std::vector<AccessibleObject>& tree) {
      return focusInside(tree) ||
             (c.page && !tree.empty() && findWithState(tree, "focused") == nullptr);
    };
    for (int i = 0; i < kTabs; ++i) {
      ASSERT_TRUE(x.press({"Tab"}));
      tree = treeWhen(focusInsideOrItsPage, 2s);
      EXPECT_TRUE(focusInsideOrItsPage(tree)) << "after Tab " << i + 1 << "\n" << describe(tree);
    }
    ASSERT_TRUE(x.press({"Escape"}));
    EXPECT_EQ(screensWhen([&](const std::string& s) {
                return s.find(c.className) == std::string::npos;
              }).find(c.className),
              std::string::npos);
    if (!c.answer.empty()) {
      expected += c.answer + "\n";
      EXPECT_TRUE(keeps(expected)) << kept() << readFile(log());
    } else {
      // What the page heard, whatever it was; the next screen comes after it.
      pollUntil(
          *loop_, [&] { return kept().size() > expected.size(); }, 2s, 50ms);
      expected = kept();
    }
    EXPECT_EQ(kept().find("key "), std::string::npos) << kept();
  }
  // The scanner left on Escape answered nothing: its back item's way out.
  EXPECT_EQ(kept().find("scan"), std::string::npos) << kept();
}

// A control of a screen that shows where a screen laid out for the window's size has it.
struct Anchor {
  enum class Where { kCentred, kAtTheRight, kAtTheBottom };
  std::string name;
  Where where;
};

// Whether `node` lies where `where` says in `window`: over the window's middle, or along its
// right or bottom edge but for a bar's padding.
bool liesAt(const AccessibleObject& node, Anchor::Where where,
            const PrivateXServer::Place& window) {
  constexpr int kSlack = 60;
  const auto& e = *node.extents;
  switch (where) {
    case Anchor::Where::kCentred: {
      const int middle = window.x + window.width / 2;
      return e.x <= middle && middle <= e.x + e.width;
    }
    case Anchor::Where::kAtTheRight:
      return window.x + window.width - (e.x + e.width) <= kSlack;
    case Anchor::Where::kAtTheBottom:
      return window.y + window.height - (e.y + e.height) <= kSlack;
  }
  return false;
}

// Each screen a page opens, up while the window is made large, then small, then large again, as a
// person resizes, maximises and restores it: every button shown and every control named lies in
// the window each time, and the screen follows the window (its centred control in the middle,
// its bars along the edges).
TEST_F(NativeScreensTest, EveryScreenLaysOutAgainWhenTheWindowIsResizedEitherWay) {
  if (!startBus()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  PrivateXServer x(dir_ / "x", "1280x1024x24");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  struct Case {
    std::string className;
    std::string call;  // calls done(text) when the screen has left, but for the last one
    std::vector<Anchor> anchors;
  };
  using Where = Anchor::Where;
  const std::vector<Case> cases = {
      {"KWebViewController",
       "Portico.exec('com.portico.commonfunctions', 'openBrowser', [],\n"
       "  {url: location.href.replace('index.html', 'other.html'), needCloseCallback: 'true'},\n"
       "  function (answer) { if (answer === 'closed') done('browser'); });",
       {{"Exit", Where::kAtTheRight}}},
      {"NewPersonViewController",
       "Portico.exec('com.portico.contacts', 'newContact', [], {},\n"
       "  function () { done('contact'); });",
       {{"E-mail", Where::kCentred}, {"Done", Where::kAtTheRight}}},
      {"ScanReaderViewController",
       "Portico.exec('com.portico.barcode', 'callzebrascan', [], {},\n"
       "  function () { done('reader'); }, function () { done('reader'); });",
       {{"Info", Where::kAtTheBottom}, {"Info", Where::kAtTheRight}}},
      {"AudioRecorderViewController",
       "Portico.exec('com.portico.capture', 'captureAudio', [], {},\n"
       "  function () { done('recorder'); }, function () { done('recorder'); });",
       {{kRecordButton, Where::kCentred}, {"Done", Where::kAtTheRight}}},
      {"PelkMyBarCodeViewController",
       "Portico.exec('com.portico.qrscanner', 'openScanner', [], {descText: 'Hold a code'});",
       {{"Hold a code", Where::kCentred}, {"Torch", Where::kAtTheRight}}},
  };
  std::vector<std::string> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  start(x, oneAfterAnother(calls), {"--camera", blankCamera(dir_).string()});
  const PrivateXServer::WindowId window = mainWindow(x);
  ASSERT_NE(window, 0u) << readFile(log());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    ASSERT_NE(windowShowing(x, c.className), 0u);
    for (const auto& [width, height] :
         {std::pair{1200, 900}, std::pair{320, 480}, std::pair{1000, 700}}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      ASSERT_TRUE(x.resize(window, width, height));
      PrivateXServer::Place frame;
      ASSERT_TRUE(pollUntil(
          *loop_,
          [&] {
            frame = x.placeOf(window);
            return frame.width == width && frame.height == height;
          },
          10s, 20ms))
          << frame.width << "x" << frame.height;
      auto inside = [&](const AccessibleObject& node) {
        const auto& e = *node.extents;
        return e.x >= frame.x && e.y >= frame.y && e.x + e.width <= frame.x + frame.width &&
               e.y + e.height <= frame.y + frame.height;
      };
      auto laidOut = [&](const std::vector<AccessibleObject>& tree) {
        for (const Anchor& anchor : c.anchors) {
          const AccessibleObject* node = findNamed(tree, anchor.name);
          if (node == nullptr || !node->extents || !inside(*node) ||
              !liesAt(*node, anchor.where, frame)) {
            return false;
          }
        }
        return std::all_of(tree.begin(), tree.end(), [&](const AccessibleObject& node) {
          return node.role != "push button" || !node.has("showing") || !node.extents ||
                 inside(node);
        });
      };
      const std::vector<AccessibleObject> tree = treeWhen(laidOut, 10s);
      EXPECT_TRUE(laidOut(tree)) << "window " << frame.x << "," << frame.y << " " << frame.width
                                 << "x" << frame.height << "\n"
                                 << describe(tree);
    }
    ASSERT_TRUE(x.type(window, {"Escape"}));
  }
}

// On a 320 × 480 and a 360 × 720 screen the window fits the screen, and every control of the
// recording screen and the QR scanner lies on it.
TEST_F(NativeScreensTest, OnPhoneSizedScreensEveryControlLiesOnTheScreen) {
  if (!startBus()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  for (const auto& [width, height] : {std::pair{320, 480}, std::pair{360, 720}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    stop();
    PrivateXServer x(dir_ / ("x" + std::to_string(width)),
                     std::to_string(width) + "x" + std::to_string(height) + "x24");
    if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
    start(x,
          "function scan() {\n"
          "  Portico.exec('com.portico.qrscanner', 'openScanner', [], {descText: 'Hold a code'});\n"
          "}\n"
          "window.addEventListener('load', function () {\n"
          "  Portico.exec('com.portico.capture', 'captureAudio', [], {},\n"
          "    function () {}, function () { setTimeout(scan, 300); });\n"
          "});",
          {"--camera", blankCamera(dir_).string()}, "app" + std::to_string(width));
    const PrivateXServer::WindowId window = mainWindow(x);
    ASSERT_NE(window, 0u) << readFile(log());
    // The window itself fits the screen.
    const PrivateXServer::Place frame = x.placeOf(window);
    EXPECT_LE(frame.x + frame.width, width);
    EXPECT_LE(frame.y + frame.height, height);
    auto onScreen = [&](const AccessibleObject& node) {
      const auto& e = *node.extents;
      return e.x >= 0 && e.y >= 0 && e.x + e.width <= width && e.y + e.height <= height;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> screens = {
        {"AudioRecorderViewController", {"Done", kRecordButton}},
        {"PelkMyBarCodeViewController", {"Back", "Torch", "Hold a code"}},
    };
    for (const auto& [className, names] : screens) {
      SCOPED_TRACE(className);
      ASSERT_NE(screensHolding(className).find(className), std::string::npos) << readFile(log());
      std::vector<AccessibleObject> tree = treeWhen(
          [&](const auto& t) {
            return std::all_of(names.begin(), names.end(),
                               [&](const std::string& n) { return findNamed(t, n) != nullptr; });
          },
          30s);
      for (const std::string& name : names) {
        const AccessibleObject* node = findNamed(tree, name);
        ASSERT_NE(node, nullptr) << name << "\n" << describe(tree);
        ASSERT_TRUE(node->extents) << name;
        EXPECT_TRUE(onScreen(*node)) << name << "\n" << describe(tree);
      }
      // Every button shown lies on the screen too.
      for (const AccessibleObject& node : tree) {
        if (node.role == "push button" && node.has("showing") && node.extents) {
          EXPECT_TRUE(onScreen(node)) << node.name << "\n" << describe(tree);
        }
      }
      if (className == "PelkMyBarCodeViewController") {
        // The scanner's title is read as its title, never as a button that cannot be pressed.
        const std::string title = "二维码扫描";
        tree = treeWith(title, "label");
        EXPECT_NE(findNamed(tree, title, "label"), nullptr) << describe(tree);
        EXPECT_EQ(findNamed(tree, title, "push button"), nullptr) << describe(tree);
      }
      ASSERT_TRUE(x.type(window, {"Escape"}));
    }
    ASSERT_TRUE(screensWhen([](const std::string& s) {
                  return s.find("PelkMyBarCodeViewController") == std::string::npos;
                }).find("PelkMyBarCodeViewController") == std::string::npos);
  }
}

}  // namespace
}  // namespace portico::testing
