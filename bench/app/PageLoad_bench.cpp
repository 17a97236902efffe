// Page loads through the host filter: a bundle page with N sub-resources (2-20 KB style sheets,
// images and scripts, a third each) from a loopback server of the benchmark's own (PageServer.h),
// timed from navigation start to the load event (the page's PerformanceNavigationTiming), on
//   page_load/<http|https>/<N>/filter     the application with "127.0.0.1" in "ExternalHosts":
//                                         its web view is restricted, so every connection of its
//                                         network session passes the host filter (HostFilterProxy)
//   page_load/<http|https>/<N>/no_filter  the same application with "*" in "ExternalHosts", its
//                                         sessions made without a filter
//                                         (WebKitGtkWebView::setFilterUnrestrictedSessions)
//   page_load/<http|https>/<N>/all_filter the same application with "*" in "ExternalHosts", as it
//                                         runs: nothing is restricted, but every connection passes
//                                         the session's filter, which lets every host through
//   page_load/<http|https>/<N>/bare       a bare WebKitGTK view on a fresh ephemeral website data
//                                         manager, in a window of the same size
// for N = 200 and 1000. Each case reports items_per_second (sub-resources per second, so that
// the ratio of two cases is that of their load times whatever the unit), connections_per_load
// (the connections the server accepted per page: whether connections are kept alive) and
// wall_ms (from the navigation's request to WebKit's load-finished, as seen from outside).
// After the run a summary gives, per protocol and N, the median load times and the ratios
// filter/no_filter, all_filter/no_filter (what the filter costs a "*" view), filter/bare and
// no_filter/bare.
//
// Every load is a fresh start, in this process: the application is launched anew (a new platform,
// home, delegate, shell window and web view, so a new network session, host filter and web
// processes), the bare view gets a new web context; the server closes every connection after each
// load and each load asks for addresses of its own, answered with "Cache-Control: no-store":
// nothing is reused from one load to the next. What is timed starts after the launch: the view
// first shows a blank file page (its web process is running and the page is shown), then
// navigates to the measured page, a file beside it. https uses a self-signed certificate made at
// run time, allowed for 127.0.0.1 in each view's web context
// (webkit_web_context_allow_tls_certificate_for_host), which the benchmark does from outside the
// application.
//
// By default each case is measured five times, one load each, the repetitions of all cases
// interleaved in a random order so that whatever else the machine does falls on every case alike;
// read the medians. One untimed load of each kind comes first. A load that fails (a sub-resource
// missing, no load event within a minute) ends its case with an error and the program exits 1.
// Needs a display (xvfb-run).

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "bench/BenchCommandLine.h"
#include "bench/app/PageServer.h"
#include "platform/Platform.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/programs/ProgramEnvironment.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

namespace portico {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 375, kHeight = 667;         // the built-in phone's screen, the app's window
constexpr auto kLimit = std::chrono::seconds(60);  // for each launch, load and answer
constexpr int kMostResources = 1000;

enum class Side { kFilter, kNoFilter, kBare, kAllFilter };
constexpr const char* kSideNames[] = {"filter", "no_filter", "bare", "all_filter"};
constexpr Side kSides[] = {Side::kFilter, Side::kNoFilter, Side::kBare, Side::kAllFilter};

struct Setup {
  std::filesystem::path root;
  std::filesystem::path filterBundle, openBundle, barePages;
  bench::SelfSignedCertificate certificate;
  GTlsCertificate* tlsCertificate = nullptr;
  std::unique_ptr<bench::PageServer> http, https;
  long loads = 0;  // numbers the loads, so that each asks for addresses of its own
};
Setup setup;
bool anyFailed = false;

// Per case, what each load measured: for the summary.
struct Measured {
  std::vector<double> seconds;
  std::vector<double> connections;
};
std::map<std::string, Measured> measured;

std::string caseName(bool https, int count, Side side) {
  return std::string("page_load/") + (https ? "https/" : "http/") + std::to_string(count) + "/" +
         kSideNames[static_cast<int>(side)];
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The page and its sub-resources.

// Sub-resource `index`: a style sheet, an image (a 32-pixel-wide BMP) or a script, by index
// modulo 3, of 2 to 20 KB; with its content type and file extension.
struct Resource {
  const char* type;
  const char* extension;
  std::string body;
};

Resource resourceFor(int index) {
  const size_t size = 2048 + (static_cast<uint64_t>(index) * 2654435761u) % (18 * 1024 + 1);
  switch (index % 3) {
    case 0: {
      std::string css = ".r" + std::to_string(index) + " { margin: 0; padding: 1px; }\n/*";
      css.append(size > css.size() + 3 ? size - css.size() - 3 : 0, 'c');
      return {"text/css", "css", css + "*/\n"};
    }
    case 1: {
      const uint32_t rowBytes = 32 * 3;
      const uint32_t height = static_cast<uint32_t>(std::max<size_t>(1, (size - 54) / rowBytes));
      const uint32_t pixels = rowBytes * height;
      std::string bmp(54 + pixels, '\0');
      auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) bmp[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
      };
      bmp[0] = 'B';
      bmp[1] = 'M';
      put(2, static_cast<uint32_t>(bmp.size()), 4);
      put(10, 54, 4);
      put(14, 40, 4);
      put(18, 32, 4);
      put(22, height, 4);
      put(26, 1, 2);
      put(28, 24, 2);
      put(34, pixels, 4);
      for (uint32_t i = 0; i < pixels; ++i) bmp[54 + i] = static_cast<char>((i * 7 + index) & 0xff);
      return {"image/bmp", "bmp", bmp};
    }
    default: {
      std::string js = "window.loadedScripts = (window.loadedScripts || 0) + 1;\n/*";
      js.append(size > js.size() + 3 ? size - js.size() - 3 : 0, 'j');
      return {"application/javascript", "js", js + "*/\n"};
    }
  }
}

// The measured page of load `load`: `count` sub-resources from `origin`, and a list of those
// that failed (the addresses of elements whose error event was caught on its way down; the
// application's own scripts, which expect its bridge script on the page, raise errors of no
// element).
std::string pageFor(const std::string& origin, long load, int count) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page load</title>\n"
      "<script>var failed = [];\naddEventListener('error', function (event) {\n"
      "  var target = event.target || {};\n"
      "  if (target.src || target.href) failed.push(target.src || target.href);\n"
      "}, true);</script>\n</head><body>\n";
  const std::string base = origin + "/r/" + std::to_string(load) + "/";
  for (int i = 0; i < count; ++i) {
    const std::string url = base + std::to_string(i) + "." + resourceFor(i).extension;
    switch (i % 3) {
      case 0:
        page += "<link rel=\"stylesheet\" href=\"" + url + "\">\n";
        break;
      case 1:
        page += "<img src=\"" + url + "\" width=\"32\" height=\"16\" alt=\"\">\n";
        break;
      default:
        page += "<script src=\"" + url + "\"></script>\n";
    }
  }
  return page + "</body></html>\n";
}

constexpr const char* kBlankPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Blank</title></head>"
    "<body></body></html>\n";

// What the page tells of its load once it is over: the load event's start (milliseconds since
// navigation start), the number of failed elements, scripts run, style sheets and the first
// failure.
constexpr const char* kReport = R"((function () {
  var entries = performance.getEntriesByType ? performance.getEntriesByType('navigation') : [];
  var start = entries.length ? entries[0].loadEventStart
      : performance.timing.loadEventStart - performance.timing.navigationStart;
  return start + ' ' + failed.length + ' ' + (window.loadedScripts || 0) + ' ' +
      document.styleSheets.length + ' ' + (failed[0] || '');
})())";

// ---- Waiting for WebKit.

// Turns the main context until `done()` holds or `limit` has passed; whether it holds. With the
// application running, its run loop turns it.
using Spin = std::function<bool(const std::function<bool()>& done, Clock::duration limit)>;

bool spinContext(const std::function<bool()>& done, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Wakes the iteration, so that the deadline is seen when nothing else happens.
  guint tick = g_timeout_add(
      20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// The result of `script` in `view` as text; nullopt when none came within the limit.
std::optional<std::string> evaluate(WebKitWebView* view, const char* script, const Spin& spin) {
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  };
  auto answer = std::make_shared<Answer>();
  auto* held = new std::shared_ptr<Answer>(answer);
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> answer(
            static_cast<std::shared_ptr<Answer>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          (*answer)->text = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        (*answer)->done = true;
      },
      held);
  spin([&] { return answer->done; }, kLimit);
  return answer->text;
}

// Whether `view`'s page tells it is shown (a page WebKit takes for hidden runs late).
bool waitUntilShown(WebKitWebView* view, const Spin& spin) {
  const Clock::time_point deadline = Clock::now() + kLimit;
  while (Clock::now() < deadline) {
    if (evaluate(view, "document.visibilityState", spin) == "visible") return true;
    g_usleep(10000);
  }
  return false;
}

// Watches `view`'s loads: finished or failed since start().
class LoadWatch {
 public:
  explicit LoadWatch(WebKitWebView* view) : view_(view) {
    changed_ = g_signal_connect(view, "load-changed", G_CALLBACK(&LoadWatch::onChanged), this);
    failed_ = g_signal_connect(view, "load-failed", G_CALLBACK(&LoadWatch::onFailed), this);
  }
  ~LoadWatch() {
    g_signal_handler_disconnect(view_, changed_);
    g_signal_handler_disconnect(view_, failed_);
  }
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

  void start() {
    finished = false;
    error.clear();
  }
  bool finished = false;
  std::string error;

 private:
  static void onChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadWatch*>(data)->finished = true;
  }
  static gboolean onFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                           gpointer data) {
    auto* self = static_cast<LoadWatch*>(data);
    self->error = std::string(uri != nullptr ? uri : "") + ": " +
                  (error != nullptr ? error->message : "failed");
    return FALSE;
  }

  WebKitWebView* view_;
  gulong changed_ = 0, failed_ = 0;
};

struct Load {
  double seconds = 0;      // navigation start to the load event, in the page
  double wallSeconds = 0;  // the navigation's request to load-finished, outside
  long connections = 0;
};

// Shows the blank page with `navigate`, then the page of `count` sub-resources from `server`
// (written to `pagePath`), in `view`; fills `load`. An error's text, empty on success.
std::string measure(WebKitWebView* view, const std::function<void(const std::string&)>& navigate,
                    const std::filesystem::path& blankPath, const std::filesystem::path& pagePath,
                    bench::PageServer& server, int count, const Spin& spin, Load& load) {
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                    setup.tlsCertificate, "127.0.0.1");
  LoadWatch watch(view);
  navigate(blankPath.string());
  if (!spin([&] { return watch.finished || !watch.error.empty(); }, kLimit) ||
      !watch.error.empty()) {
    return "the blank page did not load " + watch.error;
  }
  if (!waitUntilShown(view, spin)) return "the page is not shown";

  const long number = ++setup.loads;
  writeFile(pagePath, pageFor(server.origin(), number, count));
  server.resetCounts();
  watch.start();
  const Clock::time_point begin = Clock::now();
  navigate(pagePath.string());
  bool ended = spin([&] { return watch.finished || !watch.error.empty(); }, kLimit);
  const Clock::time_point end = Clock::now();
  std::error_code ignored;
  std::string problem;
  if (!ended) {
    problem = "the page did not load within a minute";
  } else if (!watch.error.empty()) {
    problem = "the page failed: " + watch.error;
  } else if (std::optional<std::string> report = evaluate(view, kReport, spin); !report) {
    problem = "the page did not answer";
  } else {
    double loadEventStart = -1;
    int failed = -1, scripts = -1, sheets = -1;
    std::istringstream(*report) >> loadEventStart >> failed >> scripts >> sheets;
    const int expectedScripts = count / 3, expectedSheets = (count + 2) / 3;
    if (loadEventStart <= 0 || failed != 0 || scripts != expectedScripts ||
        sheets != expectedSheets || server.answered() < count) {
      problem = "the page did not load whole: " + std::to_string(server.answered()) + " of " +
                std::to_string(count) + " answered, the page says \"" + *report + "\"";
    } else {
      load.seconds = loadEventStart / 1000.0;
      load.wallSeconds = std::chrono::duration<double>(end - begin).count();
      load.connections = server.accepted();
    }
  }
  server.closeAll();
  std::filesystem::remove(pagePath, ignored);
  return problem;
}

// ---- The two kinds of view.

// The application launched in this process on `bundle`, with a home of its own, as one start of
// the program makes it (PorticoHarness.h does the same for the bridge benchmark).
class AppLaunch {
 public:
  ~AppLaunch() {
    shell_.reset();
    delegate_.reset();
    if (installed_) platform::install(std::move(previous_));
    loop_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  // An error's text, empty once the start page has loaded.
  std::string start(const std::filesystem::path& bundle) {
    std::string pattern = (setup.root / "home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "no home";
    home_ = pattern;
    base::Result<std::unique_ptr<platform::Platform>> services =
        app::makeLinuxPlatform({bundle, home_, std::nullopt, std::nullopt});
    if (!services.ok()) return services.error().localizedDescription();
    loop_ = (*services)->mainRunLoop;
    platform::Platform* installed = services->get();
    previous_ = platform::install(std::move(*services));
    installed_ = true;
    delegate_ = std::make_shared<app::AppDelegate>(app::AppDelegate::pluginRegistry(nullptr));
    installed->webViewFactory = app::webViewFactoryFor(delegate_);
    if (!delegate_->applicationDidFinishLaunchingWithOptions(nullptr)) return "no launch";
    base::Result<std::unique_ptr<platform::GtkShell>> made =
        platform::GtkShell::create(installed->application, &platform::WebKitGtkWebView::widgetOf);
    if (!made.ok()) return made.error().localizedDescription();
    shell_ = std::move(*made);
    if (base::Status shown = shell_->show(installed->application->keyWindow(), "page load bench");
        !shown.ok()) {
      return shown.error().localizedDescription();
    }
    if (!spin()([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
                kLimit)) {
      return "the start page did not load";
    }
    return {};
  }

  WebKitWebView* view() const {
    return WEBKIT_WEB_VIEW(platform::WebKitGtkWebView::widgetOf(*delegate_->webView()));
  }
  // Shows the file `path` as the application shows a page.
  void navigate(const std::string& path) {
    delegate_->webView()->loadRequest(
        platform::net::URLRequest(platform::net::URL::fileURLWithPath(path)));
  }
  Spin spin() const {
    return [loop = loop_](const std::function<bool()>& done, Clock::duration limit) {
      return loop->runUntil(done, std::chrono::duration_cast<platform::Duration>(limit));
    };
  }

 private:
  std::filesystem::path home_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::shared_ptr<app::AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
  std::unique_ptr<platform::Platform> previous_;
  bool installed_ = false;
};

// A bare WebKitGTK view on a fresh ephemeral website data manager, in a window of the app's size.
class BareView {
 public:
  BareView() {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  ~BareView() {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }
  BareView(const BareView&) = delete;
  BareView& operator=(const BareView&) = delete;

  WebKitWebView* view() const { return view_; }
  void navigate(const std::string& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(view_, uri);
    g_free(uri);
  }

 private:
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

// One fresh load of a page of `count` sub-resources on `side`; an error's text, empty on success.
std::string loadOnce(Side side, bool https, int count, Load& load) {
  bench::PageServer& server = https ? *setup.https : *setup.http;
  const std::string name = "load-" + std::to_string(setup.loads + 1) + ".html";
  if (side == Side::kBare) {
    BareView bare;
    return measure(
        bare.view(), [&](const std::string& path) { bare.navigate(path); },
        setup.barePages / "blank.html", setup.barePages / name, server, count, &spinContext, load);
  }
  const std::filesystem::path& bundle =
      side == Side::kFilter ? setup.filterBundle : setup.openBundle;
  AppLaunch launch;
  // The launch makes the view's network session.
  platform::WebKitGtkWebView::setFilterUnrestrictedSessions(side != Side::kNoFilter);
  std::string problem = launch.start(bundle);
  platform::WebKitGtkWebView::setFilterUnrestrictedSessions(true);
  if (!problem.empty()) return "the application did not start: " + problem;
  return measure(
      launch.view(), [&](const std::string& path) { launch.navigate(path); },
      bundle / "www/blank.html", bundle / "www" / name, server, count, launch.spin(), load);
}

void BM_PageLoad(benchmark::State& state, Side side, bool https, int count) {
  Measured& record = measured[caseName(https, count, side)];
  double connections = 0, wall = 0;
  for (auto _ : state) {
    Load load;
    if (std::string problem = loadOnce(side, https, count, load); !problem.empty()) {
      anyFailed = true;
      state.SkipWithError(problem.c_str());
      return;
    }
    state.SetIterationTime(load.seconds);
    connections += static_cast<double>(load.connections);
    wall += load.wallSeconds;
    record.seconds.push_back(load.seconds);
    record.connections.push_back(static_cast<double>(load.connections));
  }
  const auto loads = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["connections_per_load"] = connections / loads;
  state.counters["wall_ms"] = wall * 1000 / loads;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The medians and their ratios, per protocol and N whose four sides were all measured, on `out`.
void printSummary(FILE* out) {
  std::string rows;
  for (bool https : {false, true}) {
    for (int count : {200, kMostResources}) {
      double ms[4], connections[4];
      bool complete = true;
      for (Side side : kSides) {
        auto found = measured.find(caseName(https, count, side));
        complete = found != measured.end() && !found->second.seconds.empty();
        if (!complete) break;
        ms[static_cast<int>(side)] = median(found->second.seconds) * 1000;
        connections[static_cast<int>(side)] = median(found->second.connections);
      }
      if (!complete) continue;
      const double filter = ms[0], none = ms[1], bare = ms[2], all = ms[3];
      char row[240];
      std::snprintf(row, sizeof row,
                    "%-6s %5d %10.1f %10.1f %10.1f %10.1f %11.2f %11.2f %11.2f %11.2f  "
                    "%.0f/%.0f/%.0f/%.0f\n",
                    https ? "https" : "http", count, filter, none, all, bare, filter / none,
                    all / none, filter / bare, none / bare, connections[0], connections[1],
                    connections[3], connections[2]);
      rows += row;
    }
  }
  if (rows.empty()) return;
  std::fprintf(out,
               "\npage loads, median navigation start -> load event (ms); connections per load\n"
               "%-6s %5s %10s %10s %10s %10s %11s %11s %11s %11s  %s\n%s",
               "proto", "N", "filter", "no_filter", "all_filter", "bare", "filter/none", "all/none",
               "filter/bare", "none/bare", "connections filter/none/all/bare", rows.c_str());
}

// A copy of the application's bundle whose start page is blank and whose "ExternalHosts" holds
// `host` alone, with logging off.
bool makeBundle(const std::filesystem::path& bundle, const std::string& host) {
  std::error_code error;
  std::filesystem::create_directories(bundle.parent_path(), error);
  std::filesystem::copy(std::filesystem::path(PORTICO_SOURCE_DIR) / "bundle", bundle,
                        std::filesystem::copy_options::recursive, error);
  if (error) return false;
  writeFile(bundle / "www/blank.html", kBlankPage);
  std::string settings = readFile(bundle / "Portico.plist");
  auto replace = [&](const std::string& from, const std::string& until, const std::string& with) {
    size_t at = settings.find(from);
    size_t end = at == std::string::npos ? at : settings.find(until, at);
    if (end == std::string::npos) return false;
    settings.replace(at, end + until.size() - at, with);
    return true;
  };
  if (!replace("<key>indexurl</key>", "</string>",
               "<key>indexurl</key><string>blank.html</string>") ||
      !replace("<key>ExternalHosts</key>", "</array>",
               "<key>ExternalHosts</key><array><string>" + host + "</string></array>") ||
      !replace("<key>LogOutput</key>", "/>", "<key>LogOutput</key><false/>")) {
    return false;
  }
  writeFile(bundle / "Portico.plist", settings);
  return true;
}

// An error's text, empty when the bundles, pages, certificate and servers are ready.
std::string prepare() {
  if (!platform::GtkShell::initializeToolkit()) return "GTK cannot open the display";
  std::string pattern =
      (std::filesystem::temp_directory_path() / "portico-page-load-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
  setup.root = pattern;
  setup.filterBundle = setup.root / "filter/bundle";
  setup.openBundle = setup.root / "open/bundle";
  setup.barePages = setup.root / "bare";
  if (!makeBundle(setup.filterBundle, "127.0.0.1") || !makeBundle(setup.openBundle, "*")) {
    return "the bundles could not be made";
  }
  std::filesystem::create_directories(setup.barePages);
  writeFile(setup.barePages / "blank.html", kBlankPage);
  setup.certificate = bench::SelfSignedCertificate::make();
  if (setup.certificate.certificatePem.empty()) return "no certificate";
  GError* error = nullptr;
  setup.tlsCertificate =
      g_tls_certificate_new_from_pem(setup.certificate.certificatePem.c_str(), -1, &error);
  if (setup.tlsCertificate == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return "GIO refuses the certificate: " + message;
  }
  std::vector<std::pair<std::string, std::string>> bodies;
  for (int i = 0; i < kMostResources; ++i) {
    Resource resource = resourceFor(i);
    bodies.emplace_back(resource.type, std::move(resource.body));
  }
  setup.http = std::make_unique<bench::PageServer>(bodies, nullptr);
  setup.https = std::make_unique<bench::PageServer>(bodies, &setup.certificate);
  if (!setup.http->listening() || !setup.https->listening()) return "the servers cannot listen";
  // One untimed small load of each kind: the first web processes start from cold files.
  for (bool https : {false, true}) {
    for (Side side : kSides) {
      Load load;
      if (std::string problem = loadOnce(side, https, 30, load); !problem.empty()) {
        return caseName(https, 30, side) + ": " + problem;
      }
    }
  }
  return {};
}

}  // namespace
}  // namespace portico

int main(int argc, char** argv) {
  // Unless the command line says otherwise: one load per repetition (any load takes longer than
  // the minimum time), five repetitions of each case interleaved in a random order, aggregates
  // only (read the medians).
  portico::bench::BenchCommandLine commandLine(
      argc, argv,
      {"--benchmark_min_time=0.001", "--benchmark_repetitions=5",
       "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"});
  if (!commandLine.start() || !portico::bench::hasDisplay(commandLine.program())) return 1;
  // As the application's start does, before any thread: see nameTheXSessionBus().
  portico::platform::nameTheXSessionBus();
  // A TLS write to a connection the browser has closed must fail, not end the program.
  signal(SIGPIPE, SIG_IGN);
  using portico::Side;
  for (bool https : {false, true}) {
    for (int resources : {200, portico::kMostResources}) {
      for (Side side : portico::kSides) {
        benchmark::RegisterBenchmark(portico::caseName(https, resources, side).c_str(),
                                     &portico::BM_PageLoad, side, https, resources)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  int status = 0;
  if (std::string problem = portico::prepare(); !problem.empty()) {
    std::fprintf(stderr, "page_load_bench: %s\n", problem.c_str());
    status = 1;
  } else {
    if (commandLine.run() > 0) status = 1;
    // After the console report; beside a machine-readable one on standard output, on standard
    // error so that it stays whole.
    portico::printSummary(commandLine.given("--benchmark_format") &&
                                  !commandLine.given("--benchmark_format=console")
                              ? stderr
                              : stdout);
    if (portico::anyFailed) status = 1;
  }
  benchmark::Shutdown();
  portico::setup.http.reset();
  portico::setup.https.reset();
  if (portico::setup.tlsCertificate != nullptr) g_object_unref(portico::setup.tlsCertificate);
  std::error_code ignored;
  if (!portico::setup.root.empty()) std::filesystem::remove_all(portico::setup.root, ignored);
  return status;
}
