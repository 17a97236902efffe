// The `portico` program itself, started as a user would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/UsageRecords.h"
#include "platform/ipc/IncomingURLListener.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/UserDefaults.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackUsageServer.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

class PorticoProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    // The program's pasteboards and URL socket live in a shared folder of the test's own.
    setEnvInOwnTestProcess("PORTICO_SHARED", (dir_ / "shared").string());
  }
  TempDir dir_;
};

// The test reads the shared folder its programs are given (the socket a running one listens
// on), which it sets in its own environment: each test runs in a process of its own.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(PorticoProgramTest);

TEST_F(PorticoProgramTest, ASmokeRunWritesAPictureOfTheDemoPage) {
  std::filesystem::path picture = dir_ / "out.png";
  int status =
      runPortico({"--bundle", (sourceDir() / "bundle").string(), "--home", (dir_ / "home").string(),
                  "--exit-after-load", "--screenshot", picture.string()},
                 dir_ / "log.txt");
  std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  std::string png = readFile(picture);
  ASSERT_GT(png.size(), 1000u) << log;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The window has the device's screen size in points (a phone: taller than wide).
  uint32_t width = bigEndian32(png, 16);
  uint32_t height = bigEndian32(png, 20);
  EXPECT_GE(width, 200u);
  EXPECT_GT(height, width);
  // The picture waited for the page to settle: the demo page's calls were answered first.
  size_t settled = log.find("The page settled after ");
  ASSERT_NE(settled, std::string::npos) << log;
  EXPECT_LT(settled, log.find("Wrote a picture of the page to")) << log;
  EXPECT_NE(log.substr(settled, 25), "The page settled after 0 ") << log;
}

TEST_F(PorticoProgramTest, RefusesUnknownArgumentsWithItsUsage) {
  int status = runPortico({"--no-such-option"}, dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(readFile(dir_ / "log.txt").find("usage: portico"), std::string::npos);
}

TEST_F(PorticoProgramTest, ASmokeRunOnABundleWithoutSettingsFails) {
  TempDir bundle;
  writeFile(bundle / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.portico.empty</string></dict></plist>");
  int status = runPortico(
      {"--bundle", bundle.str(), "--home", (dir_ / "home").string(), "--exit-after-load"},
      dir_ / "log.txt");
  std::string log = readFile(dir_ / "log.txt");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 1) << log;
  EXPECT_NE(log.find("WARNING: Portico.plist is missing."), std::string::npos) << log;
}

// A smoke run passes only when the start page itself loaded: a bundle without its www folder or
// whose start page is a folder (the inline error page shows) and a start page the navigation
// policy refuses fail with status 2; a bundle whose Info.plist does not parse, or is no regular
// file (a FIFO is not waited on, a link not followed), fails naming it.
TEST_F(PorticoProgramTest, ASmokeRunOfABrokenBundleFails) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& bundle)> breakIt;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no-pages", [](const auto& bundle) { std::filesystem::remove_all(bundle / "www"); }, 2,
       "ERROR: Start Page at 'www/index.html' was not found."},
      {"refused-start",
       [](const auto& bundle) {
         std::string settings = readFile(bundle / "Portico.plist");
         const std::string page = "<string>index.html</string>";
         settings.replace(settings.find(page), page.size(),
                          "<string>https://refused.invalid/start.html</string>");
         writeFile(bundle / "Portico.plist", settings);
       },
       2,
       "ERROR: the first page did not load: the start page https://refused.invalid/start.html "
       "is not allowed to load"},
      {"bad-info", [](const auto& bundle) { writeFile(bundle / "Info.plist", "<plist><dict>"); }, 1,
       "/bad-info/Info.plist cannot be read: "},
      {"fifo-info",
       [](const auto& bundle) {
         std::filesystem::remove(bundle / "Info.plist");
         ASSERT_EQ(::mkfifo((bundle / "Info.plist").c_str(), 0600), 0);
       },
       1, "/fifo-info/Info.plist cannot be read: "},
      {"link-info",
       [](const auto& bundle) {
         std::filesystem::rename(bundle / "Info.plist", bundle / "Real.plist");
         std::filesystem::create_symlink("Real.plist", bundle / "Info.plist");
       },
       1, "/link-info/Info.plist cannot be read: "},
      {"folder-start",
       [](const auto& bundle) {
         std::filesystem::remove(bundle / "www" / "index.html");
         std::filesystem::create_directory(bundle / "www" / "index.html");
       },
       2, "ERROR: Start Page at 'www/index.html' was not found."},
  };
  for (const Case& c : cases) {
    const std::filesystem::path bundle = dir_ / c.name;
    std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
    c.breakIt(bundle);
    const std::filesystem::path logPath = dir_ / (c.name + ".txt");
    int status = runPortico({"--bundle", bundle.string(), "--home",
                             (dir_ / ("home-" + c.name)).string(), "--exit-after-load"},
                            logPath);
    std::string log = readFile(logPath);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << log;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << log;
  }
}

// URLs the hand-over cannot carry whole are refused before anything starts.
TEST_F(PorticoProgramTest, URLsTheHandOverCannotCarryAreRefused) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"myapp://x?q=" + std::string(100 * 1024, 'a'),
       "ERROR: --open-url: URL longer than 65535 bytes."},
      {"myapp://x?q=\xff\xfe", "ERROR: --open-url: the URL is not valid UTF-8."},
  };
  for (const Case& c : cases) {
    int status = runPortico({"--bundle", (sourceDir() / "bundle").string(), "--home",
                             (dir_ / "home").string(), "--open-url", c.url},
                            dir_ / "log.txt");
    std::string log = readFile(dir_ / "log.txt");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 2) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "home")) << "nothing is started";
  }
}

TEST_F(PorticoProgramTest, OpenURLHandsTheURLToTheRunningApplication) {
  std::vector<std::string> common = {"--bundle", (sourceDir() / "bundle").string(), "--home",
                                     (dir_ / "home").string()};
  pid_t running = startPortico(common, dir_ / "running.txt");
  ASSERT_GT(running, 0);
  // The running application listens once its socket exists.
  base::Result<std::filesystem::path> socket =
      platform::IncomingURLListener::defaultSocketPath("com.portico.app", dir_ / "home");
  ASSERT_TRUE(socket.ok());
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  bool listening = false;
  std::unique_ptr<platform::Timer> poll = loop->repeating(
      std::chrono::milliseconds(20), [&] { listening = std::filesystem::exists(*socket); });
  loop->runUntil([&] { return listening; }, std::chrono::seconds(60));

  std::vector<std::string> open = common;
  open.insert(open.end(), {"--open-url", "portico-app://opened?x=1"});
  int status = runPortico(open, dir_ / "open.txt");
  // A Parley payment reply reaches the application delegate; its return key is logged nowhere.
  std::vector<std::string> pay = common;
  pay.insert(pay.end(), {"--open-url", "pydemo0a1b2c3d://pay/?returnKey=secret-key&ret=0"});
  int payStatus = runPortico(pay, dir_ / "pay.txt");
  // A user name and password before the host and a token in the fragment are logged nowhere.
  std::vector<std::string> token = common;
  token.insert(token.end(),
               {"--open-url", "portico-app://user:pass-word@signed/in#access_token=tok-secret"});
  int tokenStatus = runPortico(token, dir_ / "token.txt");
  loop->runUntil(
      [&] { return readFile(dir_ / "running.txt").find("PayResp type") != std::string::npos; },
      std::chrono::seconds(30));
  kill(running, SIGTERM);
  waitFor(running);
  EXPECT_EQ(payStatus, 0);
  EXPECT_NE(readFile(dir_ / "running.txt").find("PayResp type,,,0"), std::string::npos)
      << readFile(dir_ / "running.txt");
  EXPECT_EQ(readFile(dir_ / "running.txt").find("secret-key"), std::string::npos);
  EXPECT_EQ(readFile(dir_ / "pay.txt").find("secret-key"), std::string::npos);
  EXPECT_EQ(tokenStatus, 0);
  EXPECT_NE(readFile(dir_ / "token.txt").find("Handed portico-app://signed/in to the running"),
            std::string::npos)
      << readFile(dir_ / "token.txt");
  for (const char* secret : {"pass-word", "tok-secret"}) {
    EXPECT_EQ(readFile(dir_ / "token.txt").find(secret), std::string::npos) << secret;
    EXPECT_EQ(readFile(dir_ / "running.txt").find(secret), std::string::npos) << secret;
  }

  // The launch registered the application with Parley: another process reads the entry.
  auto pasteboards = platform::PasteboardServer::create(dir_ / "shared" / "pasteboards");
  ASSERT_TRUE(pasteboards.ok());
  auto registered = (*pasteboards)->pasteboardWithName("parley_register", false);
  ASSERT_TRUE(registered);
  auto content = registered->dataForPasteboardType("content");
  ASSERT_TRUE(content);
  auto all = platform::PropertyList::read(*content);
  ASSERT_TRUE(all.ok());
  base::DictionaryRef entry = all->asDictionary()->get("pydemo0a1b2c3d").asDictionary();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get("appID"), base::Value("pydemo0a1b2c3d"));
  EXPECT_EQ(entry->get("appIdentifier"), base::Value("com.portico.app"));
  EXPECT_EQ(entry->get("appName"), base::Value("Portico"));
  EXPECT_TRUE(entry->get("firstLaunchTime").isString());
  ASSERT_TRUE(listening) << readFile(dir_ / "running.txt");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(
      readFile(dir_ / "open.txt").find("Handed portico-app://opened to the running application."),
      std::string::npos)
      << readFile(dir_ / "open.txt");
}

// A copy of the checkout's bundle whose analytics server is `serverURL` and whose start page
// reports an event through the page plug-in, follows an analytics link and then opens a second
// page (which ends the first page's visit).
std::filesystem::path usageBundle(const std::filesystem::path& folder,
                                  const std::string& serverURL) {
  std::filesystem::copy(sourceDir() / "bundle", folder, std::filesystem::copy_options::recursive);
  std::string info = readFile(folder / "Info.plist");
  const std::string builtIn = "http://127.0.0.1:9001/index.php?";
  size_t at = info.find(builtIn);
  if (at != std::string::npos) info.replace(at, builtIn.size(), serverURL);
  writeFile(folder / "Info.plist", info);
  writeFile(folder / "www/index.html",
            R"(<html><head><script src="portico.js"></script></head><body>
<script>
window.addEventListener('load', function () {
  setTimeout(function () {
    Portico.exec('com.portico.usage', 'onEvent', [], {value: 'E2E', key: '2'}, function () {
      location.href = 'usage:$onevent:$LINK';
      setTimeout(function () { location.href = 'second.html'; }, 300);
    });
  }, 100);
});
</script></body></html>)");
  writeFile(folder / "www/second.html", "<html><body>second</body></html>");
  return folder;
}

// The number of events in the "eventArray" archive of the user defaults in `preferences`.
size_t archivedEvents(const std::filesystem::path& preferences) {
  std::optional<base::Bytes> data = platform::UserDefaults(preferences).dataForKey("eventArray");
  if (!data) return 0;
  platform::UnarchiveOptions options;
  options.allowedClasses = analytics::usageCodingClassNames();
  auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(
      *data, analytics::usageCodingRegistry(), options);
  return root.ok() ? root->count() : 0;
}

std::string member(const UsageUpload& upload, std::string_view key) {
  base::Value value = upload.content ? upload.content->get(key) : base::Value();
  return value.isString() ? std::string(*value.asString()) : std::string();
}

TEST_F(PorticoProgramTest, TheAppReportsToTheAnalyticsServerAndKeepsWhatItCouldNotSend) {
  LoopbackUsageServer server;
  std::filesystem::path bundle = usageBundle(dir_ / "bundle", server.baseURL());
  std::vector<std::string> arguments = {"--bundle", bundle.string(), "--home",
                                        (dir_ / "home").string()};
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  // Runs the application until `done` holds (at most a minute), then ends it.
  auto runUntil = [&](const std::string& log, const std::function<bool()>& done) {
    pid_t pid = startPortico(arguments, dir_ / log);
    EXPECT_GT(pid, 0);
    bool finished = false;
    std::unique_ptr<platform::Timer> poll =
        loop->repeating(std::chrono::milliseconds(50), [&] { finished = finished || done(); });
    loop->runUntil([&] { return finished; }, std::chrono::seconds(60));
    kill(pid, SIGTERM);
    waitFor(pid);
    return finished;
  };
  auto eventsNamed = [&](const std::string& id) {
    size_t count = 0;
    for (const auto& upload : server.uploadsTo("/usage/event.php")) {
      if (member(upload, "event_identifier") == id) ++count;
    }
    return count;
  };

  // First launch with the server dropping every connection: the events are archived.
  server.setReply("", {200, "", true});
  std::filesystem::path preferences = dir_ / "home/Library/Preferences/com.portico.app.plist";
  ASSERT_TRUE(runUntil("down.txt", [&] {
    return eventsNamed("E2E") == 1 && eventsNamed("LINK") == 1 &&
           archivedEvents(preferences) == 2 && !server.uploadsTo("/usage/usinglog.php").empty();
  })) << readFile(dir_ / "down.txt");
  std::string deviceId = member(server.uploadsTo("/usage/clientdata.php").at(0), "deviceid");
  EXPECT_EQ(deviceId.size(), 40u);

  // Second launch with the server up: device data, the page's event and link, the visit of the
  // first page, and the batch with the first launch's events.
  server.setReply("", {});
  size_t firstLaunchBatches = server.uploadsTo("/usage/uploadlog.php").size();
  size_t firstLaunchVisits = server.uploadsTo("/usage/usinglog.php").size();
  auto batchWithEvents = [&]() -> std::optional<UsageUpload> {
    auto batches = server.uploadsTo("/usage/uploadlog.php");
    for (size_t i = firstLaunchBatches; i < batches.size(); ++i) {
      if (batches[i].content && batches[i].content->get("eventInfo").asArray()) return batches[i];
    }
    return std::nullopt;
  };
  ASSERT_TRUE(runUntil("up.txt", [&] {
    return eventsNamed("E2E") == 2 && eventsNamed("LINK") == 2 &&
           server.uploadsTo("/usage/usinglog.php").size() >= 2 && batchWithEvents();
  })) << readFile(dir_ / "up.txt");
  auto clients = server.uploadsTo("/usage/clientdata.php");
  EXPECT_EQ(member(clients.back(), "deviceid"), deviceId);
  base::ArrayRef archived = batchWithEvents()->content->get("eventInfo").asArray();
  ASSERT_EQ(archived->count(), 2u);
  std::vector<std::string> ids;
  for (const auto& value : *archived) {
    ids.emplace_back(*value.asDictionary()->get("event_identifier").asString());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"E2E", "LINK"}));
  auto events = server.uploadsTo("/usage/event.php");
  EXPECT_EQ(member(events.back(), "deviceid"), deviceId);
  // The visit of the first page was reported (the end of the run, a SIGTERM closing the window,
  // may report the second page's visit after it).
  std::string activities;
  auto visits = server.uploadsTo("/usage/usinglog.php");
  for (size_t i = firstLaunchVisits; i < visits.size(); ++i) {
    activities += member(visits[i], "activities") + "\n";
  }
  EXPECT_NE(activities.find("index.html"), std::string::npos) << activities;
  EXPECT_TRUE(server.problems().empty());
}

TEST_F(PorticoProgramTest, TheUIDriverAnswersAnotherProcess) {
  const std::filesystem::path socket = dir_ / "driver.sock";
  pid_t running = startPortico({"--bundle", (sourceDir() / "bundle").string(), "--home",
                                (dir_ / "home").string(), "--ui-driver", socket.string()},
                               dir_ / "running.txt");
  ASSERT_GT(running, 0);
  const std::string page = "file://" + (sourceDir() / "bundle/www/index.html").string();
  std::string screens = screensOnceShown(socket, page);
  struct stat st {};
  bool exists = ::stat(socket.c_str(), &st) == 0;
  std::string answers = askDriver(socket, {R"({"cmd":"tap","index":0})", R"({"cmd":"sounds"})"});
  kill(running, SIGTERM);
  waitFor(running);
  ASSERT_TRUE(exists) << readFile(dir_ / "running.txt");
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(screens, R"({"screens":[{"kind":"controller","class":"PorticoViewController",)"
                     R"("title":"","buttons":[],"url":")" +
                         page + "\"}]}\n")
      << readFile(dir_ / "running.txt");
  EXPECT_EQ(answers,
            "{\"ok\":false,\"error\":\"The top screen has no such button\"}\n"
            "{\"sounds\":[]}\n");
}

// The application registers its Koko id at launch: the policy and web-share limit requests carry
// the id as given, and the answers end up in the home's Documents/"ZZSdkConfig.plist", replacing
// a corrupt file found there.
TEST_F(PorticoProgramTest, TheAppRegistersItsKokoIdAndKeepsTheAnsweredConfiguration) {
  LoopbackHttpServer server;
  server.setHandler([](const RecordedRequest& r) {
    if (r.path() == "/kokoconnectopen/openapi/policy_conf") {
      return ScriptedResponse::ok("{\"ret\":0,\"Common_SSO_PlazaSchema\":\"mk9\"}");
    }
    return ScriptedResponse::ok("{\"ret\":0,\"subcode\":0}");
  });
  const std::filesystem::path bundle = dir_ / "bundle";
  std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
  std::string info = readFile(bundle / "Info.plist");
  for (const std::string builtIn :
       {"http://openmobile.koko.invalid", "http://share.koko.invalid"}) {
    size_t at = info.find("<string>" + builtIn + "</string>");
    ASSERT_NE(at, std::string::npos) << builtIn;
    info.replace(at + 8, builtIn.size(), server.url(""));
  }
  writeFile(bundle / "Info.plist", info);
  const std::filesystem::path config = dir_ / "home/Documents/ZZSdkConfig.plist";
  std::filesystem::create_directories(config.parent_path());
  writeFile(config, "not a property list");
  // A home an earlier run made.
  writeFile(dir_ / "home" / ".portico-home", "");

  pid_t pid = startPortico({"--bundle", bundle.string(), "--home", (dir_ / "home").string()},
                           dir_ / "koko.txt");
  ASSERT_GT(pid, 0);
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  auto answered = [&] {
    auto saved = platform::PropertyList::readFile(config);
    base::DictionaryRef d = saved.ok() ? saved->asDictionary() : nullptr;
    return d && d->get("CommonSSOPlazaSchema") == base::Value("mk9") &&
           d->get("SDKWebViewKokoShare").intValue() == 1;
  };
  bool done = false;
  std::unique_ptr<platform::Timer> poll =
      loop->repeating(std::chrono::milliseconds(50), [&] { done = done || answered(); });
  loop->runUntil([&] { return done; }, std::chrono::seconds(60));
  kill(pid, SIGTERM);
  waitFor(pid);
  ASSERT_TRUE(done) << readFile(dir_ / "koko.txt");
  std::map<std::string, std::string> targets;
  for (const auto& r : server.requests()) targets[r.path()] = r.target;
  const std::string policy = targets["/kokoconnectopen/openapi/policy_conf"];
  const std::string limit = targets["/cgi-bin/kconn_share/check_app_limit.cgi"];
  EXPECT_EQ(policy.rfind("/kokoconnectopen/openapi/policy_conf?client_id=222222&sdkv=2.8&", 0), 0u)
      << policy;
  EXPECT_NE(policy.find("&format=json"), std::string::npos) << policy;
  EXPECT_EQ(limit.rfind("/cgi-bin/kconn_share/check_app_limit.cgi?appid=222222&sdkv=2.8&", 0), 0u)
      << limit;
  EXPECT_NE(limit.find("&format=json"), std::string::npos) << limit;
}

// `--device-profile` names a power-supply folder and an accelerometer sample file; the demo
// bundle's page follows both and writes what it saw into Documents through the file plug-in.
TEST_F(PorticoProgramTest, ThePageSeesTheProfilesBatteryAndAccelerometer) {
  const std::filesystem::path profile = dir_ / "profile";
  writeFile(profile / "power/BAT0/type", "Battery\n");
  writeFile(profile / "power/BAT0/capacity", "41\n");
  writeFile(profile / "power/BAT0/status", "Discharging\n");
  writeFile(profile / "tilt.txt", "# x y z\n0.125 -0.5 1\n");
  writeFile(profile / "device.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            "<key>powerSupplyPath</key><string>power</string>"
            "<key>accelerometerSamples</key><string>tilt.txt</string></dict></plist>");
  const std::filesystem::path bundle = dir_ / "bundle";
  std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
  const std::filesystem::path documents = dir_ / "home/Documents";
  std::filesystem::create_directories(documents);
  writeFile(dir_ / "home" / ".portico-home", "");  // a home an earlier run made
  const std::string seenPath = std::filesystem::weakly_canonical(documents).string() + "/seen.txt";
  writeFile(bundle / "www/index.html",
            "<html><head><script src=\"portico.js\"></script></head><body><script>\n"
            "var seen = {};\n"
            "function save() {\n"
            "  if (!seen.accel || !seen.battery) return;\n"
            "  Portico.exec('com.portico.file', 'write', ['" +
                seenPath +
                "', seen.accel + '|' + seen.battery, 0], {});\n"
                "}\n"
                "navigator.accelerometer = { _onAccelUpdate: function (x, y, z) {\n"
                "  if (!seen.accel) { seen.accel = x + ',' + y + ',' + z; save(); } } };\n"
                "Portico.exec('com.portico.accelerometer', 'start', [], {frequency: 50});\n"
                "Portico.exec('com.portico.battery', 'start', [], {}, function (status) {\n"
                "  seen.battery = JSON.stringify(status); save(); });\n"
                "Portico.exec('com.portico.battery', 'stop', [], {});\n"
                "</script></body></html>");

  pid_t pid = startPortico({"--bundle", bundle.string(), "--home", (dir_ / "home").string(),
                            "--device-profile", (profile / "device.plist").string()},
                           dir_ / "profile.txt");
  ASSERT_GT(pid, 0);
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  const std::string expected = "0.125,-0.5,1|{\"isPlugged\":false,\"level\":41}";
  bool seen = false;
  std::unique_ptr<platform::Timer> poll = loop->repeating(
      std::chrono::milliseconds(50), [&] { seen = seen || readFile(seenPath) == expected; });
  loop->runUntil([&] { return seen; }, std::chrono::seconds(60));
  poll.reset();
  kill(pid, SIGTERM);
  waitFor(pid);
  EXPECT_EQ(readFile(seenPath), expected) << readFile(dir_ / "profile.txt");
}

// The home is the application's own: a folder holding other files is refused untouched, and
// closing the window empties only the tmp folder of a home the application made, without
// following links out of it.
TEST_F(PorticoProgramTest, OnlyItsOwnHomeIsUsedAndEmptied) {
  const std::filesystem::path user = dir_ / "user";
  writeFile(user / "tmp" / "keep.txt", "mine");
  int refused = runPortico(
      {"--bundle", (sourceDir() / "bundle").string(), "--home", user.string(), "--exit-after-load"},
      dir_ / "refused.txt");
  ASSERT_TRUE(WIFEXITED(refused));
  EXPECT_EQ(WEXITSTATUS(refused), 2);
  EXPECT_NE(readFile(dir_ / "refused.txt")
                .find("ERROR: the folder " + user.string() +
                      " is not a Portico home (it holds other files)"),
            std::string::npos)
      << readFile(dir_ / "refused.txt");
  EXPECT_EQ(readFile(user / "tmp" / "keep.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(user / ".portico-home"));

  const std::filesystem::path home = dir_ / "fresh";
  const std::filesystem::path socket = dir_ / "driver.sock";
  pid_t running = startPortico({"--bundle", (sourceDir() / "bundle").string(), "--home",
                                home.string(), "--ui-driver", socket.string()},
                               dir_ / "running.txt");
  ASSERT_GT(running, 0);
  const std::string page = "file://" + (sourceDir() / "bundle/www/index.html").string();
  std::string screens = screensOnceShown(socket, page);
  writeFile(home / "tmp" / "scratch" / "file.txt", "scratch");
  writeFile(dir_ / "outside" / "precious.txt", "precious");
  std::filesystem::create_directory_symlink(dir_ / "outside", home / "tmp" / "link");
  // SIGTERM closes the window as the user would.
  kill(running, SIGTERM);
  int status = waitFor(running);
  ASSERT_NE(screens.find(page), std::string::npos) << readFile(dir_ / "running.txt");
  ASSERT_TRUE(WIFEXITED(status)) << readFile(dir_ / "running.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::is_empty(home / "tmp")) << readFile(dir_ / "running.txt");
  EXPECT_EQ(readFile(dir_ / "outside" / "precious.txt"), "precious");
}

}  // namespace
}  // namespace portico::testing
