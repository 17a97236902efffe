/*
 * Runs the app as a child process against a private bus with a fake GeoClue on it, and checks both
 * what the page receives and that the app still answers in the meantime. The test steers the fake
 * through control calls on that bus, while the page's script records its events in a file that the
 * test reads back. The environment, the fake and its held answer must all be in place before the
 * app starts.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/device/dbus/Bus.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/BusPeer.h"
#include "tests/support/DesktopFakes.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

constexpr const char* kGeoClue = kFakeGeoClueName;
constexpr const char* kManager = kFakeGeoClueManager;
constexpr const char* kControl = kFakeGeoClueControl;

// The application asks GeoClue for the page's position without ever waiting for it: while the
// fake GeoClue holds its answer to Start, the UI driver keeps answering; once it answers, the
// page gets the position.
TEST(LocationE2ETest, APageGetsGeoCluesPositionAndTheAppAnswersWhileGeoClueIsSlow) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  PrivateBus bus(PrivateBus::Reach::kProgramsOnly);
  ASSERT_TRUE(bus.running());
  ScopedChildEnv systemBus(platform::kSystemBusAddressVariable, bus.address());
  ScopedChildEnv shared("PORTICO_SHARED", (dir.path() / "shared").string());
  ASSERT_GT(startFakeGeoClue(bus), 0);
  auto loop = platform::GlibRunLoop::createForMainThread();
  BusPeer peer(bus.address());
  ASSERT_TRUE(peer.call(kGeoClue, kManager, kControl, "SetLocation", "(31.5, 120.25, 20.0)"));
  // Holding comes before the launch; otherwise the fake could answer Start before the driver is
  // queried, and the test would prove nothing about waiting.
  ASSERT_TRUE(peer.call(kGeoClue, kManager, kControl, "HoldStarts"));

  // toFixed(6) gives the coordinates one fixed spelling, so 31.5 is kept as 31.500000 and can be
  // compared as text. Errors are kept too, so they show up in the final failure message.
  const auto [home, bundle, seen] =
      writeKeepingPage(dir.path(),
                       "document.addEventListener('position', function (e) {\n"
                       "  keep('position ' + e.detail.coords.latitude.toFixed(6) + ' ' +\n"
                       "       e.detail.coords.longitude.toFixed(6));\n"
                       "});\n"
                       "document.addEventListener('positionerror', function (e) {\n"
                       "  keep('error ' + e.detail.code + ' ' + e.detail.message);\n"
                       "});\n"
                       "window.addEventListener('load', function () {\n"
                       "  Portico.exec('com.portico.geolocation', 'startLocation', [], {});\n"
                       "});");
  const std::filesystem::path socket = dir.path() / "driver.sock";
  const std::filesystem::path log = dir.path() / "running.txt";
  pid_t running = startPortico(
      {"--bundle", bundle.string(), "--home", home.string(), "--ui-driver", socket.string()}, log);
  ASSERT_GT(running, 0);

  // GeoClue is asked to start and holds its answer.
  loop->runUntil([&] { return peer.count("Start") > 0; }, std::chrono::seconds(90));
  // The wait above also ends on its timeout, so the count is checked again here.
  ASSERT_GT(peer.count("Start"), 0u) << readFile(log);
  const std::string screens = askDriver(socket, {R"({"cmd":"screens"})"});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(screens.rfind("{\"screens\":", 0), 0u) << screens;
  // One Start still held after the driver's reply shows that the reply came during the wait.
  EXPECT_EQ(peer.call(kGeoClue, kManager, kControl, "HeldStarts"), "(1,)");
  EXPECT_EQ(readFile(seen).find("position"), std::string::npos);

  ASSERT_TRUE(peer.call(kGeoClue, kManager, kControl, "ReleaseStarts"));
  const std::string expected = "position 31.500000 120.250000\n";
  bool held = readFile(seen) == expected;
  // The timer rereads the file every 100 ms while the loop runs, and held stays true after the
  // first exact match.
  std::unique_ptr<platform::Timer> poll = loop->repeating(
      std::chrono::milliseconds(100), [&] { held = held || readFile(seen) == expected; });
  loop->runUntil([&] { return held; }, std::chrono::seconds(60));
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_TRUE(held) << readFile(seen) << readFile(log);
}

}  // namespace
}  // namespace portico::testing
