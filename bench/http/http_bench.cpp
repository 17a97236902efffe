// The request engine against libcurl on loopback: sequential kept-alive GETs of a 1 KB body, a
// 1 GB download written to a file, and uploads and downloads under a bandwidth limit (each side
// reports the rate it reached and its ratio to the limit; the download's reference is the limit
// itself, see throttledLibcurl). Each benchmark reports the process's peak resident memory.
// Benchmarks whose iteration takes long report the median of repetitions (a smoke run runs each
// case once).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/LinuxPlatform.h"
#include "bench/BenchCommandLine.h"
#include "bench/LoopbackBenchServer.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/Platform.h"
#include "platform/runloop/glib/GlibRunLoop.h"

namespace {

using portico::http::WireHTTPRequest;

using portico::bench::kLargeBody;
using portico::bench::kSmallBody;

portico::bench::LoopbackBenchServer& server() {
  static portico::bench::LoopbackBenchServer s;
  return s;
}

// The engine reports to the main loop of the calling thread.
portico::platform::GlibRunLoop& mainLoop() {
  static std::shared_ptr<portico::platform::GlibRunLoop> loop = [] {
    // The application's own platform set over a throw-away bundle and home.
    char pattern[] = "/tmp/portico-http-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "bundle");
    std::ofstream(root / "bundle/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.portico.bench</string></dict></plist>\n";
    auto p = portico::app::makeLinuxPlatform({root / "bundle", root / "home"});
    if (!p.ok()) std::abort();
    auto l = std::dynamic_pointer_cast<portico::platform::GlibRunLoop>((*p)->mainRunLoop);
    portico::http::WireHTTPContext::install(
        portico::http::WireHTTPContext::create(portico::http::WireHTTPContext::servicesFrom(**p)));
    portico::platform::install(std::move(*p));
    return l;
  }();
  return *loop;
}

double peakRssMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Runs one engine request to its end; false when it failed.
bool runEngine(const std::shared_ptr<WireHTTPRequest>& r) {
  bool done = false;
  bool ok = false;
  r->setCompletionBlock([&] { done = ok = true; });
  r->setFailedBlock([&] { done = true; });
  r->startAsynchronous();
  mainLoop().runUntil([&] { return done; }, std::chrono::hours(48));  // unbounded
  return ok;
}

// Blocking requests on the calling thread, as curl_easy_perform() is; `async` runs them through
// the shared queue and the network thread instead, with the results delivered to the main loop.
void getKeepAlive(benchmark::State& state, bool async) {
  mainLoop();
  std::string url = server().url("/small");
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = WireHTTPRequest::requestWithURL(portico::platform::net::URL::parse(url));
    bool ok = true;
    if (async) {
      ok = runEngine(r);
    } else {
      r->startSynchronous();
      ok = !r->error();
    }
    if (!ok || !r->rawResponseData()) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += r->rawResponseData()->size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}

size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

void get_keepalive_engine(benchmark::State& state) { getKeepAlive(state, false); }
void get_keepalive_engine_async(benchmark::State& state) { getKeepAlive(state, true); }

void get_keepalive_libcurl(benchmark::State& state) {
  std::string url = server().url("/small");
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  uint64_t bytes = 0;
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    bytes += body.size();
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}

std::string downloadPath() {
  return (std::filesystem::temp_directory_path() / ("http_bench_" + std::to_string(::getpid())))
      .string();
}

void download_1g_engine(benchmark::State& state) {
  mainLoop();
  std::string url = server().url("/large");
  std::string path = downloadPath();
  for (auto _ : state) {
    auto r = WireHTTPRequest::requestWithURL(portico::platform::net::URL::parse(url));
    r->setDownloadDestinationPath(path);
    r->setTimeOutSeconds(60);
    if (!runEngine(r) || std::filesystem::file_size(path) != kLargeBody) {
      state.SkipWithError("download failed");
      break;
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}

size_t toFile(char* p, size_t size, size_t n, void* user) {
  return std::fwrite(p, size, n, static_cast<std::FILE*>(user)) * size;
}

void download_1g_libcurl(benchmark::State& state) {
  std::string url = server().url("/large");
  std::string path = downloadPath();
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, toFile);
  // The same read size as the engine's (libcurl's default is 16 KB).
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262144L);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
    CURLcode rc = curl_easy_perform(curl);
    std::fclose(f);
    if (rc != CURLE_OK || std::filesystem::file_size(path) != kLargeBody) {
      state.SkipWithError("curl download failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}

// --- Under a bandwidth limit. ---

// Each transfer carries this many seconds' worth of bytes at the limit.
constexpr double kThrottledSeconds = 1.5;

uint64_t throttledBytes(int64_t limit) {
  return static_cast<uint64_t>(static_cast<double>(limit) * kThrottledSeconds);
}

// The rate one transfer reached, and its ratio to the limit, as counters.
void reportRate(benchmark::State& state, uint64_t bytes, double seconds) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  const double rate = static_cast<double>(bytes) / seconds;
  state.counters["limit_bytes_per_second"] = static_cast<double>(state.range(0));
  state.counters["rate_to_limit"] = rate / static_cast<double>(state.range(0));
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}

using SteadyClock = std::chrono::steady_clock;

void throttledEngine(benchmark::State& state, bool upload) {
  mainLoop();
  const uint64_t bytes = throttledBytes(state.range(0));
  const std::string url =
      upload ? server().url("/upload") : server().url(("/bytes/" + std::to_string(bytes)).c_str());
  const portico::base::Bytes body(upload ? bytes : 0, 'u');
  WireHTTPRequest::setMaxBandwidthPerSecond(static_cast<uint64_t>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    auto r = WireHTTPRequest::requestWithURL(portico::platform::net::URL::parse(url));
    r->setTimeOutSeconds(60);
    if (upload) r->appendPostData(body);
    auto started = SteadyClock::now();
    bool ok = runEngine(r);
    seconds += std::chrono::duration<double>(SteadyClock::now() - started).count();
    if (!ok || r->responseStatusCode() != 200 ||
        (!upload && (!r->rawResponseData() || r->rawResponseData()->size() != bytes))) {
      state.SkipWithError("throttled transfer failed");
      break;
    }
  }
  WireHTTPRequest::setMaxBandwidthPerSecond(0);
  reportRate(state, bytes, seconds / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}

void upload_throttled_engine(benchmark::State& state) { throttledEngine(state, true); }
void download_throttled_engine(benchmark::State& state) { throttledEngine(state, false); }

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl's download limit does not hold a transfer of these sizes to it on loopback. It pauses
// between turns of reads while the bytes so far are ahead of the limit, and one turn reads on
// (up to a hundred reads) while the socket has more; the server fills the socket at once, so that
// 150 KB at 100 kB/s came in one turn in about 1.5 ms, and with the smallest reads libcurl allows
// (1 KB) the last 50 KB still came in one turn after the first 100 KB's second. The download
// reference is therefore the limit itself: libcurl's transfer with its limit set, held to the time
// the limit gives its bytes when it ends sooner. Its bytes_per_second and rate_to_limit are the
// limit's (1) unless libcurl is slower; `unheld_rate_to_limit` is what libcurl reached.
void throttledLibcurl(benchmark::State& state, bool upload) {
  const uint64_t bytes = throttledBytes(state.range(0));
  const std::string url =
      upload ? server().url("/upload") : server().url(("/bytes/" + std::to_string(bytes)).c_str());
  const std::string body(upload ? bytes : 0, 'u');
  CURL* curl = curl_easy_init();
  curl_slist* expect = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (upload) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes));
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(state.range(0)));
    // Small sends, so that curl's own limit is not thrown off by one large first buffer.
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    // The body goes at once, as the engine's does (no wait for "100 Continue").
    expect = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, expect);
  } else {
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(state.range(0)));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 16384L);
  }
  const auto atLimit =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
          static_cast<double>(bytes) / static_cast<double>(state.range(0))));
  double seconds = 0;
  double unheldSeconds = 0;
  for (auto _ : state) {
    auto started = SteadyClock::now();
    CURLcode rc = curl_easy_perform(curl);
    unheldSeconds += std::chrono::duration<double>(SteadyClock::now() - started).count();
    if (!upload) std::this_thread::sleep_until(started + atLimit);
    seconds += std::chrono::duration<double>(SteadyClock::now() - started).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError("curl throttled transfer failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(expect);
  const double transfers = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  reportRate(state, bytes, seconds / transfers);
  if (!upload) {
    state.counters["unheld_rate_to_limit"] = static_cast<double>(bytes) /
                                             (unheldSeconds / transfers) /
                                             static_cast<double>(state.range(0));
  }
}

void upload_throttled_libcurl(benchmark::State& state) { throttledLibcurl(state, true); }
void download_throttled_libcurl(benchmark::State& state) { throttledLibcurl(state, false); }

// Registers the cases. Those whose iteration takes long run one iteration per repetition, and
// repeat (the median of the repetitions is the figure) when `repeat`; a smoke run runs every case
// once.
void registerCases(bool repeat) {
  auto plain = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  plain("get_keepalive/engine", get_keepalive_engine);
  plain("get_keepalive/engine_async", get_keepalive_engine_async);
  plain("get_keepalive/libcurl", get_keepalive_libcurl);
  // A download takes long: the first repetition warms up (connection, page cache, allocator), and
  // the median of five is the figure.
  auto slow = [repeat](const char* name, void (*fn)(benchmark::State&), int repetitions) {
    auto* b = benchmark::RegisterBenchmark(name, fn)
                  ->Unit(benchmark::kMillisecond)
                  ->Iterations(1)
                  ->UseRealTime();
    if (repeat) b->Repetitions(repetitions);
    return b;
  };
  slow("download_1g/engine", download_1g_engine, 5);
  slow("download_1g/libcurl", download_1g_libcurl, 5);
  // Limits from 100 kB/s to 4 MB/s.
  using Case = std::pair<const char*, void (*)(benchmark::State&)>;
  for (auto [name, fn] : {Case{"upload_throttled/engine", upload_throttled_engine},
                          Case{"upload_throttled/libcurl", upload_throttled_libcurl},
                          Case{"download_throttled/engine", download_throttled_engine},
                          Case{"download_throttled/libcurl", download_throttled_libcurl}}) {
    auto* b = slow(name, fn, 3);
    for (int64_t limit : {100000, 1000000, 4000000}) b->Arg(limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only the aggregates of repeated cases are reported (read the medians), unless the command
  // line says otherwise.
  portico::bench::BenchCommandLine commandLine(argc, argv,
                                               {"--benchmark_report_aggregates_only=true"});
  if (!commandLine.start()) return 1;
  registerCases(!commandLine.smokeRun());
  size_t failed = commandLine.run();
  benchmark::Shutdown();
  // The engine ends before the process's clean-up: its context closes its connections and stops
  // its thread while everything it uses is still there.
  portico::http::WireHTTPContext::install(nullptr);
  return failed == 0 ? 0 : 1;
}
