// Storing the cookies of many sites, 20 cookies a site, in this system's cookie store (each cookie
// from one Set-Cookie line) and in libcurl's cookie engine. The rate per cookie stays about
// the same from 20,000 to 40,000 cookies when storing costs the same whatever the store holds.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCommandLine.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/URL.h"

namespace {

namespace net = portico::platform::net;

constexpr int kCookiesPerSite = 20;

std::string hostOf(int cookie) {
  std::string host = "www.s";
  host += std::to_string(cookie / kCookiesPerSite);
  host += ".test";
  return host;
}

std::string pairOf(int cookie) {
  std::string pair = "c";
  pair += std::to_string(cookie);
  pair += "=value";
  return pair;
}

void storePortico(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<net::URL> urls;
  std::vector<net::HTTPHeaderFields> responses;
  for (int i = 0; i < count; ++i) {
    urls.push_back(*net::URL::parse("http://" + hostOf(i) + "/"));
    responses.push_back(net::HTTPHeaderFields{{"Set-Cookie", pairOf(i) + "; Path=/"}});
  }
  for (auto _ : state) {
    net::CookieStorage storage([] { return portico::base::Date{1'700'000'000}; });
    for (int i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(storage.setCookiesFromResponseHeaders(responses[i], urls[i]));
    }
    state.PauseTiming();
    const bool complete = storage.cookies().size() == static_cast<size_t>(count);
    state.ResumeTiming();
    if (!complete) {
      state.SkipWithError("not every cookie was stored");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// libcurl takes at most 50 Set-Cookie lines per transfer, so its engine is given the cookies the
// way it loads them otherwise: a cookie file (Netscape format, one cookie a line, parsed and
// stored line by line).
void storeLibcurl(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  char path[] = "/tmp/cookie_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  {
    std::ofstream file(path);
    for (int i = 0; i < count; ++i) {
      file << hostOf(i) << "\tFALSE\t/\tFALSE\t0\tc" << i << "\tvalue\n";
    }
  }
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, path);
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "RELOAD");
    state.PauseTiming();
    curl_slist* stored = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &stored);
    int n = 0;
    for (curl_slist* item = stored; item; item = item->next) ++n;
    curl_slist_free_all(stored);
    state.ResumeTiming();
    curl_easy_cleanup(easy);
    if (n != count) {
      state.SkipWithError("not every cookie was stored");
      break;
    }
  }
  unlink(path);
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(storePortico)
    ->Name("cookie_store/portico")
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(storeLibcurl)
    ->Name("cookie_store/libcurl")
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = portico::bench::benchMain(argc, argv);
  curl_global_cleanup();
  return status;
}
