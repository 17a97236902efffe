#pragma once

// The application on the real WebKitGTK with a bench plug-in, for the bridge benchmarks: its
// page's functions chain(n), chainDeferred(n) and queue(n) call the plug-in through Portico.exec,
// chainProperty(n) the container's own properties plug-in (getConstantProperty). A benchmark may
// add settings and show a page of its own from a server (PorticoHarness::Setup).

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "platform/Platform.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

namespace portico::bench {

constexpr auto kLimit = std::chrono::seconds(120);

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

// The bridge benchmark's functions; a page of a benchmark's own (Setup::pageURL) holds them too.
constexpr const char* kPageScript = R"(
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
  function pingProperty() {
    Portico.exec('com.portico.properties', 'getConstantProperty', [], { name: 'indexurl' },
      function () {
        if (--remaining > 0) pingProperty(); else Portico.exec('com.bench', 'finished', [], {});
      });
  }
  function chainProperty(n) { remaining = n; pingProperty(); }
  function queue(n) {
    for (var i = 0; i < n; i++) Portico.exec('com.bench', 'echo', [i], {});
  }
)";

constexpr const char* kPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>%SCRIPT%</script></body></html>)";

// The flags the page benchmarks run with unless the command line says otherwise: each case warms
// up first (the web process compiles the page's functions, the first chains find caches cold)
// and is measured five times for long enough for hundreds of chains; the repetitions of all cases
// run interleaved in a random order, so that whatever else the machine does in the meantime falls
// on every case alike and the ratio of two cases holds from run to run. Only the aggregates are
// reported: read the medians. Set as flags rather than per case, which would change the cases'
// names.
inline std::vector<std::string> chainDefaults() {
  return {"--benchmark_min_warmup_time=0.5", "--benchmark_min_time=1", "--benchmark_repetitions=5",
          "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"};
}

struct PorticoHarness {
  // What a benchmark adds to the application (all empty: the bridge benchmark's).
  struct Setup {
    // Property-list entries (keys and values) added to the settings' top level and to their
    // Plugins dictionary ("<key>com.x</key><string>Class</string>").
    std::string settings;
    std::string plugins;
    // Hosts the whitelist lets the pages and native loads reach.
    std::vector<std::string> externalHosts;
    // The address of the page to show instead of the bundle's: the bundle's page sends the view
    // there (give OpenAllWhitelistURLsInWebView in `settings`). It loads portico.js and holds
    // kPageScript.
    std::string pageURL;
  };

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

  // The checkout's bundle/www/portico.js.
  static std::string porticoScript() {
    std::ifstream script(std::filesystem::path(PORTICO_SOURCE_DIR) / "bundle/www/portico.js",
                         std::ios::binary);
    std::stringstream text;
    text << script.rdbuf();
    return text.str();
  }

  // The bridge benchmark's page: portico.js and kPageScript.
  static std::string page() {
    std::string text = kPage;
    text.replace(text.find("%SCRIPT%"), 8, kPageScript);
    return text;
  }

  bool start(const Setup& setup = {}) {
    if (!platform::GtkShell::initializeToolkit()) return false;
    char pattern[] = "/tmp/portico-bridge-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    root = pattern;
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    write(root / "bundle/Info.plist",
          head + "<key>CFBundleIdentifier</key><string>com.portico.bench</string></dict></plist>");
    std::string hosts;
    for (const std::string& host : setup.externalHosts) hosts += "<string>" + host + "</string>";
    write(root / "bundle/Portico.plist",
          head +
              "<key>Plugins</key><dict><key>com.bench</key><string>BenchPlugin</string>"
              "<key>com.portico.properties</key><string>Properties</string>" +
              setup.plugins + "</dict><key>ExternalHosts</key><array>" + hosts +
              "</array><key>LogOutput</key><false/>" + setup.settings + "</dict></plist>");
    write(root / "bundle/www/portico.js", porticoScript());
    write(root / "bundle/www/index.html", setup.pageURL.empty()
                                              ? page()
                                              : "<html><body><script>location.href = '" +
                                                    setup.pageURL + "';</script></body></html>");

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
    if (!setup.pageURL.empty() &&
        !waitForPage("location.href + ' ' + typeof chain", setup.pageURL + " function")) {
      std::fprintf(stderr, "bench: the page %s is not shown.\n", setup.pageURL.c_str());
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

  // Evaluates `start` in the page, which starts a chain of calls that ends with the bench
  // plug-in's "finished", and turns the loop until the chain has ended (false when it has not
  // within kLimit).
  bool runChain(const std::string& start) {
    BenchPlugin& bench = *plugin.lock();
    const long target = bench.chains + 1;
    delegate->webView()->stringByEvaluatingJavaScriptFromString(start);
    return loop->runUntil([&] { return bench.chains == target; }, kLimit);
  }

  // Runs one turn of the main loop without waiting: what the application does between two of the
  // events it handles, and which starts afresh what a turn may wait on the page.
  void turn() { g_main_context_iteration(g_main_context_default(), FALSE); }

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

}  // namespace portico::bench
