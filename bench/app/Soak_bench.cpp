// Memory under long bridge traffic: 1,000,000 round trips (--calls=N for another count, a
// multiple of 100,000 for whole reports) in chains of 100, on each of
//   soak/portico      getConstantProperty through the command bridge of the real application,
//   soak/bare_reply   a bare WebKitGTK page answering with the same reply transport (BareBridge),
//   soak/raw_eval     synchronous script evaluations in a bare page,
//   soak/bare_transport  the bare page's posts and replies with the answers left unread: WebKit's
//                     reply transport alone,
// each page with a web process of its own. After every 100,000 calls it prints the resident size
// of every process (this one, the UI process, and each WebKit process it started); each case
// reports how much its web process and the UI process grew over the whole run
// (web_growth_mb, ui_growth_mb) and after its first 100,000 calls (web_late_growth_mb,
// ui_late_growth_mb).
//
// Two more cases run a page's typical work in a loop for 20 minutes (--loop-seconds=N for
// another time), the page reloading every 20 s (--reload-seconds=N), on the application's page:
//   soak/loop_plugins  each round stores a value in localStorage, writes a file (com.portico.file),
//                     inserts a row into SQLite (com.portico.storage), GETs a loopback address
//                     through the HTTP utility (com.portico.httptransfer) and turns the
//                     accelerometer on and off: five plug-in calls;
//   soak/loop_fetch    the same rounds with the page's own fetch() of the loopback address in place
//                     of each plug-in call: the yardstick of a page that makes no plug-in calls.
// They print every process's resident size each minute and report the web process's resident
// size at minute 2 (web_mb_at_2min; a tenth of a shorter run), its growth from then to the end
// (web_growth_after_2min_mb) and that growth per 100,000 calls (web_mb_per_100k_calls), the
// calls and reloads made and the UI process's growth. A page that keeps nothing per call stays
// level with the reloads.
//
// soak/one_turn: the application's page makes 100,000 calls in one turn (--one-turn-calls=N for
// another count; the bench plug-in's echo), the answers run and the page is loaded again, three
// times; it prints the web process's
// resident size after each turn's answers and after each reload, and reports the first and the
// last (web_mb_before, web_mb_after_calls, web_mb_after_reload, web_growth_mb): what a reload does
// not give back stays with the process.
//
// The application's page comes from a loopback server. Needs a display; not part of the test
// suite.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchCommandLine.h"
#include "bench/app/BareBridge.h"
#include "bench/app/PageServer.h"
#include "bench/app/PorticoHarness.h"
#include "bench/app/Processes.h"
#include "platform/programs/ProgramEnvironment.h"

namespace portico {
namespace {

using bench::commandOf;
using bench::kLimit;
using bench::parentOf;
using bench::residentMiB;
constexpr long kChain = 100;
constexpr long kReportEvery = 100000;
long totalCalls = 1000000;
std::chrono::seconds loopTime{1200};
std::chrono::seconds reloadEvery{20};

// The loops' page functions, beside the bridge benchmark's (PorticoHarness::kPageScript):
// pluginLoop(n) and fetchLoop(n) run n rounds, each started by the end of the one before, and
// then call the bench plug-in's "finished". loopFailures counts what did not answer as it should.
constexpr const char* kLoopScript = R"js(
  var loopFailures = 0, loopRounds = 0, loopRemaining = 0;
  var loopTarget = location.origin + '/r/loop/2.txt';
  var soakFile = null, soakTable = false;
  function loopDone() { Portico.exec('com.bench', 'finished', [], {}); }
  function loopFailed() { ++loopFailures; loopDone(); }
  function keepLocally() {
    localStorage.setItem('soak', 'round ' + loopRounds);
    if (localStorage.getItem('soak') !== 'round ' + loopRounds) ++loopFailures;
  }
  function call(service, action, args, options, next) {
    Portico.exec(service, action, args, options, next, loopFailed);
  }
  // Once per document: the file's path and the table.
  function prepare(then) {
    if (soakTable) { then(); return; }
    call('com.portico.file', 'requestFileSystem', [1, 0], {}, function (fs) {
      soakFile = fs.root.fullPath + '/soak.txt';
      call('com.portico.storage', 'executeSql', [], { fileName: 'soak',
          sql: 'CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)' }, function () {
        soakTable = true;
        then();
      });
    });
  }
  function roundEnded() {
    ++loopRounds;
    return --loopRemaining > 0;
  }
  function pluginRound() {
    keepLocally();
    call('com.portico.file', 'write', [soakFile, 'round ' + loopRounds, 0], {}, function () {
      call('com.portico.storage', 'executeSql', [], { fileName: 'soak',
          sql: 'INSERT OR REPLACE INTO t VALUES (' + (loopRounds % 100) + ", 'round " +
              loopRounds + "')" }, function () {
        call('com.portico.httptransfer', 'get', [], { url: loopTarget }, function (body) {
          if (body !== 'ok') ++loopFailures;
          Portico.exec('com.portico.accelerometer', 'start', [], { frequency: 100 });
          Portico.exec('com.portico.accelerometer', 'stop', [], {});
          if (roundEnded()) pluginRound(); else loopDone();
        });
      });
    });
  }
  function pluginLoop(n) { loopRemaining = n; prepare(pluginRound); }
  function fetchOne(next) {
    fetch(loopTarget, { cache: 'no-store' }).then(function (r) { return r.text(); }).then(
      function (body) {
        if (body !== 'ok') ++loopFailures;
        next();
      }, loopFailed);
  }
  function fetchRound() {
    keepLocally();
    fetchOne(function () { fetchOne(function () { fetchOne(function () { fetchOne(function () {
      fetchOne(function () { if (roundEnded()) fetchRound(); else loopDone(); });
    }); }); }); });
  }
  function fetchLoop(n) { loopRemaining = n; fetchRound(); }
)js";
constexpr long kLoopRounds = 20;    // rounds per chain
constexpr long kCallsPerRound = 5;  // plug-in calls, or fetches, of one round

// This process's WebKit processes (children, or further down behind a sandbox launcher).
std::set<int> webKitProcesses() {
  std::vector<int> all;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid > 0) all.push_back(pid);
    }
    closedir(proc);
  }
  std::map<int, int> parents;
  for (int pid : all) parents[pid] = parentOf(pid);
  std::set<int> found;
  const int self = getpid();
  for (int pid : all) {
    if (commandOf(pid).rfind("WebKit", 0) != 0) continue;
    for (int up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == self) {
        found.insert(pid);
        break;
      }
    }
  }
  return found;
}

// One case's page: its web processes, and how to run one chain of kChain calls.
struct Soak {
  std::string name;
  std::set<int> webProcesses;
  std::function<bool()> chain;
};

std::vector<Soak> soaks;

double sumResident(const std::set<int>& pids) {
  double total = 0;
  for (int pid : pids) total += std::max(residentMiB(pid), 0.0);
  return total;
}

// Prints every process's resident size after `calls` calls of the case `name` (and `when`, the
// time into a loop case, if given).
void printResidents(const std::string& name, long calls, const std::string& when = {}) {
  std::printf("%-16s %8ld calls%s: UI %.0f MB", name.c_str(), calls, when.c_str(),
              residentMiB(getpid()));
  for (const Soak& soak : soaks) {
    for (int pid : soak.webProcesses) {
      std::printf(", %s web %d %.0f MB", soak.name.c_str(), pid, residentMiB(pid));
    }
  }
  std::set<int> named;
  for (const Soak& soak : soaks) named.insert(soak.webProcesses.begin(), soak.webProcesses.end());
  for (int pid : webKitProcesses()) {
    if (!named.count(pid)) {
      std::printf(", %s %d %.0f MB", commandOf(pid).c_str(), pid, residentMiB(pid));
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

void BM_Soak(benchmark::State& state, size_t index) {
  Soak& soak = soaks[index];
  for (auto _ : state) {
    double webStart = sumResident(soak.webProcesses), uiStart = residentMiB(getpid());
    double webFirst = webStart, uiFirst = uiStart;
    printResidents(soak.name, 0);
    for (long calls = kChain; calls <= totalCalls; calls += kChain) {
      if (!soak.chain()) {
        state.SkipWithError("a chain of calls did not finish");
        return;
      }
      if (calls % kReportEvery == 0 || calls == totalCalls) {
        printResidents(soak.name, calls);
        if (calls == kReportEvery) {
          webFirst = sumResident(soak.webProcesses);
          uiFirst = residentMiB(getpid());
        }
      }
    }
    double webEnd = sumResident(soak.webProcesses), uiEnd = residentMiB(getpid());
    state.counters["web_growth_mb"] = webEnd - webStart;
    state.counters["web_late_growth_mb"] = webEnd - webFirst;
    state.counters["ui_growth_mb"] = uiEnd - uiStart;
    state.counters["ui_late_growth_mb"] = uiEnd - uiFirst;
  }
  state.SetItemsProcessed(state.iterations() * totalCalls);
}

bench::PorticoHarness* harness = nullptr;
std::set<int> bareWebProcesses;  // the bare pages' web processes

// The application's web processes now (a page whose process ended has a new one).
std::set<int> applicationWebProcesses() {
  std::set<int> found;
  for (int pid : webKitProcesses()) {
    if (!bareWebProcesses.count(pid) && commandOf(pid).find("WebProces") != std::string::npos) {
      found.insert(pid);
    }
  }
  return found;
}

// What the application's web processes hold resident, in MiB; -1 when none is found (the caller
// fails: a figure over no process would pass for a page that uses nothing).
double applicationWebResident() {
  const std::set<int> processes = applicationWebProcesses();
  return processes.empty() ? -1 : sumResident(processes);
}

// Loads the application's page again and waits until the new document's script has run.
bool reloadPage() {
  harness->delegate->webView()->evaluateJavaScript("window.soakLeft = true; location.reload();");
  return harness->waitForPage(
      "typeof fetchLoop + (window.soakLeft ? ' left' : '') + ' ' + document.readyState",
      "function complete");
}

// The failures the page counted since it loaded; empty when all went well.
std::string pageFailures() {
  std::string failures =
      harness->delegate->webView()->stringByEvaluatingJavaScriptFromString("String(loopFailures)");
  return failures == "0" ? std::string() : "the page counted " + failures + " failures";
}

// Runs the page function `function` (pluginLoop or fetchLoop) in chains of kLoopRounds rounds for
// loopTime, the page reloading every reloadEvery.
void BM_Loop(benchmark::State& state, const std::string& name, const std::string& function) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration mark = std::min<Clock::duration>(std::chrono::minutes(2), loopTime / 10);
  const std::string chain = function + "(" + std::to_string(kLoopRounds) + ")";
  auto minutes = [](Clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, " %5.1f min",
                  std::chrono::duration<double>(elapsed).count() / 60.0);
    return std::string(text);
  };
  for (auto _ : state) {
    if (!reloadPage()) {
      state.SkipWithError("the page did not load");
      return;
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point lastReload = start;
    Clock::time_point nextReport = start + std::chrono::minutes(1);
    const double uiStart = residentMiB(getpid());
    double webMark = -1;
    long calls = 0, callsAtMark = 0, reloads = 0;
    printResidents(name, 0, minutes({}));
    while (Clock::now() - start < loopTime) {
      if (!harness->runChain(chain)) {
        state.SkipWithError("a chain of rounds did not finish");
        return;
      }
      calls += kLoopRounds * kCallsPerRound;
      const Clock::time_point now = Clock::now();
      if (webMark < 0 && now - start >= mark) {
        webMark = applicationWebResident();
        if (webMark < 0) {
          state.SkipWithError("no page process of the application was found");
          return;
        }
        callsAtMark = calls;
        printResidents(name, calls, minutes(now - start));
      } else if (now >= nextReport) {
        printResidents(name, calls, minutes(now - start));
      }
      while (nextReport <= now) nextReport += std::chrono::minutes(1);
      if (now - lastReload >= reloadEvery) {
        if (std::string failures = pageFailures(); !failures.empty()) {
          state.SkipWithError(failures.c_str());
          return;
        }
        if (!reloadPage()) {
          state.SkipWithError("the page did not load again");
          return;
        }
        ++reloads;
        lastReload = Clock::now();
      }
    }
    if (std::string failures = pageFailures(); !failures.empty()) {
      state.SkipWithError(failures.c_str());
      return;
    }
    const double webEnd = applicationWebResident();
    if (webEnd < 0) {
      state.SkipWithError("no page process of the application was found");
      return;
    }
    printResidents(name, calls, minutes(Clock::now() - start));
    if (webMark < 0) webMark = webEnd;
    const long lateCalls = calls - callsAtMark;
    state.counters["web_mb_at_2min"] = webMark;
    state.counters["web_growth_after_2min_mb"] = webEnd - webMark;
    state.counters["web_mb_per_100k_calls"] =
        lateCalls > 0 ? (webEnd - webMark) * 100000.0 / static_cast<double>(lateCalls) : 0;
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["reloads"] = static_cast<double>(reloads);
    state.counters["ui_growth_mb"] = residentMiB(getpid()) - uiStart;
    state.SetItemsProcessed(calls);
  }
}

// The page makes oneTurnCalls calls in one turn (the bench plug-in's echo, answered at once),
// the answers run, and the page is loaded again; three times. The web process's resident size
// before, after each turn's answers and after each reload is printed; the counters give the
// first and the last of them.
long oneTurnCalls = 100000;
void BM_OneTurn(benchmark::State& state) {
  platform::WebView& webView = *harness->delegate->webView();
  auto settle = [] {
    // A few turns of the loop for the page's timers and WebKit's own work.
    bool turned = false;
    std::unique_ptr<platform::Timer> tick =
        harness->loop->postDelayed(std::chrono::seconds(2), [&] { turned = true; });
    harness->loop->runUntil([&] { return turned; }, kLimit);
  };
  for (auto _ : state) {
    if (!reloadPage()) {
      state.SkipWithError("the page did not load");
      return;
    }
    settle();
    const double before = applicationWebResident();
    if (before < 0) {
      state.SkipWithError("no page process of the application was found");
      return;
    }
    double afterCalls = before, afterReload = before;
    printResidents("one_turn", 0);
    bench::BenchPlugin& plugin = *harness->plugin.lock();
    for (int round = 1; round <= 3; ++round) {
      const long target = plugin.echoes + oneTurnCalls;
      webView.evaluateJavaScript("queue(" + std::to_string(oneTurnCalls) + ")");
      if (!harness->loop->runUntil([&] { return plugin.echoes >= target; }, kLimit)) {
        state.SkipWithError("the calls were not answered");
        return;
      }
      // The answers' scripts were not waited for: the page answers this once it has run them (a
      // busy page leaves each read unanswered for a second).
      if (!harness->waitForPage("'idle'", "idle")) {
        state.SkipWithError("the page did not run the answers");
        return;
      }
      settle();
      afterCalls = applicationWebResident();
      printResidents("one_turn", round * oneTurnCalls, " answered");
      if (!reloadPage()) {
        state.SkipWithError("the page did not load again");
        return;
      }
      settle();
      afterReload = applicationWebResident();
      if (afterCalls < 0 || afterReload < 0) {
        state.SkipWithError("no page process of the application was found");
        return;
      }
      printResidents("one_turn", round * oneTurnCalls, " reloaded");
    }
    state.counters["web_mb_before"] = before;
    state.counters["web_mb_after_calls"] = afterCalls;
    state.counters["web_mb_after_reload"] = afterReload;
    state.counters["web_growth_mb"] = afterReload - before;
    state.SetItemsProcessed(3 * oneTurnCalls);
  }
}

}  // namespace
}  // namespace portico

int main(int argc, char** argv) {
  using namespace portico;  // NOLINT: the program's own namespace
  std::vector<char*> arguments{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    if (argument.rfind("--calls=", 0) == 0) {
      totalCalls = std::atol(argv[i] + 8);
      if (totalCalls < kChain) {
        std::fprintf(stderr, "soak_bench: --calls takes a count of at least %ld.\n", kChain);
        return 2;
      }
      totalCalls -= totalCalls % kChain;
    } else if (argument.rfind("--one-turn-calls=", 0) == 0) {
      oneTurnCalls = std::atol(argv[i] + 17);
      if (oneTurnCalls < 1) {
        std::fprintf(stderr, "soak_bench: --one-turn-calls takes a count of calls.\n");
        return 2;
      }
    } else if (argument.rfind("--loop-seconds=", 0) == 0 ||
               argument.rfind("--reload-seconds=", 0) == 0) {
      const bool loopFlag = argument[2] == 'l';
      const long seconds = std::atol(argv[i] + argument.find('=') + 1);
      if (seconds < 1) {
        std::fprintf(stderr, "soak_bench: %s takes a count of seconds.\n", argv[i]);
        return 2;
      }
      (loopFlag ? loopTime : reloadEvery) = std::chrono::seconds(seconds);
    } else {
      arguments.push_back(argv[i]);
    }
  }
  bench::BenchCommandLine commandLine(static_cast<int>(arguments.size()), arguments.data(), {});
  if (!commandLine.start() || !bench::hasDisplay(commandLine.program())) return 1;
  // As the application's start does, before any thread: see nameTheXSessionBus().
  platform::nameTheXSessionBus();

  // The application's page comes from a loopback server, which also answers the loops' requests
  // (PageServer: /r/<any>/0.html the page, 1.js the bridge script, 2.txt "ok").
  signal(SIGPIPE, SIG_IGN);
  std::string page = bench::PorticoHarness::page();
  page.replace(page.find("src=\"portico.js\""), 16, "src=\"1.js\"");
  page.replace(page.find("</script></body>"), 0, kLoopScript);
  bench::PageServer server({{"text/html", page},
                            {"text/javascript", bench::PorticoHarness::porticoScript()},
                            {"text/plain", "ok"}},
                           nullptr);
  if (!server.listening()) {
    std::fprintf(stderr, "soak_bench: the loopback server did not start.\n");
    return 1;
  }
  bench::PorticoHarness::Setup setup;
  setup.plugins =
      "<key>com.portico.file</key><string>PTFile</string>"
      "<key>com.portico.storage</key><string>ZarnStorageManager</string>"
      "<key>com.portico.httptransfer</key><string>HttpTransferManager</string>"
      "<key>com.portico.accelerometer</key><string>PTAccelerometer</string>";
  setup.settings = "<key>OpenAllWhitelistURLsInWebView</key><true/>";
  setup.externalHosts = {"127.0.0.1"};
  setup.pageURL = server.origin() + "/r/page/0.html";

  // Each page is made once the one before has loaded, so that the WebKit processes that appear
  // meanwhile are its own.
  bench::PorticoHarness harness;
  portico::harness = &harness;
  if (!harness.start(setup)) {
    std::fprintf(stderr, "soak_bench: the application did not start.\n");
    harness.stop();
    return 1;
  }
  std::set<int> before = webKitProcesses();
  auto newWebProcesses = [&before] {
    std::set<int> now = webKitProcesses(), added;
    for (int pid : now) {
      if (!before.count(pid) && commandOf(pid).find("WebProces") != std::string::npos) {
        added.insert(pid);
      }
    }
    before = now;
    return added;
  };
  std::set<int> portico;
  for (int pid : before) {
    if (commandOf(pid).find("WebProces") != std::string::npos) portico.insert(pid);
  }
  int status = 0;
  {
    auto showBare = [&](bench::BareBridge& bare) {
      return harness.loop->runUntil([&] { return bare.loaded(); }, kLimit) &&
             bare.waitForPage("document.visibilityState", "visible");
    };
    WebKitWebContext* bareContext = webkit_web_context_new();
    bench::BareBridge bare(bareContext);
    bool shown = showBare(bare);
    std::set<int> bareProcesses = newWebProcesses();
    WebKitWebContext* rawContext = webkit_web_context_new();
    bench::BareBridge raw(rawContext);
    shown = shown && showBare(raw);
    std::set<int> rawProcesses = newWebProcesses();
    WebKitWebContext* transportContext = webkit_web_context_new();
    bench::BareBridge transport(transportContext);
    shown = shown && showBare(transport);
    std::set<int> transportProcesses = newWebProcesses();
    for (const std::set<int>* bareSet : {&bareProcesses, &rawProcesses, &transportProcesses}) {
      bareWebProcesses.insert(bareSet->begin(), bareSet->end());
    }
    if (!shown) {
      std::fprintf(stderr, "soak_bench: a bare page is not shown.\n");
      status = 1;
    } else {
      auto& loop = *harness.loop;
      soaks.push_back({"portico", portico, [&] {
                         auto plugin = harness.plugin.lock();
                         long target = plugin->chains + 1;
                         harness.delegate->webView()->evaluateJavaScript(
                             "chainProperty(" + std::to_string(kChain) + ")");
                         return loop.runUntil([&] { return plugin->chains == target; }, kLimit);
                       }});
      soaks.push_back({"bare_reply", bareProcesses, [&] {
                         long target = bare.chains + 1;
                         bare.start("chain(" + std::to_string(kChain) + ")");
                         return loop.runUntil([&] { return bare.chains == target; }, kLimit);
                       }});
      soaks.push_back({"raw_eval", rawProcesses, [&] {
                         for (long i = 0; i < kChain; ++i) {
                           if (raw.evaluate("remaining + 1") != "1") return false;
                         }
                         return true;
                       }});
      soaks.push_back({"bare_transport", transportProcesses, [&] {
                         long target = transport.chains + 1;
                         transport.start("chainTransport(" + std::to_string(kChain) + ")");
                         return loop.runUntil([&] { return transport.chains == target; }, kLimit);
                       }});
      for (size_t i = 0; i < soaks.size(); ++i) {
        benchmark::RegisterBenchmark(("soak/" + soaks[i].name).c_str(), BM_Soak, i)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
      }
      for (const char* function : {"pluginLoop", "fetchLoop"}) {
        const std::string name = function[0] == 'p' ? "loop_plugins" : "loop_fetch";
        benchmark::RegisterBenchmark(("soak/" + name).c_str(), BM_Loop, name, function)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
      }
      benchmark::RegisterBenchmark("soak/one_turn", BM_OneTurn)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kSecond);
      if (commandLine.run() > 0) status = 1;
    }
    soaks.clear();
    g_object_unref(bareContext);
    g_object_unref(rawContext);
    g_object_unref(transportContext);
  }
  benchmark::Shutdown();
  harness.stop();
  return status;
}
