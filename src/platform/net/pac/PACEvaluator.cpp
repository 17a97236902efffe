// PAC scripts run in a process of their own, the portico-pac program, one per evaluation: its
// interpreter only checks its time limit between byte codes, so one long native call (a regular
// expression that backtracks, say) would overrun it, and a thread cannot be stopped. A process
// can: the calling thread kills it at the limit. The process is a new program, not a fork of this
// one, which may hold locks in other threads (see helper/PACHelper.cpp).
#include "platform/net/PACEvaluator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "base/Text.h"
#include "base/Thread.h"
#include "platform/net/pac/PACProtocol.h"

extern char** environ;

namespace portico::platform::net {
namespace {

using SteadyClock = std::chrono::steady_clock;
using pac::Job;
using pac::Message;
using pac::Moment;

// How long the evaluation's process may take to be made and to start running.
constexpr std::chrono::milliseconds kPACStartAllowance{30000};

base::Error evaluationError(std::string_view reason) {
  return base::Error::withDescription(
      kPACEvaluatorErrorDomain, 1,
      "The proxy auto-configuration script failed: " + std::string(reason));
}

base::Error overTimeError() { return evaluationError("it ran longer than the time limit"); }

// A name look-up that gives up at `deadline` (empty then; the look-up itself finishes on its own
// thread and is dropped). An empty text when the name has no IPv4 address.
std::optional<std::string> resolve(const std::string& host, SteadyClock::time_point deadline) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = result->get_future();
  base::startThread([host, result] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string text;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list) {
      char buffer[INET_ADDRSTRLEN];
      auto* in = reinterpret_cast<sockaddr_in*>(list->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) text = buffer;
    }
    if (list) freeaddrinfo(list);
    result->set_value(text);
  }).detach();
  if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// The caller's side: serves the child's look-ups and log lines until it answers, fails or runs
// out of time, then kills and reaps it whatever state it is in.
base::Result<std::vector<ProxyEntry>> superviseChild(pid_t pid, int channel, const Job& job) {
  std::optional<base::Result<std::vector<ProxyEntry>>> outcome;
  std::string buffer;
  size_t consumed = 0;
  // An answer is a text on the child's heap, so nothing longer can come.
  const size_t longest = job.heapBytes + 1024;
  // Until the child says it runs, it has the start allowance; then the script's own limit.
  SteadyClock::time_point deadline = job.startDeadline;
  while (!outcome) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      outcome = overTimeError();
      break;
    }
    pollfd ready{channel, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (polled < 0 && errno != EINTR) {
      outcome = evaluationError("its process could not be watched");
      break;
    }
    if (polled <= 0) continue;
    char chunk[16384];
    ssize_t n = ::recv(channel, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      outcome = evaluationError("its process ended without an answer");
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    while (!outcome && buffer.size() - consumed >= pac::kFrameHeader) {
      uint32_t size;
      std::memcpy(&size, buffer.data() + consumed + 1, sizeof size);
      if (size > longest) {
        outcome = evaluationError("its process sent too much");
        break;
      }
      if (buffer.size() - consumed < pac::kFrameHeader + size) break;
      auto type = static_cast<Message>(buffer[consumed]);
      std::string payload = buffer.substr(consumed + pac::kFrameHeader, size);
      consumed += pac::kFrameHeader + size;
      switch (type) {
        case Message::kLog:
          base::log(payload);
          break;
        case Message::kResolve: {
          std::optional<std::string> address = resolve(payload, deadline);
          if (!address) {
            outcome = overTimeError();
          } else {
            // A child that is gone shows up as the end of the stream on the next read.
            (void)pac::sendMessage(channel, Message::kResolved, *address);
          }
          break;
        }
        case Message::kStarted:
          deadline = SteadyClock::now() + job.timeLimit;
          break;
        case Message::kAnswer:
          outcome = parsePACAnswer(payload);
          break;
        case Message::kFailure:
          outcome = evaluationError(payload);
          break;
        default:
          outcome = evaluationError("its process sent an unknown message");
          break;
      }
    }
    buffer.erase(0, consumed);
    consumed = 0;
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return *outcome;
}

Moment momentOf(const std::tm& t) {
  return {t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_hour, t.tm_min, t.tm_sec};
}

// A descriptor closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The program that runs evaluations: installed beside the application (in
// <prefix>/libexec/portico/ for <prefix>/bin/portico), else the one this build made. Empty when
// neither is there.
const std::string& helperProgram() {
  static const std::string program = [] {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::filesystem::path installed =
          self.parent_path().parent_path() / "libexec" / "portico" / "portico-pac";
      if (::access(installed.c_str(), X_OK) == 0) return installed.string();
    }
    if (::access(PORTICO_PAC_HELPER_BUILD_PATH, X_OK) == 0) {
      return std::string(PORTICO_PAC_HELPER_BUILD_PATH);
    }
    base::log("PAC: the program portico-pac was not found; proxy scripts cannot be run");
    return std::string();
  }();
  return program;
}

// The job in an anonymous file the program reads it from; an empty descriptor when it cannot be
// written.
Descriptor jobFileOf(const Job& job) {
  Descriptor file(::memfd_create("portico-pac-job", MFD_CLOEXEC));
  if (!file) return file;
  std::string bytes = pac::encodeJob(job);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Descriptor();
    data += n;
    left -= static_cast<size_t>(n);
  }
  return file;
}

// Starts the program with `channel` and `jobFile` as its descriptors 3 and 4 and nothing else
// open but standard input, output and error: connections and files this process has open are
// none of its business, and must close when this process closes them. posix_spawn runs only
// system calls between making the process and loading the program, so no lock another thread
// holds can stop it.
std::optional<pid_t> spawnHelper(const std::string& program, int channel, int jobFile) {
  // Above the descriptors they go to, so that placing one cannot overwrite the other.
  Descriptor channelAbove(::fcntl(channel, F_DUPFD_CLOEXEC, pac::kJobDescriptor + 1));
  Descriptor jobAbove(::fcntl(jobFile, F_DUPFD_CLOEXEC, pac::kJobDescriptor + 1));
  if (!channelAbove || !jobAbove) return std::nullopt;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  // The program starts with no signal blocked and the ones it may meet at their defaults,
  // whatever this thread has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXCPU);
  sigaddset(&defaults, SIGPIPE);
  std::string caller = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(program.c_str()), caller.data(), nullptr};
  pid_t pid = -1;
  bool prepared =
      posix_spawn_file_actions_adddup2(&actions, channelAbove.get(), pac::kChannelDescriptor) ==
          0 &&
      posix_spawn_file_actions_adddup2(&actions, jobAbove.get(), pac::kJobDescriptor) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, pac::kJobDescriptor + 1) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  bool started =
      prepared && posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return std::nullopt;
  return pid;
}

}  // namespace

std::string PACEvaluator::scriptURL(const URL& url) {
  std::string scheme = base::text::toLower(url.scheme());
  std::string out = scheme + "://" + bracketedHost(url.host());
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out + (scheme == "https" ? "/" : url.requestTarget());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url) {
  return proxiesForURL(script, url, Limits(), Clock());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url, Limits limits) {
  return proxiesForURL(script, url, limits, Clock());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url, Limits limits,
                                                                  const Clock& clock) {
  Job job;
  job.script = script;
  job.target = scriptURL(url);
  job.host = url.host();
  job.timeLimit = limits.time;
  job.heapBytes = limits.heapBytes;
  // A process is made and scheduled within this, however busy the machine; the script's own
  // limit starts once it runs.
  job.startDeadline = SteadyClock::now() + std::max(limits.time, kPACStartAllowance);
  std::time_t now =
      std::chrono::system_clock::to_time_t(clock.now.value_or(std::chrono::system_clock::now()));
  std::tm fields{};
  gmtime_r(&now, &fields);
  job.gmt = momentOf(fields);
  if (clock.utcOffset) {
    std::time_t shifted = now + clock.utcOffset->count();
    gmtime_r(&shifted, &fields);
  } else {
    localtime_r(&now, &fields);
  }
  job.local = momentOf(fields);

  const std::string& program = helperProgram();
  if (program.empty()) return evaluationError("its program portico-pac is not installed");
  Descriptor jobFile = jobFileOf(job);
  if (!jobFile) return evaluationError("its job could not be written");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return evaluationError("no channel to its process could be made");
  }
  Descriptor ours(ends[0]), theirs(ends[1]);
  std::optional<pid_t> pid = spawnHelper(program, theirs.get(), jobFile.get());
  if (!pid) return evaluationError("no process could be started for it");
  theirs.reset();
  jobFile.reset();
  return superviseChild(*pid, ours.get(), job);
}

}  // namespace portico::platform::net
