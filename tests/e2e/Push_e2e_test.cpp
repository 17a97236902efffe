// The real application against a push server on loopback. This file runs last in the e2e
// program: its test does not iterate the test process's main context, and WebKit's leftovers of
// the earlier tests are then not woken here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackPushServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

class PushProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
  }
  TempDir dir_;
};

// A copy of the checkout's bundle that uses the push service at `server`: "UseRPush", a
// "PushConfig.plist", the server's ports in the registrations, and a start page that sets tags and
// an alias at load, sets the alias "code<answer>" with the answer, and the alias "msg<content>"
// for every pushed message its "Normal" push function receives.
std::filesystem::path pushBundle(const std::filesystem::path& folder,
                                 const LoopbackPushServer& server) {
  std::filesystem::copy(sourceDir() / "bundle", folder, std::filesystem::copy_options::recursive);
  std::string settings = readFile(folder / "Portico.plist");
  const std::string off = "<key>UseRPush</key>\n\t<false/>";
  size_t at = settings.find(off);
  if (at != std::string::npos) settings.replace(at, off.size(), "<key>UseRPush</key>\n\t<true/>");
  writeFile(folder / "Portico.plist", settings);
  writeFile(folder / "PushConfig.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>APP_KEY</key><string>E2EKEY0123456789abcdefgh</string>
<key>RPS_FOR_PRODUCTION</key><string>0</string></dict></plist>)");
  std::string ports =
      "<key>PushSisHosts</key><array><string>127.0.0.1</string></array>"
      "<key>PushSisPorts</key><array><integer>" +
      std::to_string(server.sisPort()) + "</integer><integer>" +
      std::to_string(server.sisAltPort()) +
      "</integer></array><key>PushConnHost</key><string>127.0.0.1</string>"
      "<key>PushConnPort</key><integer>" +
      std::to_string(server.tcpPort()) +
      "</integer><key>PushReportHost</key><string>127.0.0.1</string>"
      "<key>PushReportPorts</key><array><integer>" +
      std::to_string(server.reportPort()) + "</integer><integer>" +
      std::to_string(server.reportPort()) + "</integer></array>";
  std::string info = readFile(folder / "Info.plist");
  const std::string registrations = "<key>PorticoRegistrations</key>\n\t<dict>";
  at = info.find(registrations);
  if (at != std::string::npos) info.insert(at + registrations.size(), ports);
  writeFile(folder / "Info.plist", info);
  writeFile(folder / "www/index.html",
            R"(<html><head><script src="portico.js"></script></head><body>
<script>
function setAlias(alias) {
  Portico.exec('com.portico.rpushmanager', 'rpushSetTagAlias', [], {alias: alias}, function () {});
}
function onPushMessage(message) { setAlias('msg' + message.content); }
window.addEventListener('load', function () {
  setTimeout(function () {
    Portico.exec('com.portico.rpushmanager', 'rpushSetTagAlias', [], {tags: 'a,b', alias: 'me'},
                 function (code) { setAlias('code' + code); });
  }, 100);
});
</script></body></html>)");
  return folder;
}

// Runs the application on `bundle` with a UI driver until its screens mention `text` (at most
// 180 s), logging to `log`; returns the last screens. The application is another process: its
// screens are polled through the driver, without iterating this process's main context.
std::string screensOfRunUntil(const std::filesystem::path& bundle, const std::string& text,
                              const std::filesystem::path& log) {
  const std::filesystem::path folder = bundle.parent_path();
  const std::filesystem::path socket = folder / "driver.sock";
  pid_t pid = startPortico({"--bundle", bundle.string(), "--home", (folder / "home").string(),
                            "--ui-driver", socket.string()},
                           log);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {};
  std::string screens;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (screens.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::filesystem::exists(socket)) screens = askDriver(socket, {R"({"cmd":"screens"})"});
  }
  ::kill(pid, SIGTERM);
  waitFor(pid);
  return screens;
}

TEST_F(PushProgramTest, APushedMessageReachesThePageOnceAndTagsGetTheServersCode) {
  LoopbackPushServer server;
  std::filesystem::path bundle = pushBundle(dir_ / "bundle", server);
  pid_t pid = startPortico({"--bundle", bundle.string(), "--home", (dir_ / "home").string()},
                           dir_ / "push.txt");
  ASSERT_GT(pid, 0);
  auto aliases = [&] {
    std::vector<std::string> found;
    for (const std::string& json : server.tagAliasRequests()) {
      size_t at = json.find("\"alias\":\"");
      if (at != std::string::npos) {
        found.push_back(json.substr(at + 9, json.find('"', at + 9) - at - 9));
      }
    }
    return found;
  };
  // The application is another process: its effects are polled at the server. The test
  // process's own main context is not iterated meanwhile (its WebKit leftovers stay asleep).
  auto pollUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  // The page's first call is answered with the server's code, which the page sends back.
  bool answered = pollUntil(
      [&] {
        std::vector<std::string> seen = aliases();
        return std::find(seen.begin(), seen.end(), "code0") != seen.end();
      },
      std::chrono::seconds(180));
  if (answered) {
    // The same message twice: the page's push function runs once.
    server.sendDispatch(41, "{\"title\":\"T\",\"message\":\"M1\"}");
    server.sendDispatch(41, "{\"title\":\"T\",\"message\":\"M1\"}");
    pollUntil([&] { return server.receiptedMessageIDs().size() == 2; }, std::chrono::seconds(90));
    // A second announcement would come right after the receipt.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::kill(pid, SIGTERM);
  waitFor(pid);
  std::string log = readFile(dir_ / "push.txt");
  ASSERT_TRUE(answered) << log;
  std::vector<std::string> seen = aliases();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "msgM1"), 1) << log;
  EXPECT_EQ(server.receiptedMessageIDs(), (std::vector<uint32_t>{41, 41}));
  EXPECT_EQ(server.count(0), 1);
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// The shipped bundle (push service off): the launch registers for the device token itself, so
// the page's first getDeviceToken, made at load without registering, answers with the token.
TEST_F(PushProgramTest, TheShippedBundlesPageHasTheDeviceTokenWithoutRegistering) {
  const std::filesystem::path bundle = dir_ / "bundle";
  std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
  writeFile(bundle / "www/index.html",
            R"(<html><head><script src="portico.js"></script></head><body>
<script>
function show(text) {
  Portico.exec('com.portico.notification', 'alert', [text], {title: 'token answer'});
}
window.addEventListener('load', function () {
  Portico.exec('com.portico.pushnotification', 'getDeviceToken', [], {},
               function (token) { show('token ' + token); },
               function (error) { show('error ' + JSON.stringify(error)); });
});
</script></body></html>)");
  std::string screens = screensOfRunUntil(bundle, "token answer", dir_ / "token.txt");
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(screens, match, std::regex(R"re("message":"((?:token|error) [^"]*)")re")))
      << screens << "\n"
      << readFile(dir_ / "token.txt");
  EXPECT_TRUE(std::regex_match(match[1].str(), std::regex("token [0-9a-f]{8}( [0-9a-f]{8})*")))
      << match[1];
}

// The device token reaches the page with the push service on: the answer of the launch's own
// registration is made once the web view exists, so the push plug-in writes to it.
TEST_F(PushProgramTest, RegisterAPNAndGetDeviceTokenAnswerWithTheTokenText) {
  LoopbackPushServer server;
  std::filesystem::path bundle = pushBundle(dir_ / "bundle", server);
  // The page shows what the two calls answered (their status and text) in an alert, which the
  // UI driver reports.
  writeFile(bundle / "www/index.html",
            R"(<html><head><script src="portico.js"></script></head><body>
<script>
var statuses = {};
var callbackSuccess = Portico.callbackSuccess;
Portico.callbackSuccess = function (id, result) {
  statuses[id] = result && result.status;
  callbackSuccess(id, result);
};
window.addEventListener('load', function () {
  var service = 'com.portico.pushnotification';
  var registered = Portico.exec(service, 'registerAPN', [], {}, function (token) {
    var first = 'registerAPN ' + statuses[registered] + ' ' + token;
    var asked = Portico.exec(service, 'getDeviceToken', [], {}, function (again) {
      Portico.exec('com.portico.notification', 'alert',
                   [first + '|getDeviceToken ' + statuses[asked] + ' ' + again],
                   {title: 'push answers'});
    });
  });
});
</script></body></html>)");
  std::string screens = screensOfRunUntil(bundle, "push answers", dir_ / "apn.txt");
  std::string log = readFile(dir_ / "apn.txt");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      screens, match,
      std::regex(
          R"re("message":"registerAPN (\d+) ([0-9a-f ]*)\|getDeviceToken (\d+) ([0-9a-f ]*)")re")))
      << screens << "\n"
      << log;
  EXPECT_EQ(match[1], "1");
  EXPECT_EQ(match[3], "1");
  EXPECT_TRUE(std::regex_match(match[2].str(), std::regex("[0-9a-f]{8}( [0-9a-f]{8})*")))
      << match[2];
  EXPECT_EQ(match[4], match[2]);
}

}  // namespace
}  // namespace portico::testing
