// Start-up: the time from exec to the first page's report, on
//   start/portico       the application with a copy of its bundle whose start page makes one
//                       bridge call (getConstantProperty) and reports once it is answered,
//   start/bare_webkit   a bare WebKitGTK program in C (start_bare) showing the same page in a
//                       window of the same size, which reports once the page has loaded (it has
//                       no bridge to call).
// The page reports by loading an image from a loopback server of the benchmark's own. Each case
// reports starts_per_s (items_per_second) and ui_cpu_ms, the CPU time the program's own process
// had used by the report. The program is ended after each start (SIGTERM, then SIGKILL). Both
// keep their files (the application's home, WebKit's caches) from one start to the next, as a
// user's second start does; one untimed start of each comes first.
//
// At rest: the same two programs, each started afresh, left alone once the page has reported:
//   idle/portico, idle/bare_webkit
// After --idle-settle-seconds (20, as a start leaves work behind it, such as the script engine's
// first collections; 1 in a smoke run) the program's processes (its own and those it started:
// WebKit's network and web processes) are watched for --idle-seconds (30; 1 in a smoke run), the
// case's time. Each reports cpu_pct (the CPU time all their threads used, as a
// percentage of one core), wakeups_per_s (the context switches of all their threads a second:
// each time one went to sleep or was put aside), rss_mb (their resident memory together, at the
// end), and each process's share: ui_rss_mb, network_rss_mb, web_rss_mb (the web processes
// together) and web_processes. Needs a display.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchCommandLine.h"
#include "bench/app/Processes.h"

extern char** environ;

namespace portico {
namespace {

constexpr int kWidth = 375, kHeight = 667;  // the built-in phone's screen
constexpr int kReportLimitMs = 60000;

// The start page: one bridge call where the container's bridge is, then the report.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Start</title><script src="portico.js"></script></head>
<body><h1>Start</h1><p id="state">Starting</p><script>
  function report() {
    document.getElementById('state').textContent = 'Started';
    new Image().src = 'http://127.0.0.1:@PORT@/ready';
  }
  if (window.Portico && typeof window.porticoPostMessage === 'function') {
    Portico.exec('com.portico.properties', 'getConstantProperty', [], { name: 'indexurl' },
                 report, report);
  } else {
    window.addEventListener('load', report);
  }
</script></body></html>
)";

struct Setup {
  std::filesystem::path root;
  int listener = -1;
  int port = 0;
  std::vector<std::string> portico;  // the argument lists
  std::vector<std::string> bare;
};
Setup setup;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool prepare() {
  setup.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (setup.listener < 0 || bind(setup.listener, reinterpret_cast<sockaddr*>(&address), length) ||
      listen(setup.listener, 16) ||
      getsockname(setup.listener, reinterpret_cast<sockaddr*>(&address), &length)) {
    return false;
  }
  setup.port = ntohs(address.sin_port);
  char pattern[] = "/tmp/portico-start-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  setup.root = pattern;
  std::error_code error;
  const std::filesystem::path bundle = setup.root / "bundle";
  std::filesystem::copy(std::filesystem::path(PORTICO_SOURCE_DIR) / "bundle", bundle,
                        std::filesystem::copy_options::recursive, error);
  if (error) return false;
  std::string page = kPage;
  page.replace(page.find("@PORT@"), 6, std::to_string(setup.port));
  writeFile(bundle / "www/start.html", page);
  std::string settings = readFile(bundle / "Portico.plist");
  const std::string index = "<string>index.html</string>";
  size_t at = settings.find(index);
  if (at == std::string::npos) return false;
  settings.replace(at, index.size(), "<string>start.html</string>");
  writeFile(bundle / "Portico.plist", settings);
  setup.portico = {PORTICO_PROGRAM, "--bundle", bundle.string(), "--home",
                   (setup.root / "home").string()};
  setup.bare = {START_BARE_PROGRAM, "file://" + (bundle / "www/start.html").string(),
                std::to_string(kWidth), std::to_string(kHeight)};
  return true;
}

// Waits up to `limitMs` for the page's report; false when none came.
bool awaitReport(int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd waiting{setup.listener, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    int connection = accept4(setup.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 5000) <= 0) break;
      ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    bool ready = request.rfind("GET /ready ", 0) == 0;
    const char* answer = ready ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                               : "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
    (void)!write(connection, answer, std::char_traits<char>::length(answer));
    close(connection);
    if (ready) return true;
  }
}

// The exit status of a program that LeakSanitizer found leaking at its end, in the sanitizer
// build's smoke run (the exitcode its LSAN_OPTIONS set; no program here gives it of its own).
constexpr int kLeakReportStatus = 23;

// Ends the program started as `pid`: SIGTERM, and SIGKILL when it has not ended in 10 seconds.
// Returns false when it ended with LeakSanitizer's report (one killed reports nothing).
bool end(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return !WIFEXITED(status) || WEXITSTATUS(status) != kLeakReportStatus;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return true;
}

// Starts `arguments` quietly; 0 when it could not be started.
pid_t spawnQuietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // What the program prints (the application logs its start) would only slow it down here.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  return spawned == 0 ? pid : 0;
}

// Starts `arguments` and waits for the report; the seconds it took and the program's CPU time by
// then. Negative when it failed, with `failure` saying why.
double startOnce(const std::vector<std::string>& arguments, double& cpuMs, std::string& failure) {
  auto begin = std::chrono::steady_clock::now();
  pid_t pid = spawnQuietly(arguments);
  if (pid == 0) {
    failure = "the program could not be started";
    return -1;
  }
  bool reported = awaitReport(kReportLimitMs);
  auto reportedAt = std::chrono::steady_clock::now();
  cpuMs = bench::cpuMilliseconds(pid);
  if (!end(pid)) {
    failure = "the program ended with LeakSanitizer's report";
    return -1;
  }
  if (!reported) {
    failure = "the page did not report";
    return -1;
  }
  return std::chrono::duration<double>(reportedAt - begin).count();
}

void runStarts(benchmark::State& state, const std::vector<std::string>& arguments) {
  double cpuTotal = 0;
  for (auto _ : state) {
    double cpuMs = 0;
    std::string failure;
    double seconds = startOnce(arguments, cpuMs, failure);
    if (seconds < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    cpuTotal += cpuMs;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ui_cpu_ms"] = cpuTotal / static_cast<double>(state.iterations());
}

void BM_Portico(benchmark::State& state) { runStarts(state, setup.portico); }
void BM_BareWebKit(benchmark::State& state) { runStarts(state, setup.bare); }

// How long a program at rest is left before it is watched, and watched (see the top).
int idleSettleSeconds = 20;
int idleSeconds = 30;

// What the processes of a program at rest used over a window.
struct RestFigures {
  double cpuPercent = 0;
  double wakeupsPerSecond = 0;
  double uiRssMiB = 0, networkRssMiB = 0, webRssMiB = 0;
  int webProcesses = 0;
};

// Starts `arguments`, waits for the report, lets the program settle and watches it at rest; false
// when it failed, with `failure` saying why.
bool watchAtRest(const std::vector<std::string>& arguments, RestFigures& figures,
                 std::string& failure) {
  pid_t pid = spawnQuietly(arguments);
  if (pid == 0) {
    failure = "the program could not be started";
    return false;
  }
  bool reported = awaitReport(kReportLimitMs);
  std::vector<bench::ThreadUse> before;
  std::vector<pid_t> processes;
  if (reported) {
    std::this_thread::sleep_for(std::chrono::seconds(idleSettleSeconds));
    processes = bench::processTree(pid);
    before = bench::threadUse(processes);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    std::vector<bench::ThreadUse> after = bench::threadUse(processes);
    const bench::ThreadUse used = bench::usedBetween(before, after);
    figures.cpuPercent = 100.0 * static_cast<double>(used.runNanoseconds) / 1e9 / idleSeconds;
    figures.wakeupsPerSecond = static_cast<double>(used.switches) / idleSeconds;
    for (pid_t process : processes) {
      const double rss = bench::residentMiB(process);
      const std::string name = bench::commandOf(process);
      if (process == pid) {
        figures.uiRssMiB = rss;
      } else if (name.rfind("WebKitNetwork", 0) == 0) {
        figures.networkRssMiB += rss;
      } else if (name.rfind("WebKitWebProces", 0) == 0) {
        figures.webRssMiB += rss;
        ++figures.webProcesses;
      }
    }
  }
  if (!end(pid)) {
    failure = "the program ended with LeakSanitizer's report";
    return false;
  }
  if (!reported) {
    failure = "the page did not report";
    return false;
  }
  // Figures over no page process would pass for a page that costs nothing.
  if (figures.webProcesses == 0) {
    failure = "no page process of the program was found";
    return false;
  }
  return true;
}

void runAtRest(benchmark::State& state, const std::vector<std::string>& arguments) {
  RestFigures total;
  for (auto _ : state) {
    RestFigures figures;
    std::string failure;
    if (!watchAtRest(arguments, figures, failure)) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(idleSeconds);
    total.cpuPercent += figures.cpuPercent;
    total.wakeupsPerSecond += figures.wakeupsPerSecond;
    total.uiRssMiB += figures.uiRssMiB;
    total.networkRssMiB += figures.networkRssMiB;
    total.webRssMiB += figures.webRssMiB;
    total.webProcesses += figures.webProcesses;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_pct"] = total.cpuPercent / runs;
  state.counters["wakeups_per_s"] = total.wakeupsPerSecond / runs;
  state.counters["rss_mb"] = (total.uiRssMiB + total.networkRssMiB + total.webRssMiB) / runs;
  state.counters["ui_rss_mb"] = total.uiRssMiB / runs;
  state.counters["network_rss_mb"] = total.networkRssMiB / runs;
  state.counters["web_rss_mb"] = total.webRssMiB / runs;
  state.counters["web_processes"] = total.webProcesses / runs;
}

void BM_IdlePortico(benchmark::State& state) { runAtRest(state, setup.portico); }
void BM_IdleBareWebKit(benchmark::State& state) { runAtRest(state, setup.bare); }

BENCHMARK(BM_Portico)
    ->Name("start/portico")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebKit)
    ->Name("start/bare_webkit")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePortico)
    ->Name("idle/portico")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleBareWebKit)
    ->Name("idle/bare_webkit")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace portico

int main(int argc, char** argv) {
  // The periods of the cases at rest, taken out of the arguments Google Benchmark reads.
  std::vector<char*> arguments{argv[0]};
  std::optional<int> settle, watched;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    std::optional<int>* period = argument.rfind("--idle-settle-seconds=", 0) == 0 ? &settle
                                 : argument.rfind("--idle-seconds=", 0) == 0      ? &watched
                                                                                  : nullptr;
    if (period == nullptr) {
      arguments.push_back(argv[i]);
      continue;
    }
    const int seconds = std::atoi(argv[i] + argument.find('=') + 1);
    if (seconds <= 0) {
      std::fprintf(stderr, "start_bench: %s takes a count of seconds.\n", argv[i]);
      return 1;
    }
    *period = seconds;
  }
  // Five repetitions of each case, interleaved so that whatever else the machine does falls on
  // both alike; read the medians.
  portico::bench::BenchCommandLine commandLine(
      static_cast<int>(arguments.size()), arguments.data(),
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
       "--benchmark_report_aggregates_only=true"});
  if (!commandLine.start() || !portico::bench::hasDisplay(commandLine.program())) return 1;
  // A smoke run only shows that the cases at rest work.
  portico::idleSettleSeconds = settle.value_or(commandLine.smokeRun() ? 1 : 20);
  portico::idleSeconds = watched.value_or(commandLine.smokeRun() ? 1 : 30);
  int status = 0;
  if (!portico::prepare()) {
    std::fprintf(stderr, "start_bench: the bundle or the loopback server could not be made.\n");
    status = 1;
  } else {
    double ignored = 0;
    std::string failure;
    if (portico::startOnce(portico::setup.portico, ignored, failure) < 0 ||
        portico::startOnce(portico::setup.bare, ignored, failure) < 0) {
      std::fprintf(stderr, "start_bench: %s.\n", failure.c_str());
      status = 1;
    } else {
      if (commandLine.run() > 0) status = 1;
    }
  }
  benchmark::Shutdown();
  std::error_code ignored;
  if (!portico::setup.root.empty()) std::filesystem::remove_all(portico::setup.root, ignored);
  return status;
}
