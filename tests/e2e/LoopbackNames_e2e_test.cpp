// The real application with names that lead to this machine: a page served by another machine of
// the local network asks them, or its own name moves here after it has loaded, while a service of
// this machine listens where the names lead, on every address as most services do. The pages'
// server is another machine (a network namespace of its own on a link to the application's).

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// The pages' server, another machine of the local network, and this machine's own addresses on
// the link to it.
constexpr const char* kServerAddress = "10.77.0.1";
constexpr const char* kOwnAddress = "10.77.0.2";
constexpr const char* kOwnIPv6Address = "2001:db8:77::2";
// This machine's too, though no interface holds it as usual: an IPv6 address the kernel takes
// connections on while its duplicate check runs (optimistic), and an address of a network routed
// to this machine.
constexpr const char* kOptimisticAddress = "2001:db8:77::5";
constexpr const char* kLocalRouteAddress = "10.55.0.7";
constexpr const char* kLink = "names0";

// Names that lead to this machine, each by another way, and the path a page asks of each.
const std::vector<std::pair<std::string, std::string>> kNamesHere = {
    {"127.0.0.1", "v4-loopback.test"},
    {"::1", "v6-loopback.test"},
    {"0.0.0.0", "unspecified.test"},
    {"::ffff:127.0.0.1", "mapped.test"},
    {kOwnAddress, "own.test"},
    {kOwnIPv6Address, "own6.test"},
    {kOptimisticAddress, "optimistic.test"},
    {kLocalRouteAddress, "local-route.test"},
    {kServerAddress, "round-robin.test"},
    {"127.0.0.1", "round-robin.test"},
};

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
    peer_ = std::make_unique<NetPeer>(kLink, kOwnAddress, kServerAddress);
    if (!peer_->ok()) GTEST_SKIP() << peer_->error();
    ASSERT_TRUE(ns_->runCommand(std::string("ip -6 addr add ") + kOwnIPv6Address + "/64 dev " +
                                kLink + " nodad"));
    // A duplicate check that outlasts the test keeps the optimistic address tentative throughout.
    const std::string conf = std::string("/proc/sys/net/ipv6/conf/") + kLink + "/";
    ASSERT_TRUE(ns_->writeSysctl(conf + "dad_transmits", "255"));
    ASSERT_TRUE(ns_->writeSysctl(
        std::string("/proc/sys/net/ipv6/neigh/") + kLink + "/retrans_time_ms", "10000"));
    ASSERT_TRUE(ns_->writeSysctl(conf + "optimistic_dad", "1"));
    ASSERT_TRUE(ns_->runCommand(std::string("ip -6 addr add ") + kOptimisticAddress + "/64 dev " +
                                kLink + " optimistic && ip route add local 10.55.0.0/24 dev lo"));
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    // No proxy: the host filter dials the servers itself.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      env_.push_back(std::make_unique<ScopedChildEnv>(name, std::nullopt));
    }
    LoopbackHttpServer::Options pages;
    pages.address = kServerAddress;
    peer_->run([&] { pages_ = std::make_unique<LoopbackHttpServer>(pages); });
    // Every answer closes its connection: each request of the page opens a new one, to wherever
    // its name leads then.
    pages_->setHandler([this](const RecordedRequest& request) {
      auto found = pageFiles_.find(request.path());
      ScriptedResponse response = found != pageFiles_.end()
                                      ? ScriptedResponse::ok(found->second, "text/html")
                                      : ScriptedResponse::ok("a server of the network");
      response.keepAlive = false;
      return response;
    });
    // The machine's own service, on the same port, on every address.
    LoopbackHttpServer::Options local;
    local.port = pages_->port();
    local.everyFamily = true;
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

  // Starts the application with a copy of the shipped bundle whose whitelist adds `allowed`, on
  // `startPage` (an address; the bundle's own start page when empty), with `files` written into
  // the bundle's www folder.
  void start(const std::string& startPage, const std::vector<std::string>& allowed,
             const std::map<std::string, std::string>& files = {}) {
    const std::filesystem::path bundle = dir_ / "bundle";
    std::filesystem::copy(sourceDir() / "bundle", bundle, std::filesystem::copy_options::recursive);
    for (const auto& [name, text] : files) writeFile(bundle / "www" / name, text);
    std::string settings = readFile(bundle / "Portico.plist");
    if (!startPage.empty()) {
      const std::string shipped = "<string>index.html</string>";
      size_t at = settings.find(shipped);
      ASSERT_NE(at, std::string::npos);
      settings.replace(at, shipped.size(), "<string>" + startPage + "</string>");
    }
    const std::string hosts = "<key>ExternalHosts</key>\n\t<array>";
    size_t at = settings.find(hosts);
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

  // A page that asks each of `addresses` in turn, whatever becomes of each, then the path /done
  // of its own server.
  std::string askingPage(const std::vector<std::string>& addresses) const {
    std::string list;
    for (const std::string& address : addresses) list += "'" + address + "', ";
    return "<html><body><script>\n"
           "(async () => {\n"
           "  for (const address of [" +
           list +
           "]) {\n"
           "    await fetch(address, {mode: 'no-cors', cache: 'no-store'}).catch(() => null);\n"
           "  }\n"
           "  new Image().src = '/done';\n"
           "})();\n"
           "</script></body></html>";
  }

  // What a page asks in every view that shows any host: each name that leads here, a server of
  // the network, and this machine's loopback by its own address.
  std::vector<std::string> everyWay() const {
    std::vector<std::string> addresses;
    for (const auto& [address, name] : kNamesHere) addresses.push_back(origin(name) + "/" + name);
    addresses.push_back(origin("lan.test") + "/lan");
    addresses.push_back(origin("127.0.0.1") + "/named-itself");
    return addresses;
  }

  // Names the names of kNamesHere, `page` and "lan.test" (both the pages' server).
  void setNamesHereAnd(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> hosts = kNamesHere;
    hosts.emplace_back(kServerAddress, page);
    hosts.emplace_back(kServerAddress, "lan.test");
    names_->setHosts(hosts);
  }

  std::filesystem::path log() const { return dir_ / "portico.log"; }

  // The paths asked of `server`, in order.
  static std::vector<std::string> pathsOf(const LoopbackHttpServer& server) {
    std::vector<std::string> paths;
    for (const RecordedRequest& request : server.requests()) paths.push_back(request.path());
    return paths;
  }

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

  // After a page asked everyWay(): only the request that named the loopback itself reached this
  // machine's service, the servers of the network were reached, and each refusal was logged.
  void expectOnlyTheLoopbackNamedItselfReachedHere() {
    EXPECT_EQ(pathsOf(*local_), std::vector<std::string>{"/named-itself"}) << readFile(log());
    EXPECT_GE(requestsTo("/lan"), 1u);
    EXPECT_GE(requestsTo("/round-robin.test"), 1u);
    const std::string logged = readFile(log());
    std::vector<std::string> unlogged;
    for (const auto& [address, name] : kNamesHere) {
      if (name != "round-robin.test" &&
          logged.find("WebView: the host filter refused the connection to " + name + ":" +
                      std::to_string(pages_->port()) + ", which leads to this machine (") ==
              std::string::npos) {
        unlogged.push_back(name);
      }
    }
    EXPECT_EQ(unlogged, std::vector<std::string>{}) << logged;
  }

  TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<NetPeer> peer_;
  std::vector<std::unique_ptr<ScopedChildEnv>> env_;
  std::shared_ptr<platform::RunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
  std::unique_ptr<LoopbackHttpServer> pages_;
  std::unique_ptr<LoopbackHttpServer> local_;
  std::unique_ptr<PrivateNames> names_;
  // The pages' server's pages by path; set before the application starts.
  std::map<std::string, std::string> pageFiles_;
  pid_t pid_ = -1;
};

// A page's request to an allowed name that resolves to 127.0.0.1 never reaches the service
// listening there: the host filter refuses it, and says why.
TEST_F(LoopbackNamesTest, AnAllowedNameThatLeadsHereReachesNoServiceOfThisMachine) {
  names_->setHosts({{kServerAddress, "page.test"}, {"127.0.0.1", "here.test"}});
  pageFiles_["/index.html"] = askingPage({origin("here.test") + "/secret"});
  ASSERT_NO_FATAL_FAILURE(start(origin("page.test") + "/index.html", {"page.test", "here.test"}));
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
  pageFiles_["/index.html"] =
      "<html><body><script>\n"
      "let round = 0;\n"
      "async function ask() {\n"
      "  let got;\n"
      "  try {\n"
      "    got = await (await fetch('/secret?round=' + round, {cache: 'no-store'})).text();\n"
      "  } catch (e) { got = 'failed'; }\n"
      "  new Image().src = '" +
      origin("report.test") +
      "/report?round=' + round++ + '&got=' + encodeURIComponent(got);\n"
      "  setTimeout(ask, 200);\n"
      "}\n"
      "ask();\n"
      "</script></body></html>";
  ASSERT_NO_FATAL_FAILURE(start(origin("page.test") + "/index.html", {"page.test", "report.test"}));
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

// With "*" as the whitelist, which lets a page reach any host, no name leads a page to this
// machine: not the loopback of either family, the unspecified address, an IPv4-mapped loopback,
// the machine's own interface addresses (an optimistic one included), an address of a network
// routed here, nor the loopback half of a round robin. The page reaches
// the loopback only by naming it itself, and another machine of the network as ever.
TEST_F(LoopbackNamesTest, WithEveryHostAllowedNoNameLeadsAPageHere) {
  setNamesHereAnd("page.test");
  pageFiles_["/index.html"] = askingPage(everyWay());
  ASSERT_NO_FATAL_FAILURE(start(origin("page.test") + "/index.html", {"*"}));
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/done") > 0; }, std::chrono::seconds(120)))
      << readFile(log());
  expectOnlyTheLoopbackNamedItselfReachedHere();
}

// The in-app browser, which shows any site, takes no page to this machine by a name either: a
// site that points a name of its own here (a DNS rebinding) reaches nothing of the machine's.
TEST_F(LoopbackNamesTest, InTheInAppBrowserNoNameLeadsAPageHere) {
  setNamesHereAnd("site.test");
  pageFiles_["/browsed.html"] = askingPage(everyWay());
  // The application's own start page opens the site in the browser.
  const std::string opener =
      "<html><head><script src=\"portico.js\"></script></head><body><script>\n"
      "window.addEventListener('load', () => {\n"
      "  Portico.exec('com.portico.commonfunctions', 'openBrowser', [], {url: '" +
      origin("site.test") +
      "/browsed.html'});\n"
      "});\n"
      "</script></body></html>";
  ASSERT_NO_FATAL_FAILURE(start("", {}, {{"index.html", opener}}));
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/done") > 0; }, std::chrono::seconds(120)))
      << readFile(log());
  expectOnlyTheLoopbackNamedItselfReachedHere();
}

}  // namespace
}  // namespace portico::testing
