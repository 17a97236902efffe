// The media plug-in and the QR scanner in the real application, as a hostile or careless page
// meets them: a recording aimed at a file outside the application's folders, a network sound
// whose server never answers, and a QR scan on a machine without a camera. The application stays
// responsive and ends on SIGTERM while the sound is still loading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

TEST(MediaAndScannerE2ETest, AHostilePageNeitherWritesOutsideNorFreezesTheApp) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  auto loop = platform::GlibRunLoop::createForMainThread();
  setChildEnv("PORTICO_SHARED", (dir.path() / "shared").string());
  LoopbackHttpServer server;
  server.route("/slow.wav", ScriptedResponse::stall());

  const fs::path victim = fs::weakly_canonical(dir.path()) / "victim.txt";
  writeFile(victim, "keep me");
  const auto [home, bundle, seen] = writeKeepingPage(
      dir.path(),
      "Portico.Media.onStatus = function (id, kind, value) {\n"
      "  keep(id + ' ' + kind + ' ' + JSON.stringify(value));\n"
      "};\n"
      "window.addEventListener('load', function () {\n"
      "  setTimeout(function () {\n"
      "    Portico.exec('com.portico.media', 'play', ['net', '" +
          server.url("/slow.wav") +
          "'], {});\n"
          "    Portico.exec('com.portico.media', 'startAudioRecord', ['rec', '" +
          victim.string() +
          "'], {});\n"
          "    Portico.exec('com.portico.media', 'stopAudioRecord', ['rec'], {});\n"
          "    Portico.exec('com.portico.qrscanner', 'openScanner', [], {},\n"
          "      function (text) { keep('qr=' + text); },\n"
          "      function (error) { keep('qr error=' + error); });\n"
          "  }, 500);\n"
          "});");
  // No --camera: the machine has none.
  pid_t running = startPortico({"--bundle", bundle.string(), "--home", home.string()},
                               dir.path() / "running.txt");
  ASSERT_GT(running, 0);
  const std::string expected =
      "rec 9 {\"code\":1,\"message\":\"Cannot use audio file from resource '" + victim.string() +
      "'\"}\n"
      "qr error=请连接摄像头，或允许本应用访问摄像头。\n";
  // Both answers arrive while the sound's server still holds its request.
  bool held = false;
  std::unique_ptr<platform::Timer> poll = loop->repeating(std::chrono::milliseconds(100), [&] {
    held = held || (readFile(seen) == expected && server.requestCount() == 1);
  });
  loop->runUntil([&] { return held; }, std::chrono::seconds(90));
  EXPECT_TRUE(held) << readFile(seen) << readFile(dir.path() / "running.txt");
  EXPECT_EQ(readFile(victim), "keep me");

  // The main loop is free, so the application ends on SIGTERM with the sound still loading.
  kill(running, SIGTERM);
  bool ended = false;
  int status = 0;
  std::unique_ptr<platform::Timer> reap = loop->repeating(std::chrono::milliseconds(50), [&] {
    ended = ended || waitpid(running, &status, WNOHANG) == running;
  });
  loop->runUntil([&] { return ended; }, std::chrono::seconds(20));
  EXPECT_TRUE(ended) << "SIGTERM was not honoured";
  if (ended) expectNoLeakReport(running, status);
  if (!ended) {
    kill(running, SIGKILL);
    waitFor(running);
  }
}

}  // namespace
}  // namespace portico::testing
