// The real application with the desktop's services on a private bus: a fake ModemManager (the
// SIM and text messages) and GNOME Keyring (the keychain), both found through the same bus
// addresses a desktop session gives.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/FakeModemManager.h"
#include "tests/support/KeyringDaemon.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kBundleIdentifier = "com.portico.app";

// What a run of the application finds on a desktop: a private bus standing for the session's and
// the system's, with GNOME Keyring on it.
class DesktopServicesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    ASSERT_TRUE(bus_.running());
    ASSERT_TRUE(keyring_.start());
  }

  TempDir dir_;
  std::unique_ptr<platform::GlibRunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
  ScopedChildEnv shared_{"PORTICO_SHARED", (dir_.path() / "shared").string()};
  PrivateBus bus_{PrivateBus::Reach::kProgramsOnly};
  ScopedChildEnv systemBus_{"PORTICO_SYSTEM_BUS_ADDRESS", bus_.address()};
  KeyringDaemon keyring_{bus_, dir_.path() / "keyring"};
};

TEST_F(DesktopServicesE2ETest, APageGetsTheCarrierSendsATextAndTheKeychainLivesInTheKeyring) {
  TempDir& dir = dir_;
  auto& loop = loop_;
  KeyringDaemon& keyring = keyring_;
  FakeModemManager modems(bus_);
  ASSERT_TRUE(modems.running());
  ASSERT_FALSE(
      modems.addModem({{"OperatorName", "Carrovia"}, {"OperatorIdentifier", "46003"}}, true)
          .empty());

  const auto [home, bundle, seen] =
      writeKeepingPage(dir.path(),
                       "window.addEventListener('load', function () {\n"
                       "  Portico.exec('com.portico.commonfunctions', 'getCarrierName', [], {},\n"
                       "    function (name) {\n"
                       "      keep('carrier=' + name);\n"
                       "      Portico.exec('com.portico.message', 'sendSMS', [],\n"
                       "        {phoneNumber: '10086,10010', messageContent: 'balance?'},\n"
                       "        function (result) { keep('sms=' + result); },\n"
                       "        function (error) { keep('sms error=' + error); });\n"
                       "    });\n"
                       "});");
  const fs::path driver = dir.path() / "driver.sock";
  auto waitForSeen = [&](const std::string& expected) {
    bool held = false;
    std::unique_ptr<platform::Timer> poll = loop->repeating(
        std::chrono::milliseconds(100), [&] { held = held || readFile(seen) == expected; });
    loop->runUntil([&] { return held; }, seconds(90));
    return held;
  };

  // The first run: the carrier, then the composer, whose Send the user taps.
  pid_t running = startPortico(
      {"--bundle", bundle.string(), "--home", home.string(), "--ui-driver", driver.string()},
      dir.path() / "first.txt");
  ASSERT_GT(running, 0);
  EXPECT_TRUE(waitForSeen("carrier=carrovia\n"))
      << readFile(seen) << readFile(dir.path() / "first.txt");
  std::string tapped;
  bool sent = false;
  std::unique_ptr<platform::Timer> tap = loop->repeating(std::chrono::milliseconds(200), [&] {
    if (sent) return;
    tapped = askDriver(driver, {R"({"cmd":"tap","button":"Send"})"});
    sent = tapped.find("\"ok\"") != std::string::npos;
  });
  loop->runUntil([&] { return sent; }, seconds(60));
  tap.reset();
  EXPECT_TRUE(sent) << tapped;
  EXPECT_TRUE(waitForSeen("carrier=carrovia\nsms=sent\n")) << readFile(seen);
  EXPECT_EQ(modems.sentMessages(), (std::vector<std::pair<std::string, std::string>>{
                                       {"10086", "balance?"}, {"10010", "balance?"}}));
  kill(running, SIGTERM);
  waitFor(running);

  // What the application keeps in its keychain is in the keyring, and not in its file.
  const std::vector<std::string> items = keyring.items(kBundleIdentifier);
  EXPECT_FALSE(items.empty()) << readFile(dir.path() / "first.txt");
  EXPECT_FALSE(fs::exists(home / "Library/Keychain/keychain.plist"));

  // The next run (the keyring restarted as with a new session) reads those items back from the
  // keyring: it keeps them as they are rather than making new ones.
  keyring.stop();
  ASSERT_TRUE(keyring.start());
  fs::remove(seen);
  running = startPortico({"--bundle", bundle.string(), "--home", home.string()},
                         dir.path() / "second.txt");
  ASSERT_GT(running, 0);
  EXPECT_TRUE(waitForSeen("carrier=carrovia\n")) << readFile(dir.path() / "second.txt");
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_EQ(keyring.items(kBundleIdentifier), items) << readFile(dir.path() / "second.txt");
  EXPECT_FALSE(fs::exists(home / "Library/Keychain/keychain.plist"));
}

// The application never waits for the Secret Service: while the keyring holds every answer
// (its process stopped), the UI driver answers and the page loads, and what the application
// keeps in its keychain meanwhile is kept (in its private file) until the keyring answers, when
// it moves into the keyring. The next run reads that item back from the keyring.
TEST_F(DesktopServicesE2ETest, TheAppAnswersWhileTheKeyringIsSlowAndItsItemsReachIt) {
  TempDir& dir = dir_;
  auto& loop = loop_;
  KeyringDaemon& keyring = keyring_;

  const auto [home, bundle, seen] = writeKeepingPage(
      dir.path(), "window.addEventListener('load', function () { keep('loaded'); });");
  const fs::path file = home / "Library/Keychain/keychain.plist";
  const fs::path driver = dir.path() / "driver.sock";
  auto waitUntil = [&](const std::function<bool()>& done) {
    bool held = done();
    std::unique_ptr<platform::Timer> poll =
        loop->repeating(std::chrono::milliseconds(100), [&] { held = held || done(); });
    loop->runUntil([&] { return held; }, seconds(90));
    return held;
  };

  keyring.freeze();
  pid_t running = startPortico(
      {"--bundle", bundle.string(), "--home", home.string(), "--ui-driver", driver.string()},
      dir.path() / "first.txt");
  ASSERT_GT(running, 0);
  EXPECT_TRUE(waitUntil([&] { return readFile(seen) == "loaded\n"; }))
      << readFile(dir.path() / "first.txt");
  EXPECT_TRUE(waitUntil([&] { return fs::exists(file); })) << readFile(dir.path() / "first.txt");
  const std::string screens = askDriver(driver, {R"({"cmd":"screens"})"});
  EXPECT_EQ(screens.rfind("{\"screens\":", 0), 0u) << screens;
  keyring.thaw();
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(file); })) << readFile(dir.path() / "first.txt");
  const std::vector<std::string> items = keyring.items(kBundleIdentifier);
  EXPECT_FALSE(items.empty()) << readFile(dir.path() / "first.txt");
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_EQ(keyring.items(kBundleIdentifier), items);

  // The next run finds the item in the keyring and keeps it as it is.
  fs::remove(seen);
  running = startPortico({"--bundle", bundle.string(), "--home", home.string()},
                         dir.path() / "second.txt");
  ASSERT_GT(running, 0);
  EXPECT_TRUE(waitUntil([&] { return readFile(seen) == "loaded\n"; }))
      << readFile(dir.path() / "second.txt");
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_EQ(keyring.items(kBundleIdentifier), items) << readFile(dir.path() / "second.txt");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace portico::testing
