// A page's GET of a loopback address through the HTTP-utility plug-in (com.portico.httptransfer
// "get": the bridge, a request on the plug-in's queue with the cookies of the process's jar, the
// answer back to the page) next to the page's own fetch() of the same address, on the real
// WebKitGTK, with an empty cookie jar and with 500 cookies in it (20 of them for the page's host,
// sent with every request of both kinds; the others for 48 other sites). The jar is the one the
// application shares between the pages and native loads: a native load reads the pages' cookies
// again only when a page response or a change came since they were last read. Each case runs
// chains of kChain requests, each request started by the answer to the one before, and reports
// items_per_second (requests). Everything runs on one CPU (see main()). A third case runs the
// plug-in's chains while 12 earlier plug-in requests wait on a server that never answers (long
// polls, downloads that stalled): each quick request is answered as fast as with nothing held.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "bench/BenchCommandLine.h"
#include "bench/OneCpu.h"
#include "bench/app/PageServer.h"
#include "bench/app/PorticoHarness.h"
#include "platform/Platform.h"
#include "platform/net/CookieStorage.h"
#include "platform/programs/ProgramEnvironment.h"

namespace portico {
namespace {

constexpr int kChain = 50;     // requests per benchmark iteration
constexpr int kPageHost = 20;  // cookies of a full jar sent to the page's host
constexpr int kPerSite = 10;   // cookies of a full jar on each other site

// The page's own functions, beside the bridge benchmark's: chains of requests to one address,
// through the plug-in or with fetch(); each chain ends with the bench plug-in's "finished".
constexpr const char* kGetScript = R"(
  var target = location.origin + '/r/api/2.txt';
  var failures = 0;
  function chainDone() { Portico.exec('com.bench', 'finished', [], {}); }
  function chainFailed() { ++failures; chainDone(); }
  function pluginGet() {
    Portico.exec('com.portico.httptransfer', 'get', [], { url: target },
      function (body) {
        if (body !== 'ok') ++failures;
        if (--remaining > 0) pluginGet(); else chainDone();
      }, chainFailed);
  }
  function pluginGets(n) { remaining = n; pluginGet(); }
  function pageFetch() {
    fetch(target, { cache: 'no-store' }).then(function (r) { return r.text(); }).then(
      function (body) {
        if (body !== 'ok') ++failures;
        if (--remaining > 0) pageFetch(); else chainDone();
      }, chainFailed);
  }
  function pageFetches(n) { remaining = n; pageFetch(); }
  function holdRequests(url, n) {
    for (var i = 0; i < n; ++i)
      Portico.exec('com.portico.httptransfer', 'get', [], { url: url },
        function () {}, function () {});
  }
)";

// A loopback port that takes connections and never answers: the kernel completes each
// connection into the listening socket's backlog, where the request stays unread until the
// socket closes (which ends the connections).
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

constexpr int kHeld = 12;  // requests held while the quick ones run
SilentServer* silent = nullptr;
bool holding = false;  // the held requests have been sent

bench::PorticoHarness* harness = nullptr;
int jarHolds = -1;  // the cookies the jar was last filled with

// Fills the jar with `count` cookies (none, or a full jar) and waits until the pages' store holds
// them: the page's host's cookies are stored last and the page sees them.
bool fillJar(int count) {
  if (count == jarHolds) return true;
  std::shared_ptr<platform::net::CookieStorage> jar = platform::current().cookieStorage;
  jar->deleteAllCookies();
  const double expires = static_cast<double>(std::time(nullptr)) + 86400;
  auto store = [&](const std::string& name, const std::string& domain) {
    platform::net::HTTPCookie cookie;
    cookie.name = name;
    cookie.value = "value-of-" + name;
    cookie.domain = domain;
    cookie.expiresDate = base::Date{expires};
    jar->setCookie(cookie);
  };
  const int others = count - kPageHost;
  for (int i = 0; i < others; ++i) {
    store("other" + std::to_string(i), ".site" + std::to_string(i / kPerSite) + ".test");
  }
  for (int i = 0; count > 0 && i < kPageHost; ++i) store("host" + std::to_string(i), "127.0.0.1");
  const std::string script = "String(document.cookie ? document.cookie.split('; ').length : 0)";
  if (!harness->waitForPage(script, std::to_string(count > 0 ? kPageHost : 0))) return false;
  jarHolds = count;
  return true;
}

// Runs chains of kChain requests started by the page function `function`, one per iteration,
// with `state.range(0)` cookies in the jar.
void runChains(benchmark::State& state, const char* function) {
  if (!fillJar(static_cast<int>(state.range(0)))) {
    state.SkipWithError("the pages' cookie store did not take the jar's cookies");
    return;
  }
  const std::string start = std::string(function) + "(" + std::to_string(kChain) + ")";
  platform::WebView& webView = *harness->delegate->webView();
  webView.evaluateJavaScript("failures = 0;");  // each case counts its own
  for (auto _ : state) {
    if (!harness->runChain(start)) {
      state.SkipWithError("a chain of requests did not finish");
      break;
    }
  }
  if (webView.stringByEvaluatingJavaScriptFromString("String(failures)") != "0") {
    state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

void BM_PluginGet(benchmark::State& state) { runChains(state, "pluginGets"); }
void BM_PageFetch(benchmark::State& state) { runChains(state, "pageFetches"); }

// The plug-in's chains beside kHeld requests that never end (sent once, they stay held for the
// rest of the run).
void BM_PluginGetBesideHeld(benchmark::State& state) {
  if (!holding) {
    if (silent == nullptr || silent->port() == 0) {
      state.SkipWithError("the silent server did not start");
      return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(silent->port()) + "/held";
    harness->delegate->webView()->evaluateJavaScript("holdRequests('" + url + "', " +
                                                     std::to_string(kHeld) + ");");
    holding = true;
  }
  runChains(state, "pluginGets");
}

BENCHMARK(BM_PluginGet)
    ->Name("plugin_get/plugin")
    ->ArgName("cookies")
    ->Arg(0)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginGetBesideHeld)
    ->Name("plugin_get/plugin_beside_held")
    ->ArgName("cookies")
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFetch)
    ->Name("plugin_get/page_fetch")
    ->ArgName("cookies")
    ->Arg(0)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace portico

int main(int argc, char** argv) {
  portico::bench::BenchCommandLine commandLine(argc, argv, portico::bench::chainDefaults());
  if (!commandLine.start() || !portico::bench::hasDisplay(commandLine.program())) return 1;
  // As the application's start does, before any thread: see nameTheXSessionBus().
  portico::platform::nameTheXSessionBus();
  // The program, its web processes and its server run on one CPU, as the bridge benchmark's do:
  // each request is then its processes' own work, not the wake-up of an idle CPU.
  portico::bench::runOnOneCpu();
  // The page and the address both requests ask for come from one loopback server (PageServer:
  // kept connections, TCP_NODELAY, one write per answer).
  std::string page = portico::bench::PorticoHarness::page();
  page.replace(page.find("src=\"portico.js\""), 16, "src=\"1.js\"");
  page.replace(page.find("</script></body>"), 0, portico::kGetScript);
  portico::bench::PageServer server(
      {{"text/html", page}, {"text/javascript", portico::bench::PorticoHarness::porticoScript()}, {"text/plain", "ok"}}, nullptr);
  if (!server.listening()) {
    std::fprintf(stderr, "plugin_get_bench: the loopback server did not start.\n");
    return 1;
  }
  portico::bench::PorticoHarness harness;
  portico::harness = &harness;
  portico::SilentServer silent;
  portico::silent = &silent;
  portico::bench::PorticoHarness::Setup setup;
  setup.plugins = "<key>com.portico.httptransfer</key><string>HttpTransferManager</string>";
  setup.settings = "<key>OpenAllWhitelistURLsInWebView</key><true/>";
  setup.externalHosts = {"127.0.0.1"};
  setup.pageURL = server.origin() + "/r/page/0.html";
  if (!harness.start(setup)) {
    std::fprintf(stderr, "plugin_get_bench: the application did not start.\n");
    harness.stop();
    return 1;
  }
  int status = commandLine.run() > 0 ? 1 : 0;
  benchmark::Shutdown();
  harness.stop();
  return status;
}
