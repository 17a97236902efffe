// The host filter of a restricted view's network session (HostFilterProxy) against a direct
// connection, with curl in WebKit's place and a loopback server behind: a small request on a
// kept-alive connection, a small request on a connection of its own, and a 256 MiB body. Each
// case runs "direct" and "filtered"; the ratio of their items_per_second (bytes_per_second for the
// body) is what the filter costs.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchCommandLine.h"
#include "bench/LoopbackBenchServer.h"
#include "platform/webview/webkitgtk/HostFilterProxy.h"

namespace {

using portico::platform::HostFilterProxy;

constexpr uint64_t kBody = uint64_t{256} << 20;

portico::bench::LoopbackBenchServer& server() {
  static portico::bench::LoopbackBenchServer s;
  return s;
}

HostFilterProxy& filter() {
  static std::unique_ptr<HostFilterProxy> proxy = [] {
    auto started = HostFilterProxy::start(
        [](std::string_view host, uint16_t) { return host == "127.0.0.1"; }, {});
    if (!started.ok()) std::abort();
    return std::move(*started);
  }();
  return *proxy;
}

size_t discard(char*, size_t size, size_t count, void* received) {
  *static_cast<uint64_t*>(received) += size * count;
  return size * count;
}

// A curl handle for `path` of the server, through the filter when `filtered`.
CURL* handleFor(const std::string& path, bool filtered, uint64_t* received) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, server().url(path.c_str()).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, received);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (filtered) curl_easy_setopt(curl, CURLOPT_PROXY, filter().address().c_str());
  return curl;
}

void run(benchmark::State& state, CURL* curl, const uint64_t& received, uint64_t expected) {
  for (auto _ : state) {
    uint64_t before = received;
    if (curl_easy_perform(curl) != CURLE_OK || received - before != expected) {
      state.SkipWithError("the request failed");
      break;
    }
  }
}

void BM_SmallRequestKeptAlive(benchmark::State& state, bool filtered) {
  uint64_t received = 0;
  CURL* curl = handleFor("/small", filtered, &received);
  run(state, curl, received, portico::bench::kSmallBody);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  curl_easy_cleanup(curl);
}
BENCHMARK_CAPTURE(BM_SmallRequestKeptAlive, direct, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallRequestKeptAlive, filtered, true)->UseRealTime();

void BM_SmallRequestOwnConnection(benchmark::State& state, bool filtered) {
  uint64_t received = 0;
  CURL* curl = handleFor("/small", filtered, &received);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  run(state, curl, received, portico::bench::kSmallBody);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  curl_easy_cleanup(curl);
}
BENCHMARK_CAPTURE(BM_SmallRequestOwnConnection, direct, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallRequestOwnConnection, filtered, true)->UseRealTime();

void BM_LargeBody(benchmark::State& state, bool filtered) {
  uint64_t received = 0;
  CURL* curl = handleFor("/bytes/" + std::to_string(kBody), filtered, &received);
  run(state, curl, received, kBody);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  curl_easy_cleanup(curl);
}
BENCHMARK_CAPTURE(BM_LargeBody, direct, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeBody, filtered, true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return portico::bench::benchMain(argc, argv); }
