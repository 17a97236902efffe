// Round trips page -> native -> callback through the command bridge on the real WebKitGTK
// (bridge/portico: the plug-in answers at once, so the page's next call is often picked up by
// the same drain), the same with a plug-in that answers on the next loop turn, so that every
// call needs its own signal (bridge/portico_deferred), raw synchronous script evaluations in the
// same web view (bridge/raw_eval), and one drain of 1,000 calls queued before a single signal
// (bridge/drain_1000). Each reports round_trips_per_s. Everything runs on one CPU (see main()).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "bench/OneCpu.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "platform/Platform.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

namespace portico {
namespace {

constexpr auto kLimit = std::chrono::seconds(120);
constexpr int kChain = 100;  // round trips per benchmark iteration

// "echo" answers its argument back; "finished" marks the end of a chain of calls.
class BenchPlugin : public container::PTPlugin {
 public:
  explicit BenchPlugin(const container::PluginContext& context) : PTPlugin(context) {
    registerAction("echo", [this](base::Array& arguments, base::Dictionary&) {
      success(
          container::PluginResult::resultWithStatus(container::CommandStatus::OK, arguments.at(1)),
          *arguments.at(0).asString());
      ++echoes;
    });
    registerAction("deferred", [this](base::Array& arguments, base::Dictionary&) {
      std::string callbackId(*arguments.at(0).asString());
      base::Value message = arguments.at(1);
      std::weak_ptr<bool> alive = alive_;
      this->context().mainRunLoop().post([this, alive, callbackId, message] {
        if (alive.expired()) return;
        success(container::PluginResult::resultWithStatus(container::CommandStatus::OK, message),
                callbackId);
      });
    });
    registerAction("finished", [this](base::Array&, base::Dictionary&) { ++chains; });
  }
  long echoes = 0;
  long chains = 0;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

constexpr const char* kPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  var remaining = 0;
  function ping() {
    Portico.exec('com.bench', 'echo', [remaining], {}, function () {
      if (--remaining > 0) ping(); else Portico.exec('com.bench', 'finished', [], {});
    });
  }
  function chain(n) { remaining = n; ping(); }
  function pingDeferred() {
    Portico.exec('com.bench', 'deferred', [remaining], {}, function () {
      if (--remaining > 0) pingDeferred(); else Portico.exec('com.bench', 'finished', [], {});
    });
  }
  function chainDeferred(n) { remaining = n; pingDeferred(); }
  function queue(n) {
    for (var i = 0; i < n; i++) Portico.exec('com.bench', 'echo', [i], {});
  }
</script></body></html>)";

struct Harness {
  std::filesystem::path root;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<app::AppDelegate> delegate;
  std::unique_ptr<platform::GtkShell> shell;
  std::weak_ptr<BenchPlugin> plugin;
  std::unique_ptr<platform::Platform> previous;

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  bool start() {
    if (!platform::GtkShell::initializeToolkit()) return false;
    char pattern[] = "/tmp/portico-bridge-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    root = pattern;
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    write(root / "bundle/Info.plist",
          head + "<key>CFBundleIdentifier</key><string>com.portico.bench</string></dict></plist>");
    write(root / "bundle/Portico.plist",
          head +
              "<key>Plugins</key><dict><key>com.bench</key><string>BenchPlugin</string></dict>"
              "<key>ExternalHosts</key><array/><key>LogOutput</key><false/></dict></plist>");
    std::ifstream script(std::filesystem::path(PORTICO_SOURCE_DIR) / "bundle/www/portico.js");
    std::stringstream text;
    text << script.rdbuf();
    write(root / "bundle/www/portico.js", text.str());
    write(root / "bundle/www/index.html", kPage);

    base::Result<std::unique_ptr<platform::Platform>> services =
        app::makeLinuxPlatform({root / "bundle", root / "home", std::nullopt, std::nullopt});
    if (!services.ok()) return false;
    loop = (*services)->mainRunLoop;
    platform::Platform* installed = services->get();
    previous = platform::install(std::move(*services));

    container::PluginRegistry registry = app::AppDelegate::pluginRegistry(nullptr);
    registry.registerClass("BenchPlugin", [this](const container::PluginContext& context) {
      auto made = std::make_shared<BenchPlugin>(context);
      plugin = made;
      return made;
    });
    delegate = std::make_shared<app::AppDelegate>(std::move(registry));
    installed->webViewFactory = app::webViewFactoryFor(delegate);
    if (!delegate->applicationDidFinishLaunchingWithOptions(nullptr)) return false;
    base::Result<std::unique_ptr<platform::GtkShell>> made =
        platform::GtkShell::create(installed->application, &platform::WebKitGtkWebView::widgetOf);
    if (!made.ok()) return false;
    shell = std::move(*made);
    if (!shell->show(installed->application->keyWindow(), "bridge bench").ok()) return false;
    if (!loop->runUntil([&] { return delegate->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
                        kLimit)) {
      return false;
    }
    // Measured only once WebKit treats the page as shown: a page it takes for hidden (its window
    // not yet mapped) runs its timers late, and every answer of the bridge is a page timer.
    if (!waitForPage("document.visibilityState", "visible")) {
      std::fprintf(stderr, "bridge_bench: the page is not shown.\n");
      return false;
    }
    // The plug-in is made by its first call.
    delegate->webView()->stringByEvaluatingJavaScriptFromString("chain(1)");
    return loop->runUntil([&] { return !plugin.expired() && plugin.lock()->chains == 1; }, kLimit);
  }

  // Evaluates `script` until the page answers `expected`, turning the loop in between.
  bool waitForPage(const std::string& script, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (delegate->webView()->stringByEvaluatingJavaScriptFromString(script) != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      bool turned = false;
      std::unique_ptr<platform::Timer> tick =
          loop->postDelayed(std::chrono::milliseconds(10), [&] { turned = true; });
      loop->runUntil([&] { return turned; }, kLimit);
    }
    return true;
  }

  void stop() {
    shell.reset();
    delegate.reset();
    platform::install(std::move(previous));
    loop.reset();
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
};

Harness* harness = nullptr;

// Runs chains of kChain round trips started by the page function `function`, one per iteration.
void runChains(benchmark::State& state, const char* function) {
  platform::WebView& webView = *harness->delegate->webView();
  BenchPlugin& plugin = *harness->plugin.lock();
  const std::string start = std::string(function) + "(" + std::to_string(kChain) + ")";
  for (auto _ : state) {
    long target = plugin.chains + 1;
    webView.stringByEvaluatingJavaScriptFromString(start);
    if (!harness->loop->runUntil([&] { return plugin.chains == target; }, kLimit)) {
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
  for (auto _ : state) {
    answer = webView.stringByEvaluatingJavaScriptFromString("remaining + 1");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Drain1000(benchmark::State& state) {
  platform::WebView& webView = *harness->delegate->webView();
  BenchPlugin& plugin = *harness->plugin.lock();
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
BENCHMARK(BM_Drain1000)->Name("bridge/drain_1000")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace portico

int main(int argc, char** argv) {
  // Unless the command line says otherwise, each case warms up first (the web process compiles
  // the page's functions, the first chains find caches cold) and is measured five times for long
  // enough for hundreds of chains; the repetitions of all cases run interleaved in a random
  // order, so that whatever else the machine does in the meantime falls on every case alike and
  // the ratio of two cases holds from run to run. Only the aggregates are reported: read the
  // medians. Set here rather than per case, which would change the cases' names.
  std::vector<char*> arguments(argv, argv + argc);
  std::string warmUp = "--benchmark_min_warmup_time=0.5";
  std::string minTime = "--benchmark_min_time=1";
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).substr(0, flag.size()) == flag) return true;
    }
    return false;
  };
  for (std::string* flag : {&warmUp, &minTime, &repetitions, &interleaving, &aggregates}) {
    std::string_view name = std::string_view(*flag).substr(0, flag->find('='));
    if (!given(name)) arguments.insert(arguments.begin() + 1, flag->data());
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argc = count;
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "bridge_bench needs a display; run it under xvfb-run.\n");
    return 1;
  }
  // The bench and the web processes it starts run on one CPU. Spread over several, every round
  // trip wakes a peer on another CPU, and how long that takes (an idle CPU, of a virtual machine
  // above all, wakes slowly and unevenly) moved the figures by a third from run to run; on one
  // CPU a round trip is its two processes' own work, the same every run.
  portico::bench::runOnOneCpu();
  portico::Harness harness;
  portico::harness = &harness;
  if (!harness.start()) {
    std::fprintf(stderr, "bridge_bench: the application did not start.\n");
    harness.stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harness.stop();
  return 0;
}
