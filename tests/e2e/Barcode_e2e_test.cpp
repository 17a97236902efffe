// The barcode readers in the real application: `portico --camera DIR` over looped frames (an
// Interleaved 2 of 5 barcode, then a centred QR code), a page that asks for a barcode and then for
// a QR code, both answered with the QR code's text; and the QR reader over a video pipeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/e2e/E2EFixture.h"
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

}  // namespace
}  // namespace portico::testing
