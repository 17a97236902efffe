// downloadFile of a 256 MB body from a loopback server into Documents through the file transfer
// plug-in, next to a libcurl easy handle writing the same body to a file. Each side reports its
// throughput (bytes_per_second, items_per_second) and how far the process's peak resident memory
// grew while it ran ("peak_growth_MB": a streamed download keeps it small). Each case runs warm,
// five times (bench/WarmMedian.h); read the medians. The temporary folder is removed at exit.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LinuxPlatform.h"
#include "base/Value.h"
#include "bench/TemporaryFolder.h"
#include "bench/WarmMedian.h"
#include "container/PluginContext.h"
#include "platform/Platform.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/device/PTFileTransfer.h"

namespace {

namespace fs = std::filesystem;
// Works out to 256 × 1,048,576 = 268,435,456 bytes. The announced Content-Length, the sending
// loop, the size checks and the reported rates all use it, so the body can be resized here alone.
constexpr size_t kBody = size_t{256} << 20;

// Answers every request on 127.0.0.1 with a kBody-byte body sent from one repeated 1 MB buffer,
// so its own memory stays flat. One thread per connection; the connection closes after the body.
class BodyServer {
 public:
  BodyServer() : chunk_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one at bind. getsockname then reads the
    // chosen port back, and the URL can only be built after that.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/body";
    // Runs until accept4 returns a negative value, which is how the destructor's shutdown of the
    // listening socket ends it. Only this thread adds to workers_ while it runs.
    acceptor_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        workers_.emplace_back([this, c] { answer(c); });
      }
    });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is joined before the workers because it may still be appending to workers_.
    // Walking the vector is only sound once that thread has ended.
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
  }
  const std::string& url() const { return url_; }

 private:
  void answer(int c) {
    char request[4096];
    std::string head;
    // A request can arrive in several pieces and the blank line can straddle two of them, so the
    // search runs over everything gathered so far and not over the latest read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, request, sizeof request, 0);
      if (n <= 0) break;
      head.append(request, static_cast<size_t>(n));
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a client that hung up return an error, where SIGPIPE would by
    // default end the whole benchmark process.
    bool ok = ::send(c, response.data(), response.size(), MSG_NOSIGNAL) > 0;
    for (size_t sent = 0; ok && sent < kBody;) {
      // A send may take fewer bytes than offered, so the count advances by what was accepted. The
      // next send starts at the front of the chunk again, which is harmless because every byte is
      // the same. With full sends the loop runs 256 times.
      size_t n = std::min(chunk_.size(), kBody - sent);
      ssize_t w = ::send(c, chunk_.data(), n, MSG_NOSIGNAL);
      ok = w > 0;
      if (ok) sent += static_cast<size_t>(w);
    }
    ::close(c);
  }

  std::string chunk_;
  int fd_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Linux gives ru_maxrss in kilobytes, hence the division by 1024. It is a high-water mark for the
// whole process and never falls, so the growth between two readings is zero when the work between
// them stays below an earlier peak.
double peakRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Fixture {
  fs::path root;
  std::shared_ptr<portico::platform::GlibRunLoop> loop;
  std::unique_ptr<portico::plugins::PTFileTransfer> plugin;
  std::shared_ptr<portico::platform::FakeWebView> page;
  BodyServer server;
};

// Both benchmarks share one fixture, built by whichever runs first. The static initialiser runs
// once, so the server and the installed platform are set up outside the timed loops of later
// calls.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    // The fixture itself stays (its server threads run to the end); its folder goes.
    static const portico::bench::TemporaryFolder folder("portico-transfer-bench");
    made->root = folder.path();
    fs::create_directories(made->root / "bundle");
    std::ofstream(made->root / "bundle/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.portico.bench</string></dict></plist>\n";
    portico::app::LinuxPlatformOptions options;
    options.bundlePath = made->root / "bundle";
    options.home = made->root / "home";
    auto services = portico::app::makeLinuxPlatform(options);
    if (!services.ok()) std::abort();
    made->loop =
        std::dynamic_pointer_cast<portico::platform::GlibRunLoop>((*services)->mainRunLoop);
    portico::container::PluginContext context;
    made->page = std::make_shared<portico::platform::FakeWebView>();
    context.webView = made->page;
    // Has to come before the install call below, which moves the platform out of services.
    context.platform = **services;
    portico::platform::install(std::move(*services));
    made->plugin = std::make_unique<portico::plugins::PTFileTransfer>(context);
    return made;
  }();
  return *f;
}

void BM_PluginDownloadFile(benchmark::State& state) {
  Fixture& f = fixture();
  double growth = 0;
  for (auto _ : state) {
    // Clears the previous iteration's result, so the size check further down can only be met by
    // this download. On the first iteration there is no such file and remove just returns false.
    fs::remove(f.root / "home/Documents/body.bin");
    f.page->clearEvaluatedScripts();
    double before = peakRssMegabytes();
    auto arguments = portico::base::Array::make();
    arguments->append("cb");
    auto options =
        portico::base::Dictionary::make({{"url", f.server.url()}, {"filename", "body.bin"}});
    f.plugin->downloadFile(*arguments, *options);
    // The download finishes while this loop runs, and the count of running transfers falling to
    // zero marks the end. The hour is only a limit on the wait; whether the download worked is
    // judged by the file size afterwards.
    f.loop->runUntil([&] { return f.plugin->runningTransfers() == 0; }, std::chrono::hours(1));
    // Keeps the largest growth of any iteration. Since the peak never falls, later iterations
    // often add nothing, and reporting the last one would lose the figure.
    growth = std::max(growth, peakRssMegabytes() - before);
    if (fs::file_size(f.root / "home/Documents/body.bin") != kBody) {
      state.SkipWithError("the download did not save the whole body");
    }
    // The progress scripts are not what is measured.
    f.page->clearEvaluatedScripts();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_growth_MB"] = growth;
}
BENCHMARK(BM_PluginDownloadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// fwrite returns whole elements, and multiplying by size turns that into the byte count libcurl
// expects. A short write gives a different number from the one passed in, so libcurl aborts the
// transfer and the return code check reports it.
size_t writeToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

void BM_CurlEasyToFile(benchmark::State& state) {
  Fixture& f = fixture();
  double growth = 0;
  for (auto _ : state) {
    double before = peakRssMegabytes();
    fs::path target = f.root / "curl.bin";
    FILE* file = std::fopen(target.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, f.server.url().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Closing flushes what stdio still buffers, so it must precede the file_size check. It also
    // keeps the cost of the last write inside the timed iteration.
    std::fclose(file);
    if (rc != CURLE_OK || fs::file_size(target) != kBody) state.SkipWithError("curl failed");
    growth = std::max(growth, peakRssMegabytes() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_growth_MB"] = growth;
}
BENCHMARK(BM_CurlEasyToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return portico::bench::warmMedianMain(argc, argv); }
