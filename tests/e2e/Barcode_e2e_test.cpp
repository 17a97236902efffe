// The barcode readers in the real application: `portico --camera DIR` over looped frames (an
// Interleaved 2 of 5 barcode, then a centred QR code), a page that asks for a barcode and then for
// a QR code, both answered with the QR code's text; and the QR reader over a video pipeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/e2e/Atspi.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/XWindows.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

void writePicture(const fs::path& path, const platform::Image& picture) {
  auto png = picture.PNGRepresentation();
  ASSERT_TRUE(png.ok());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

// Runs the application over `camera` (a `--camera` value) with a page running `script` and
// expects the page to keep exactly `expected` within 90 s.
void expectPageKeeps(const fs::path& dir, const std::string& camera, std::string_view script,
                     const std::string& expected) {
  auto loop = platform::GlibRunLoop::createForMainThread();
  const auto [home, bundle, seen] = writeKeepingPage(dir, script);
  pid_t running =
      startPortico({"--bundle", bundle.string(), "--home", home.string(), "--camera", camera},
                   dir / "running.txt");
  ASSERT_GT(running, 0);
  bool held = readFile(seen) == expected;
  std::unique_ptr<platform::Timer> poll = loop->repeating(
      std::chrono::milliseconds(100), [&] { held = held || readFile(seen) == expected; });
  loop->runUntil([&] { return held; }, std::chrono::seconds(90));
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_TRUE(held) << readFile(seen) << readFile(dir / "running.txt");
}

TEST(BarcodeE2ETest, APageReadsTheCameraWithBothReaders) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  setChildEnv("PORTICO_SHARED", (dir.path() / "shared").string());
  const fs::path camera = dir.path() / "camera";
  fs::create_directories(camera);
  const platform::Image i25 = barcode::test::i25Picture("12345670", {640, 480, 120, 160, 3});
  ASSERT_FALSE(i25.empty()) << "zint is missing";
  writePicture(camera / "frame1.png", i25);
  writePicture(camera / "frame2.png",
               barcode::test::qrPicture("portico camera", {640, 480, 250, 170, 5}));

  const std::string expected = "scan=portico camera\nqr=portico camera\n";
  expectPageKeeps(dir.path(), camera.string(),
                  "function qr() {\n"
                  "  Portico.exec('com.portico.qrscanner', 'openScanner', [], {descText: 'QR'},\n"
                  "    function (text) { keep('qr=' + text); },\n"
                  "    function (error) { keep('qr error=' + error); });\n"
                  "}\n"
                  "window.addEventListener('load', function () {\n"
                  "  setTimeout(function () {\n"
                  "    Portico.exec('com.portico.barcode', 'callzebrascan', [], {},\n"
                  "      function (text) { keep('scan=' + text); setTimeout(qr, 500); },\n"
                  "      function (error) { keep('scan error=' + error); });\n"
                  "  }, 500);\n"
                  "});",
                  expected);
}

// Two taps on a scan button: each reader is asked for twice in one turn while its screen comes up.
// The first request of each hears "canceled", the second the code, and the application (built
// with the address sanitizer in the sanitizer build) keeps running with one screen at a time.
TEST(BarcodeE2ETest, ASecondRequestWhileAReaderIsUpIsServedByThatReader) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  setChildEnv("PORTICO_SHARED", (dir.path() / "shared").string());
  const fs::path camera = dir.path() / "camera";
  fs::create_directories(camera);
  writePicture(camera / "frame1.png",
               barcode::test::qrPicture("portico twice", {640, 480, 250, 170, 5}));

  const std::string expected =
      "scan1 error=canceled\nscan2=portico twice\nqr1 error=canceled\nqr2=portico twice\n";
  expectPageKeeps(
      dir.path(), camera.string(),
      "function ask(service, action, name, then) {\n"
      "  Portico.exec(service, action, [], {},\n"
      "    function (text) { keep(name + '=' + text); if (then) setTimeout(then, 500); },\n"
      "    function (error) { keep(name + ' error=' + error); });\n"
      "}\n"
      "function qr() {\n"
      "  ask('com.portico.qrscanner', 'openScanner', 'qr1');\n"
      "  ask('com.portico.qrscanner', 'openScanner', 'qr2');\n"
      "}\n"
      "window.addEventListener('load', function () {\n"
      "  setTimeout(function () {\n"
      "    ask('com.portico.barcode', 'callzebrascan', 'scan1');\n"
      "    ask('com.portico.barcode', 'callzebrascan', 'scan2', qr);\n"
      "  }, 500);\n"
      "});",
      expected);
}

// The QR reader on a live camera: `--camera pipeline:...` over a folder of frames in which the
// code moves, read through the capture pipeline (decoding, scaling, NV12 frames) into the page.
TEST(BarcodeE2ETest, APageReadsAQRCodeFromAVideoPipeline) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  setChildEnv("PORTICO_SHARED", (dir.path() / "shared").string());
  const fs::path frames = dir.path() / "frames";
  fs::create_directories(frames);
  for (uint32_t i = 0; i < 5; ++i) {
    writePicture(frames / ("frame" + std::to_string(i) + ".png"),
                 barcode::test::qrPicture("portico video", {800, 600, 150 + 40 * i, 120, 6}));
  }
  const std::string pipeline = "pipeline:multifilesrc location=\"" +
                               (frames / "frame%d.png").string() +
                               "\" loop=true caps=image/png,framerate=15/1 ! pngdec";

  const std::string expected = "qr=portico video\n";
  expectPageKeeps(dir.path(), pipeline,
                  "window.addEventListener('load', function () {\n"
                  "  setTimeout(function () {\n"
                  "    Portico.exec('com.portico.qrscanner', 'openScanner', [], {descText: 'QR'},\n"
                  "      function (text) { keep('qr=' + text); },\n"
                  "      function (error) { keep('qr error=' + error); });\n"
                  "  }, 500);\n"
                  "});",
                  expected);
}

// The application on an X server of its own of `width` × `height` (a phone of that screen), over
// a keeping page running `script` and a camera whose picture holds no code, with the UI driver
// and the accessibility bus of the test; `environment` adds variables ("NAME=value") to its own.
// Ended with the object. Main (test) thread only.
class AppOnItsOwnDisplay {
 public:
  AppOnItsOwnDisplay(const fs::path& dir, int width, int height, const std::string& script,
                     const std::vector<std::string>& environment = {})
      : x(dir / "x", std::to_string(width) + "x" + std::to_string(height) + "x24"),
        driver(dir / "driver.sock"),
        log(dir / "portico.txt") {
    if (!x.ok()) return;
    const fs::path camera = dir / "camera";
    fs::create_directories(camera);
    writeFile(camera / "frame1.png", solidPNG(64, 48, 0xffffff));
    page = writeKeepingPage(dir / "app", script);
    writeFile(dir / "phone.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>screenWidth</key><integer>" +
                  std::to_string(width) + "</integer><key>screenHeight</key><integer>" +
                  std::to_string(height) + "</integer></dict></plist>\n");
    std::vector<std::string> argv = {"env",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "DISPLAY=" + x.name(),
                                     "GDK_BACKEND=x11",
                                     "PORTICO_SHARED=" + (dir / "shared").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {program().string(), "--bundle", page.bundle.string(), "--home",
                             page.home.string(), "--camera", camera.string(), "--device-profile",
                             (dir / "phone.plist").string(), "--ui-driver", driver.string()});
    pid = startProgram(argv, log);
  }
  ~AppOnItsOwnDisplay() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    waitFor(pid);
  }
  AppOnItsOwnDisplay(const AppOnItsOwnDisplay&) = delete;
  AppOnItsOwnDisplay& operator=(const AppOnItsOwnDisplay&) = delete;

  // Whether the UI driver names the screen `className` among the screens shown.
  bool shows(const std::string& className) {
    return fs::exists(driver) &&
           askDriver(driver, {R"({"cmd":"screens"})"}).find(className) != std::string::npos;
  }
  // The screen `className` and the main window, once both show (two minutes at most); false
  // when they do not.
  bool showWindowWith(const std::string& className) {
    if (!pollUntil(
            *loop, [&] { return shows(className); }, std::chrono::seconds(120))) {
      return false;
    }
    return pollUntil(
        *loop,
        [&] {
          std::vector<PrivateXServer::WindowId> shown = x.windowsTitled("Portico");
          window = shown.empty() ? 0 : shown.front();
          return window != 0;
        },
        std::chrono::seconds(60));
  }
  // The shown push button named `name` in `tree` (with a place on the screen), or null.
  static const AccessibleObject* button(const std::vector<AccessibleObject>& tree,
                                        const std::string& name) {
    for (const AccessibleObject& node : tree) {
      if (node.name == name && node.role == "push button" && node.has("showing") && node.extents) {
        return &node;
      }
    }
    return nullptr;
  }
  // The accessible objects once the button `name` shows among them (30 s at most); the last
  // reading.
  std::vector<AccessibleObject> treeWithButton(const AccessibilityBus& bus,
                                               const std::string& name) {
    std::vector<AccessibleObject> tree;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      tree = accessibleTree(bus, pid);
    } while (button(tree, name) == nullptr && std::chrono::steady_clock::now() < end);
    return tree;
  }

  std::unique_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  PrivateXServer x;
  fs::path driver;
  fs::path log;
  KeepingPage page;
  pid_t pid = -1;
  PrivateXServer::WindowId window = 0;
};

// The reader's help as a person meets it, on screens of 375 × 667 and 320 × 480: a click on Info
// lays the bundle's help page over the whole reader, with Done in its bar at the bottom and the
// reader's own bar hidden beneath it; a click on Done takes it away, and so does Escape, while the
// reader stays up.
TEST(BarcodeE2ETest, TheReadersHelpShowsOverTheReaderAndLeavesOnDoneAndEscape) {
  using namespace std::chrono_literals;
  AccessibilityBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  constexpr uint32_t kHelpPage = 0x202020;  // the help document's background
  for (const auto& [width, height] : {std::pair{375, 667}, std::pair{320, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TempDir dir;
    AppOnItsOwnDisplay app(dir.path(), width, height,
                           "window.addEventListener('load', function () {\n"
                           "  Portico.exec('com.portico.barcode', 'callzebrascan', [], {},\n"
                           "    function (text) { keep('scan=' + text); },\n"
                           "    function (error) { keep('scan error=' + error); });\n"
                           "});");
    if (!app.x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.showWindowWith("ScanReaderViewController")) << readFile(app.log);
    PrivateXServer& x = app.x;
    const PrivateXServer::WindowId window = app.window;
    const fs::path& log = app.log;
    auto readerUp = [&] { return app.shows("ScanReaderViewController"); };

    std::vector<AccessibleObject> tree;
    auto showing = [&](const std::string& name) { return AppOnItsOwnDisplay::button(tree, name); };
    auto clickOn = [&](const std::string& name) {
      tree = app.treeWithButton(bus, name);
      const AccessibleObject* button = showing(name);
      if (button == nullptr) return false;
      const PrivateXServer::Place frame = x.placeOf(window);
      return x.click(window, button->extents->x + button->extents->width / 2 - frame.x,
                     button->extents->y + button->extents->height / 2 - frame.y);
    };
    // The help page fills the screen above its bar: its heading's light text at the top, and a
    // band of its background across the whole width below its text and above the bar.
    WindowPicture shot;
    auto helpShown = [&] {
      shot = screenshotOf(window, x.name());
      if (shot.width != width || shot.height != height ||
          !shot.all(0, height - 44 - 60, width, 50, kHelpPage)) {
        return false;
      }
      for (int row = 16; row < 44; ++row) {
        for (int column = 16; column < width / 2; ++column) {
          if ((shot.at(column, row) & 0xff) > 0xb0) return true;
        }
      }
      return false;
    };

    ASSERT_TRUE(clickOn("Info")) << describe(tree);
    const bool shown = pollUntil(*app.loop, helpShown, 60s);
    EXPECT_TRUE(shown) << shot.width << "x" << shot.height << std::hex << " "
                       << shot.at(width / 2, height - 80) << "\n"
                       << readFile(log);
    // Done lies in the help's bar at the bottom of the window, and the reader's bar is hidden
    // beneath the page.
    tree = accessibleTree(bus, app.pid);
    const AccessibleObject* done = showing("Done");
    ASSERT_NE(done, nullptr) << describe(tree);
    EXPECT_GE(done->extents->y, height - 44) << describe(tree);
    EXPECT_LE(done->extents->y + done->extents->height, height) << describe(tree);
    EXPECT_LE(done->extents->x + done->extents->width, width) << describe(tree);
    EXPECT_EQ(showing("Cancel"), nullptr) << describe(tree);
    // The page takes clicks: its first link (drawn in the link colour, "More tips") opens a page
    // of its own, and the bar offers Back.
    std::optional<std::pair<int, int>> link;
    for (int row = 0; row < height - 44 && !link; ++row) {
      for (int column = 0; column < width && !link; ++column) {
        if (shot.all(column, row, 1, 1, 0x80c0ff)) link = {column, row};
      }
    }
    ASSERT_TRUE(link) << "no link drawn";
    ASSERT_TRUE(x.click(window, link->first, link->second));
    tree = app.treeWithButton(bus, "Back");
    EXPECT_NE(showing("Back"), nullptr) << describe(tree);

    ASSERT_TRUE(clickOn("Done")) << describe(tree);
    EXPECT_TRUE(pollUntil(
        *app.loop, [&] { return !helpShown(); }, 30s));
    ASSERT_TRUE(clickOn("Info")) << describe(tree);
    EXPECT_TRUE(pollUntil(*app.loop, helpShown, 60s));
    ASSERT_TRUE(x.type(window, {"Escape"}));
    EXPECT_TRUE(pollUntil(
        *app.loop, [&] { return !helpShown(); }, 30s));
    // The reader stays up, and the page heard nothing.
    EXPECT_TRUE(readerUp());
    EXPECT_EQ(readFile(app.page.seen), "") << readFile(log);
  }
}

// The QR scanner's back arrow points back whichever way text runs: to the left in a left-to-right
// locale, to the right in a right-to-left one (Arabic).
TEST(BarcodeE2ETest, TheQRScannersBackArrowIsMirroredInARightToLeftLocale) {
  AccessibilityBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
  // The Back button as drawn, for each language.
  std::vector<WindowPicture> drawn;
  for (const std::string language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    TempDir dir;
    AppOnItsOwnDisplay app(dir.path(), 375, 667,
                           "window.addEventListener('load', function () {\n"
                           "  Portico.exec('com.portico.qrscanner', 'openScanner', [],\n"
                           "    {descText: 'QR'}, function () {}, function () {});\n"
                           "});",
                           {"LC_ALL=de_DE.UTF-8", "LANGUAGE=" + language});
    if (!app.x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.showWindowWith("PelkMyBarCodeViewController")) << readFile(app.log);
    const std::vector<AccessibleObject> tree = app.treeWithButton(bus, "Back");
    const AccessibleObject* back = AppOnItsOwnDisplay::button(tree, "Back");
    ASSERT_NE(back, nullptr) << describe(tree);
    const PrivateXServer::Place frame = app.x.placeOf(app.window);
    const WindowPicture shot = screenshotOf(app.window, app.x.name());
    WindowPicture button;
    button.width = back->extents->width;
    button.height = back->extents->height;
    for (int row = 0; row < button.height; ++row) {
      for (int column = 0; column < button.width; ++column) {
        button.pixels.push_back(
            shot.at(back->extents->x - frame.x + column, back->extents->y - frame.y + row));
      }
    }
    drawn.push_back(std::move(button));
  }
  // The side the arrow (light on the dark bar) points to: where the light pixels of its middle
  // rows lie against the middle of all its light pixels; -1 left, 1 right, 0 when no arrow shows.
  auto pointsTo = [](const WindowPicture& button) {
    int left = button.width, right = -1, top = button.height, bottom = -1;
    auto light = [&](int column, int row) { return (button.at(column, row) & 0xff) > 0x80; };
    for (int row = 0; row < button.height; ++row) {
      for (int column = 0; column < button.width; ++column) {
        if (!light(column, row)) continue;
        left = std::min(left, column);
        right = std::max(right, column);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
      }
    }
    if (right < left || bottom - top < 6) return 0;
    double sum = 0;
    int count = 0;
    const int third = (bottom - top) / 3;
    for (int row = top + third; row <= bottom - third; ++row) {
      for (int column = left; column <= right; ++column) {
        if (light(column, row)) sum += column, ++count;
      }
    }
    const double middle = (left + right) / 2.0;
    return count == 0 ? 0 : sum / count < middle ? -1 : 1;
  };
  EXPECT_EQ(pointsTo(drawn[0]), -1);  // left to right: back is to the left
  EXPECT_EQ(pointsTo(drawn[1]), 1);   // right to left: back is to the right
}

}  // namespace
}  // namespace portico::testing
