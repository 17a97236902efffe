// The request engine against libcurl on loopback: sequential kept-alive GETs of a 1 KB body, and
// a 1 GB download written to a file. Each benchmark reports the process's peak resident memory.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LinuxPlatform.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/Platform.h"
#include "platform/runloop/glib/GlibRunLoop.h"

namespace {

using portico::http::WireHTTPRequest;

constexpr uint64_t kSmallBody = 1024;
constexpr uint64_t kLargeBody = uint64_t{1} << 30;

// A minimal kept-alive HTTP/1.1 server on 127.0.0.1: "/small" answers 1 KB, "/large" 1 GB sent
// from one repeated buffer (so the server's own memory stays flat). One thread per connection.
class BenchServer {
 public:
  BenchServer() : chunk_(1 << 20, 'x'), small_(kSmallBody, 's') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~BenchServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  static bool sendAll(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char buf[8192];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      bool large = pending.compare(0, 11, "GET /large ") == 0;
      pending.erase(0, end + 4);
      uint64_t length = large ? kLargeBody : kSmallBody;
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(length) + "\r\n\r\n";
      if (!large) head += small_;
      if (!sendAll(c, head.data(), head.size())) break;
      for (uint64_t sent = 0; large && sent < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), length - sent));
        if (!sendAll(c, chunk_.data(), n)) break;
        sent += n;
      }
    }
    ::close(c);
  }

  std::string chunk_;
  std::string small_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

BenchServer& server() {
  static BenchServer s;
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

}  // namespace

BENCHMARK(get_keepalive_engine)
    ->Name("get_keepalive/engine")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(get_keepalive_engine_async)
    ->Name("get_keepalive/engine_async")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(get_keepalive_libcurl)
    ->Name("get_keepalive/libcurl")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(download_1g_engine)
    ->Name("download_1g/engine")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(download_1g_libcurl)
    ->Name("download_1g/libcurl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
