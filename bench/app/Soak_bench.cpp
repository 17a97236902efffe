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
// ui_late_growth_mb). Needs a display; not part of the test suite.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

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
#include "bench/app/PorticoHarness.h"
#include "bench/app/Processes.h"

namespace portico {
namespace {

using bench::commandOf;
using bench::kLimit;
using bench::parentOf;
using bench::residentMiB;
constexpr long kChain = 100;
constexpr long kReportEvery = 100000;
long totalCalls = 1000000;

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

void printResidents(const std::string& name, long calls) {
  std::printf("%-16s %8ld calls: UI %.0f MB", name.c_str(), calls, residentMiB(getpid()));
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
    } else {
      arguments.push_back(argv[i]);
    }
  }
  bench::BenchCommandLine commandLine(static_cast<int>(arguments.size()), arguments.data(), {});
  if (!commandLine.start() || !bench::hasDisplay(commandLine.program())) return 1;

  // Each page is made once the one before has loaded, so that the WebKit processes that appear
  // meanwhile are its own.
  bench::PorticoHarness harness;
  if (!harness.start()) {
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
