// The real application as a laptop's network treats it: a start page the whitelist refuses, a
// network that is gone and comes back, a stock proxy between the pages and their servers.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/Squid.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackProxy.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

constexpr const char* kPage = R"(<html><body><img src="/shown.png"></body></html>)";

class NetworkErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    // Only the proxy a test names is in force.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      env_.push_back(std::make_unique<ScopedChildEnv>(name, std::nullopt));
    }
  }

  void TearDown() override { stop(); }

  // Ends the application started last, so that the test can start it again.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_);
    }
    pid_ = -1;
    std::filesystem::remove(driver());
  }

  // Starts the application with a copy of the shipped bundle whose start page is `startPage` and
  // whose whitelist adds `host`.
  void start(const std::string& startPage, const std::string& host) {
    const std::filesystem::path bundle = dir_ / "bundle";
    std::filesystem::remove_all(bundle);
    std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
    std::string settings = readFile(bundle / "Portico.plist");
    const std::string shipped = "<string>index.html</string>";
    size_t at = settings.find(shipped);
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, shipped.size(), "<string>" + startPage + "</string>");
    const std::string hosts = "<key>ExternalHosts</key>\n\t<array>";
    at = settings.find(hosts);
    ASSERT_NE(at, std::string::npos);
    settings.insert(at + hosts.size(), "\n\t\t<string>" + host + "</string>");
    writeFile(bundle / "Portico.plist", settings);
    pid_ = startPortico({"--bundle", bundle.string(), "--home", (dir_ / "home").string(),
                         "--ui-driver", driver().string()},
                        log());
    ASSERT_GT(pid_, 0);
  }

  std::filesystem::path driver() const { return dir_ / "driver.sock"; }
  std::filesystem::path log() const { return dir_ / "portico.log"; }
  std::string screens() {
    return std::filesystem::exists(driver()) ? askDriver(driver(), {R"({"cmd":"screens"})"}) : "";
  }

  // Asks for the screens until `shown` holds for them, at most `limit`; returns the last answer.
  std::string screensUntil(const std::function<bool(const std::string&)>& shown,
                           std::chrono::milliseconds limit) {
    std::string last;
    pollUntil(
        *loop_,
        [&] {
          last = screens();
          return shown(last);
        },
        limit, std::chrono::milliseconds(100));
    return last;
  }

  static bool hasAlert(const std::string& screens) {
    return screens.find(R"("kind":"alert")") != std::string::npos;
  }

  // The time of the first log line holding `text`, from its date prefix; nullopt when none does.
  std::optional<double> loggedAt(const std::string& text) {
    std::istringstream in(readFile(log()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) == std::string::npos) continue;
      std::tm parts{};
      std::istringstream stamp(line.substr(0, 23));
      stamp >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
      if (stamp.fail()) return std::nullopt;
      const double milliseconds = std::stod(line.substr(20, 3)) / 1000;
      return static_cast<double>(timegm(&parts)) + milliseconds;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedChildEnv>> env_;
  std::shared_ptr<platform::RunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
  pid_t pid_ = -1;
};

// A start page the whitelist refuses fails at once, and says so: no load begins, so no time-out
// is waited for.
TEST_F(NetworkErrorsTest, AStartPageOutsideTheWhitelistFailsAtOnceSayingItIsNotAllowed) {
  ASSERT_NO_FATAL_FAILURE(start("http://outside.invalid/start", "inside.invalid"));
  const std::string shown = screensUntil(hasAlert, std::chrono::seconds(120));
  EXPECT_NE(shown.find("The page at outside.invalid could not be loaded: The application does not "
                       "allow this address."),
            std::string::npos)
      << shown << readFile(log());
  std::optional<double> refused =
      loggedAt("ERROR whitelist rejection: url='http://outside.invalid/start'");
  std::optional<double> failed = loggedAt(
      "Failed to load webpage with error: The application does not allow this address. (host: "
      "outside.invalid)");
  ASSERT_TRUE(refused && failed) << readFile(log());
  EXPECT_LT(*failed - *refused, 2.0);
}

// A start page the engine will not show ends in the same error, with Try Again, within the start
// page's time-out: an address on a port the engine blocks (for which it shows an empty page and
// reports nothing), and a redirect to a scheme it refuses to follow (which it reports after an
// empty document committed).
TEST_F(NetworkErrorsTest, AStartPageTheEngineRefusesEndsInTheErrorWithinTheTimeOut) {
  LoopbackHttpServer server;
  server.route("/away", ScriptedResponse::redirect(302, "data:text/html,away"));
  struct Case {
    std::string page;
    std::string failure;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "Not allowed to use restricted network port"},
      {server.url("/away"), "Not allowed to use restricted network port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_NO_FATAL_FAILURE(start(c.page, "127.0.0.1"));
    const std::string shown = screensUntil(hasAlert, std::chrono::seconds(120));
    EXPECT_NE(shown.find(R"("title":"Page Not Loaded")"), std::string::npos)
        << shown << readFile(log());
    EXPECT_NE(shown.find("could not be loaded: " + c.failure), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"("buttons":["Try Again"])"), std::string::npos) << shown;
    // From the launch's first line (every line holds ""): the start page is asked a moment later.
    std::optional<double> launched = loggedAt("");
    std::optional<double> failed = loggedAt("The start page did not load: " + c.failure);
    ASSERT_TRUE(launched && failed) << readFile(log());
    EXPECT_LT(*failed - *launched, 20.0) << readFile(log());
    stop();
  }
}

// With no route to its server the start page's error says the machine is offline, naming the
// host, and the page comes by itself once the route is back (no tap), within 10 s.
TEST_F(NetworkErrorsTest, AStartPageWithoutARouteLoadsByItselfOnceTheRouteIsBack) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  ASSERT_TRUE(ns.setLoopbackUp(true));
  // A link with no address and no route here: the way out that is not there yet, to the
  // machine of the start page.
  NetPeer peer("neterrors0", "", "10.99.0.1");
  if (!peer.ok()) GTEST_SKIP() << peer.error();
  LoopbackHttpServer::Options options;
  options.anyAddress = true;
  std::unique_ptr<LoopbackHttpServer> serving;
  peer.run([&] { serving = std::make_unique<LoopbackHttpServer>(options); });
  LoopbackHttpServer& server = *serving;
  server.route("/index.html", ScriptedResponse::ok(kPage, "text/html"));
  server.route("/shown.png", ScriptedResponse::ok("", "image/png"));
  const std::string page = "http://10.99.0.1:" + std::to_string(server.port()) + "/index.html";
  ASSERT_NO_FATAL_FAILURE(start(page, "10.99.0.1"));
  const std::string shown = screensUntil(hasAlert, std::chrono::seconds(120));
  EXPECT_NE(shown.find("The page at 10.99.0.1 could not be loaded: The Internet connection "
                       "appears to be offline."),
            std::string::npos)
      << shown << readFile(log());
  EXPECT_NE(readFile(log()).find("Failed to load webpage with error: The Internet connection "
                                 "appears to be offline. (host: 10.99.0.1)"),
            std::string::npos)
      << readFile(log());
  EXPECT_EQ(server.requestCount(), 0u);

  ASSERT_TRUE(ns.runCommand(
      "ip addr add 10.99.0.2/24 dev neterrors0 && ip route add default dev neterrors0"));
  const std::string back = screensUntil(
      [&](const std::string& screens) {
        return !hasAlert(screens) && server.requestCount() >= 2 &&
               server.requests().back().path() == "/shown.png";
      },
      std::chrono::seconds(10));
  EXPECT_FALSE(hasAlert(back)) << back << readFile(log());
  EXPECT_GE(server.requestCount(), 2u) << readFile(log());
  TearDown();
  pid_ = -1;
}

// Through a stock proxy, which opens tunnels to port 443 only, an http start page goes as
// forwarded requests naming the whole address, never a tunnel: through the host filter of a page
// kept inside its whitelist, and of a page of a view without one (an "ExternalHosts" of "*")
// alike, whose proxy comes from the same variables as the rest of the program's (the upper-case
// HTTP_PROXY alone counts).
TEST_F(NetworkErrorsTest, AnHttpStartPageLoadsThroughAStockProxy) {
  struct Case {
    const char* variable;
    const char* scheme;  // of the variable's value
    const char* whitelisted;
  } cases[] = {{"http_proxy", "http://", "partner.test"}, {"HTTP_PROXY", "", "*"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whitelisted);
    LoopbackHttpServer server;
    server.route("/index.html", ScriptedResponse::ok(kPage, "text/html"));
    server.route("/shown.png", ScriptedResponse::ok("", "image/png"));
    LoopbackProxy proxy;
    proxy.resolveToLoopback("partner.test");
    proxy.allowConnectOnlyTo(443);
    ScopedChildEnv http(c.variable,
                        std::string(c.scheme) + "127.0.0.1:" + std::to_string(proxy.port()));
    const std::string origin = "partner.test:" + std::to_string(server.port());
    ASSERT_NO_FATAL_FAILURE(start("http://" + origin + "/index.html", c.whitelisted));
    const std::string shown = screensUntil(
        [&](const std::string&) { return server.requestCount() >= 2; }, std::chrono::seconds(120));
    EXPECT_FALSE(hasAlert(shown)) << shown << readFile(log());
    EXPECT_EQ(proxy.count("refused CONNECT"), 0u);
    std::vector<std::string> forwarded;
    for (const LoopbackProxy::Received& received : proxy.received()) {
      if (received.kind == "forward") forwarded.push_back(received.target);
    }
    for (const char* path : {"/index.html", "/shown.png"}) {
      EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), "http://" + origin + path),
                forwarded.end())
          << path << readFile(log());
    }
    stop();
  }
}

// The desktop's manual proxy (GNOME's settings, in the user's dconf database) where the program
// keeps WebKit's processes off a session bus that ends with the X server (no bus of the desktop's,
// so they read a settings backend that holds none of the user's): an http start page still loads
// through it, for a view kept inside its whitelist and for one without a whitelist alike (the
// host filter of each view's session looks the proxy up in the program's own process).
TEST_F(NetworkErrorsTest, AnHttpStartPageLoadsThroughTheDesktopsProxyWhateverBackendWebKitReads) {
  if (runProgram({"gsettings", "--version"}) != 0 ||
      runProgram({"dbus-run-session", "--version"}) != 0) {
    GTEST_SKIP() << "no gsettings and D-Bus session here";
  }
  LoopbackProxy proxy;
  proxy.resolveToLoopback("partner.test");
  const std::filesystem::path config = dir_ / "config";
  const std::filesystem::path runtime = dir_ / "runtime";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ScopedChildEnv configFolder("XDG_CONFIG_HOME", config.string());
  ScopedChildEnv runtimeFolder("XDG_RUNTIME_DIR", runtime.string());
  ScopedChildEnv backend("GSETTINGS_BACKEND", std::nullopt);
  // The user's settings, written as a desktop writes them: through dconf's service, on a session
  // bus of their own.
  ASSERT_EQ(runProgram({"dbus-run-session", "--", "sh", "-c",
                        "gsettings set org.gnome.system.proxy mode manual && "
                        "gsettings set org.gnome.system.proxy.http host 127.0.0.1 && "
                        "gsettings set org.gnome.system.proxy.http port " +
                            std::to_string(proxy.port())}),
            0);
  ASSERT_TRUE(std::filesystem::exists(config / "dconf" / "user"));
  ScopedChildEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // The bus GLib starts for a program on X without one lives as long as that X server: the
  // program runs on an X server of the test's own, which ends with the test and takes the bus.
  PrivateXServer x(dir_ / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  ScopedChildEnv display("DISPLAY", x.name());
  ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedChildEnv backendX("GDK_BACKEND", "x11");
  for (const char* whitelisted : {"partner.test", "*"}) {
    SCOPED_TRACE(whitelisted);
    LoopbackHttpServer server;
    server.route("/index.html", ScriptedResponse::ok(kPage, "text/html"));
    server.route("/shown.png", ScriptedResponse::ok("", "image/png"));
    const std::string origin = "partner.test:" + std::to_string(server.port());
    const size_t before = proxy.count("forward");
    ASSERT_NO_FATAL_FAILURE(start("http://" + origin + "/index.html", whitelisted));
    const std::string shown = screensUntil(
        [&](const std::string&) { return server.requestCount() >= 2; }, std::chrono::seconds(120));
    EXPECT_FALSE(hasAlert(shown)) << shown << readFile(log());
    EXPECT_GE(server.requestCount(), 2u) << readFile(log());
    EXPECT_GE(proxy.count("forward") - before, 2u) << readFile(log());
    // WebKit's processes took the settings backend of their own: the case under test.
    int network = -1;
    for (const auto& [pid, name] : childProcesses(pid_)) {
      if (name.starts_with("WebKitNetworkP")) network = pid;
    }
    ASSERT_GT(network, 0) << readFile(log());
    EXPECT_NE(readFile("/proc/" + std::to_string(network) + "/environ")
                  .find(std::string("GSETTINGS_BACKEND=memory") + '\0'),
              std::string::npos);
    stop();
  }
}

// The same through a real squid, as shipped: its CONNECT to any port but 443 is refused, and the
// http start page of a whitelisted host loads through it all the same.
TEST_F(NetworkErrorsTest, AnHttpStartPageLoadsThroughSquid) {
  Squid squid(dir_ / "squid", {"partner.test"});
  if (!squid.ready(*loop_)) GTEST_SKIP() << "no squid here (Debian's package squid)";
  LoopbackHttpServer server;
  server.route("/index.html", ScriptedResponse::ok(kPage, "text/html"));
  server.route("/shown.png", ScriptedResponse::ok("", "image/png"));
  ScopedChildEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(squid.port()));
  const std::string origin = "partner.test:" + std::to_string(server.port());
  ASSERT_NO_FATAL_FAILURE(start("http://" + origin + "/index.html", "partner.test"));
  const std::string shown = screensUntil(
      [&](const std::string&) { return server.requestCount() >= 2; }, std::chrono::seconds(120));
  EXPECT_FALSE(hasAlert(shown)) << shown << readFile(log());
  ASSERT_GE(server.requestCount(), 2u) << readFile(log());
  // Squid forwarded them: each says so.
  EXPECT_TRUE(server.requests().front().header("Via")) << server.requests().front().head;
}

}  // namespace
}  // namespace portico::testing
