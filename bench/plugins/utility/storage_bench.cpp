// "SELECT * FROM t" on one 100,000-row table of five columns (integers, reals, texts with
// non-ASCII letters and quotes, some NULLs): through the storage plug-in's executeSql action
// (open, query and JSON text on the plug-in's worker, callback script handed to the web view on
// the main loop) as query_100k_json/portico, and through `sqlite3 -json <file> "SELECT * FROM t"`
// with its whole output read from a pipe as query_100k_json/sqlite3_shell. Both report
// items_per_second (rows per second of wall-clock time). Each case runs warm, five times
// (bench/WarmMedian.h); read the medians. Target: portico's time ≤ 1.0 × the shell's.
//
// The web view is the fake one with its script log off: it hands the callback script to the
// bench uncopied, so the figure is the plug-in's work and not a fake's copy of a 14 MB script.
// The database lives in a temporary folder that is removed when the program ends.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "bench/TemporaryFolder.h"
#include "bench/WarmMedian.h"
#include "container/PluginContext.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/utility/ZarnStorageManager.h"

namespace portico {
namespace {

constexpr int kRows = 100000;

// A sandbox in a temporary folder holding Documents/bench.db, made once.
const std::filesystem::path& home() {
  static const bench::TemporaryFolder folder("storage_bench");
  static const bool made = [] {
    const std::filesystem::path& dir = folder.path();
    std::filesystem::create_directories(dir / "Documents");
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "Documents" / "bench.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "CREATE TABLE t (id INTEGER, price REAL, name TEXT, note TEXT, qty INTEGER);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_double(insert, 2, i * 1.25 + 0.1);
      std::string name = "Kund\xC3\xA9 \xE5\x90\x8D\xE5\xAD\x97 \"" + std::to_string(i) + "\" it's";
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      if (i % 7 == 0) {
        sqlite3_bind_null(insert, 4);
      } else {
        std::string note = "note " + std::to_string(i * 31) + " \xC3\xBC\\ber";
        sqlite3_bind_text(insert, 4, note.c_str(), -1, SQLITE_TRANSIENT);
      }
      if (i % 5 == 0) {
        sqlite3_bind_null(insert, 5);
      } else {
        sqlite3_bind_int64(insert, 5, static_cast<int64_t>(i) * 1000003);
      }
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
  }();
  (void)made;
  return folder.path();
}

// Rows per second of wall-clock time: most of the shell's work happens in its own process, which
// the benchmark thread's CPU time does not see.
void setWallClockRate(benchmark::State& state, std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["items_per_second"] = benchmark::Counter(
      seconds > 0 ? static_cast<double>(state.iterations()) * kRows / seconds : 0);
}

void portico(benchmark::State& state) {
  auto webView = std::make_shared<platform::FakeWebView>();
  webView->setRecordsScripts(false);
  size_t answers = 0;
  size_t bytes = 0;
  webView->setScriptHandler([&](std::string_view script) -> std::optional<std::string> {
    if (script.substr(0, 64).find("Portico.callbackSuccess('cb'") != std::string_view::npos) {
      ++answers;
      bytes += script.size();
    }
    return std::nullopt;
  });
  std::shared_ptr<platform::GlibRunLoop> loop = platform::GlibRunLoop::createForMainThread();
  container::PluginContext context;
  context.webView = webView;
  context.platform.mainRunLoop = loop;
  context.platform.notificationCenter = std::make_shared<platform::NotificationCenter>();
  context.platform.sandbox = std::make_shared<platform::Sandbox>(home());
  plugins::ZarnStorageManager plugin(context);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    base::ArrayRef arguments = base::Array::make({base::Value("cb")});
    base::DictionaryRef options = base::Dictionary::make(
        {{"fileName", base::Value("bench")}, {"sql", base::Value("SELECT * FROM t")}});
    const size_t before = answers;
    plugin.executeSql(*arguments, *options);
    if (!loop->runUntil([&] { return answers == before + 1; }, std::chrono::minutes(1))) {
      state.SkipWithError("the query did not answer");
      break;
    }
  }
  setWallClockRate(state, started);
  state.counters["script_bytes"] = benchmark::Counter(
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

void sqlite3_shell(benchmark::State& state) {
  const std::string command =
      "sqlite3 -json '" + (home() / "Documents" / "bench.db").string() + "' 'SELECT * FROM t'";
  std::string output;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("sqlite3 could not be started");
      break;
    }
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (pclose(pipe) != 0 || output.empty()) {
      state.SkipWithError("sqlite3 failed (is the sqlite3 shell installed?)");
      break;
    }
  }
  setWallClockRate(state, started);
  state.counters["output_bytes"] = benchmark::Counter(static_cast<double>(output.size()));
}

BENCHMARK(portico)->Name("query_100k_json/portico")->Unit(benchmark::kMillisecond);
BENCHMARK(sqlite3_shell)->Name("query_100k_json/sqlite3_shell")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace portico

int main(int argc, char** argv) { return portico::bench::warmMedianMain(argc, argv); }
