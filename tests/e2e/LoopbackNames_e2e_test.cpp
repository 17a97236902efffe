// The real application with names it allows that lead to this machine: a page served from another
// address asks one, or its own name moves here after it has loaded, and a service of the machine
// listens where the name leads.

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
#include "tests/e2e/PrivateNames.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

// The address of the network namespace the pages' server listens on: one of the machine's own that
// is no loopback address, as a server of the local network would have.
constexpr const char* kServerAddress = "10.77.0.1";

class LoopbackNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    std::string why;
    if (!PrivateNames::available(why)) GTEST_SKIP() << why;
    ns_ = std::make_unique<NetNamespace>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->error();
    ASSERT_TRUE(ns_->setLoopbackUp(true));
    if (!ns_->runCommand(std::string("ip addr add ") + kServerAddress + "/32 dev lo")) {
      GTEST_SKIP() << "the ip tool cannot add an address here";
    }
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    // No proxy: the host filter dials the servers itself.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      env_.push_back(std::make_unique<ScopedChildEnv>(name, std::nullopt));
    }
    LoopbackHttpServer::Options pages;
    pages.address = kServerAddress;
    pages_ = std::make_unique<LoopbackHttpServer>(pages);
    // Every answer closes its connection: each request of the page opens a new one, to wherever
    // its name leads then.
    pages_->setHandler([this](const RecordedRequest& request) {
      ScriptedResponse response = request.path() == "/index.html"
                                      ? ScriptedResponse::ok(page_, "text/html")
                                      : ScriptedResponse::ok("a server of the network");
      response.keepAlive = false;
      return response;
    });
    // The machine's own service, on the same port.
    LoopbackHttpServer::Options local;
    local.port = pages_->port();
    local_ = std::make_unique<LoopbackHttpServer>(local);
    local_->setHandler(
        [](const RecordedRequest&) { return ScriptedResponse::ok("a service of this machine"); });
    names_ = std::make_unique<PrivateNames>(dir_.path());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_);
    }
  }

  std::string origin(const std::string& name) const {
    return "http://" + name + ":" + std::to_string(pages_->port());
  }

  // Starts the application on `name`'s /index.html, serving `page` there, with a whitelist that
  // adds `allowed`.
  void start(const std::string& name, std::string page, const std::vector<std::string>& allowed) {
    page_ = std::move(page);
    const std::filesystem::path bundle = dir_ / "bundle";
    std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
    std::string settings = readFile(bundle / "Portico.plist");
    const std::string shipped = "<string>index.html</string>";
    size_t at = settings.find(shipped);
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, shipped.size(), "<string>" + origin(name) + "/index.html</string>");
    const std::string hosts = "<key>ExternalHosts</key>\n\t<array>";
    at = settings.find(hosts);
    ASSERT_NE(at, std::string::npos);
    for (const std::string& host : allowed) {
      settings.insert(at + hosts.size(), "\n\t\t<string>" + host + "</string>");
    }
    writeFile(bundle / "Portico.plist", settings);
    pid_ = startProgram(names_->wrap({program().string(), "--bundle", bundle.string(), "--home",
                                      (dir_ / "home").string()}),
                        log());
    ASSERT_GT(pid_, 0);
  }

  std::filesystem::path log() const { return dir_ / "portico.log"; }

  // The requests of the pages' server whose path is `path`.
  size_t requestsTo(const std::string& path) const {
    size_t count = 0;
    for (const RecordedRequest& request : pages_->requests()) {
      if (request.path() == path) ++count;
    }
    return count;
  }

  bool waitUntil(const std::function<bool()>& predicate, std::chrono::seconds limit) {
    return pollUntil(*loop_, predicate, limit);
  }

  TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::vector<std::unique_ptr<ScopedChildEnv>> env_;
  std::shared_ptr<platform::RunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
  std::unique_ptr<LoopbackHttpServer> pages_;
  std::unique_ptr<LoopbackHttpServer> local_;
  std::unique_ptr<PrivateNames> names_;
  std::string page_;
  pid_t pid_ = -1;
};

// A page's request to an allowed name that resolves to 127.0.0.1 never reaches the service
// listening there: the host filter refuses it, and says why.
TEST_F(LoopbackNamesTest, AnAllowedNameThatLeadsHereReachesNoServiceOfThisMachine) {
  names_->setHosts({{kServerAddress, "page.test"}, {"127.0.0.1", "here.test"}});
  ASSERT_NO_FATAL_FAILURE(start("page.test",
                                "<html><body><script>\n"
                                "fetch('" +
                                    origin("here.test") +
                                    "/secret', {mode: 'no-cors', cache: 'no-store'})\n"
                                    "  .then(() => 'answered', () => 'failed')\n"
                                    "  .then(r => { new Image().src = '/done?' + r; });\n"
                                    "</script></body></html>",
                                {"page.test", "here.test"}));
  EXPECT_TRUE(waitUntil([&] { return requestsTo("/done") > 0; }, std::chrono::seconds(120)))
      << readFile(log());
  EXPECT_EQ(local_->requestCount(), 0u) << readFile(log());
  EXPECT_EQ(local_->acceptedConnections(), 0);
  EXPECT_NE(readFile(log()).find("WebView: the host filter refused the connection to here.test:" +
                                 std::to_string(pages_->port()) +
                                 ", which leads to this machine (127.0.0.1)"),
            std::string::npos)
      << readFile(log());
}

// A page whose own name moves to 127.0.0.1 after it has loaded (a DNS rebinding) never reaches the
// service listening there, with which it would share its origin: each of its later requests is
// refused as it opens its connection.
TEST_F(LoopbackNamesTest, APageWhoseNameMovesHereAfterItLoadedReachesNoServiceOfThisMachine) {
  names_->setHosts({{kServerAddress, "page.test"}, {kServerAddress, "report.test"}});
  ASSERT_NO_FATAL_FAILURE(start("page.test",
                                "<html><body><script>\n"
                                "let round = 0;\n"
                                "async function ask() {\n"
                                "  let got;\n"
                                "  try {\n"
                                "    got = await (await fetch('/secret?round=' + round,\n"
                                "                             {cache: 'no-store'})).text();\n"
                                "  } catch (e) { got = 'failed'; }\n"
                                "  new Image().src = '" +
                                    origin("report.test") +
                                    "/report?round=' + round++ + '&got=' + "
                                    "encodeURIComponent(got);\n"
                                    "  setTimeout(ask, 200);\n"
                                    "}\n"
                                    "ask();\n"
                                    "</script></body></html>",
                                {"page.test", "report.test"}));
  // The page asks its own server while its name leads there.
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/report") >= 2; }, std::chrono::seconds(120)))
      << readFile(log());
  EXPECT_GE(requestsTo("/secret"), 2u);
  names_->setHosts({{"127.0.0.1", "page.test"}, {kServerAddress, "report.test"}});
  const size_t reported = requestsTo("/report");
  // Rounds begun after the move are told.
  EXPECT_TRUE(
      waitUntil([&] { return requestsTo("/report") >= reported + 5; }, std::chrono::seconds(60)))
      << readFile(log());
  EXPECT_EQ(local_->requestCount(), 0u) << readFile(log());
  EXPECT_EQ(local_->acceptedConnections(), 0);
  EXPECT_NE(readFile(log()).find("WebView: the host filter refused the connection to page.test:" +
                                 std::to_string(pages_->port()) +
                                 ", which leads to this machine (127.0.0.1)"),
            std::string::npos)
      << readFile(log());
}

}  // namespace
}  // namespace portico::testing
