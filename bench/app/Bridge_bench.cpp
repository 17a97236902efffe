// Round trips page -> native -> callback through the command bridge on the real WebKitGTK
// (bridge/portico: the plug-in answers at once, so the page's next call is often picked up by
// the same drain), the same with a plug-in that answers on the next loop turn, so that every
// call needs its own signal (bridge/portico_deferred), raw synchronous script evaluations in the
// same web view (bridge/raw_eval), one drain of 1,000 calls queued before a single signal
// (bridge/drain_1000), and the chains of bridge/portico on a bare WebKitGTK page that answers
// with the same reply transport and nothing else (bridge/bare_reply, see BareBridge.h). Each
// reports round_trips_per_s. Everything runs on one CPU (see main()).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchCommandLine.h"
#include "bench/OneCpu.h"
#include "bench/app/BareBridge.h"
#include "bench/app/PorticoHarness.h"
#include "platform/programs/ProgramEnvironment.h"

namespace portico {
namespace {

using bench::kLimit;
constexpr int kChain = 100;  // round trips per benchmark iteration

bench::PorticoHarness* harness = nullptr;
bench::BareBridge* bare = nullptr;

// Runs chains of kChain round trips started by the page function `function`, one per iteration.
void runChains(benchmark::State& state, const char* function) {
  const std::string start = std::string(function) + "(" + std::to_string(kChain) + ")";
  for (auto _ : state) {
    if (!harness->runChain(start)) {
      state.SkipWithError("a chain of calls did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChain);
  state.counters["round_trips_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kChain), benchmark::Counter::kIsRate);
}

// Page -> native -> callback: each call's callback makes the next call.
void BM_Portico(benchmark::State& state) { runChains(state, "chain"); }

// The same with a plug-in that answers on the next loop turn: every call is its own drain.
void BM_PorticoDeferred(benchmark::State& state) { runChains(state, "chainDeferred"); }

void BM_RawEval(benchmark::State& state) {
  platform::WebView& webView = *harness->delegate->webView();
  std::string answer;
  long evaluated = 0;
  for (auto _ : state) {
    answer = webView.stringByEvaluatingJavaScriptFromString("remaining + 1");
    benchmark::DoNotOptimize(answer);
    // The application evaluates from within a turn of its main loop, and a turn may wait on the
    // page only so long in all (PageWaitBudget): a turn every kChain evaluations, as a chain has.
    if (++evaluated % kChain == 0) harness->turn();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same chains on a bare WebKitGTK page with the same reply transport (see BareBridge): what
// WebKit alone costs per round trip.
void BM_BareReply(benchmark::State& state) {
  const std::string start = "chain(" + std::to_string(kChain) + ")";
  for (auto _ : state) {
    long target = bare->chains + 1;
    bare->start(start);
    if (!harness->loop->runUntil([&] { return bare->chains == target; }, kLimit)) {
      state.SkipWithError("a chain of calls did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChain);
  state.counters["round_trips_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kChain), benchmark::Counter::kIsRate);
}

void BM_Drain1000(benchmark::State& state) {
  platform::WebView& webView = *harness->delegate->webView();
  bench::BenchPlugin& plugin = *harness->plugin.lock();
  for (auto _ : state) {
    long target = plugin.echoes + 1000;
    webView.stringByEvaluatingJavaScriptFromString("queue(1000)");
    if (!harness->loop->runUntil([&] { return plugin.echoes >= target; }, kLimit)) {
      state.SkipWithError("the queue was not drained");
      break;
    }
    // The answers' scripts were not waited for: this evaluation runs after all of them.
    benchmark::DoNotOptimize(webView.stringByEvaluatingJavaScriptFromString("remaining"));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["round_trips_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * 1000), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Portico)->Name("bridge/portico")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PorticoDeferred)
    ->Name("bridge/portico_deferred")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEval)->Name("bridge/raw_eval")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReply)->Name("bridge/bare_reply")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain1000)->Name("bridge/drain_1000")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace portico

int main(int argc, char** argv) {
  portico::bench::BenchCommandLine commandLine(argc, argv, portico::bench::chainDefaults());
  if (!commandLine.start() || !portico::bench::hasDisplay(commandLine.program())) return 1;
  // As the application's start does, before any thread: see nameTheXSessionBus().
  portico::platform::nameTheXSessionBus();
  // The bench and the web processes it starts run on one CPU. Spread over several, every round
  // trip wakes a peer on another CPU, and how long that takes (an idle CPU, of a virtual machine
  // above all, wakes slowly and unevenly) moved the figures by a third from run to run; on one
  // CPU a round trip is its two processes' own work, the same every run.
  portico::bench::runOnOneCpu();
  portico::bench::PorticoHarness harness;
  portico::harness = &harness;
  if (!harness.start()) {
    std::fprintf(stderr, "bridge_bench: the application did not start.\n");
    harness.stop();
    return 1;
  }
  int status = 0;
  {
    // The bare page has a web process of its own (WebKit's default context; the application's
    // view has its own folders).
    portico::bench::BareBridge bare;
    portico::bare = &bare;
    if (!harness.loop->runUntil([&] { return bare.loaded(); }, portico::bench::kLimit) ||
        !bare.waitForPage("document.visibilityState", "visible")) {
      std::fprintf(stderr, "bridge_bench: the bare page is not shown.\n");
      status = 1;
    } else {
      if (commandLine.run() > 0) status = 1;
    }
  }
  benchmark::Shutdown();
  harness.stop();
  return status;
}
