#include "analytics/UsageCrashReporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <typeinfo>

#include "platform/FileStream.h"

namespace portico::analytics {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;

// Signal dispositions, the terminate handler and the alternate stack belong to the process, so
// the one reporter that installs itself over them keeps what it replaced here, where a signal
// handler can reach it without locks.
std::atomic<int> crashFd{-1};
std::atomic<bool> installed{false};
volatile sig_atomic_t reported = 0;
struct sigaction previousActions[std::size(kSignals)];
std::terminate_handler previousTerminate = nullptr;
alignas(16) char alternateStack[1 << 16];
stack_t previousStack{};

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Writes the report; only async-signal-safe calls.
void report(const char* description) {
  if (reported) return;
  reported = 1;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  writeText(STDERR_FILENO, "CRASH: ");
  writeText(STDERR_FILENO, description);
  writeText(STDERR_FILENO, "\nStack Trace: \n");
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  int fd = crashFd.load();
  if (fd < 0) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char digits[24];
  int length = 0;
  int64_t seconds = now.tv_sec;
  do {
    digits[length++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && length < 23);
  char line[25];
  for (int i = 0; i < length; ++i) line[i] = digits[length - 1 - i];
  line[length] = '\n';
  ::lseek(fd, 0, SEEK_SET);
  writeAll(fd, line, static_cast<size_t>(length) + 1);
  writeText(fd, description);
  writeText(fd, "\n");
  backtrace_symbols_fd(frames, count, fd);
}

void onSignal(int signal, siginfo_t*, void*) {
  report(signalName(signal));
  // SA_RESETHAND has put the default action back: end by the same signal.
  ::raise(signal);
}

[[noreturn]] void onTerminate() {
  std::string description = "std::terminate";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      int status = 0;
      char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
      description = std::string(status == 0 && name ? name : typeid(e).name()) + ": " + e.what();
      std::free(name);
    } catch (...) {
      description = "unknown exception";
    }
  }
  report(description.c_str());
  std::abort();
}

}  // namespace

void UsageCrashReporter::install(const std::filesystem::path& file) {
  if (installed) uninstall();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  crashFd = fd;
  reported = 0;
  // backtrace() loads its unwinder on first use; do that now, outside any signal handler.
  void* warm[2];
  (void)backtrace(warm, 2);
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, &previousStack);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &previousActions[i]);
  }
  previousTerminate = std::set_terminate(onTerminate);
  installed = true;
}

void UsageCrashReporter::uninstall() {
  if (!installed) return;
  std::set_terminate(previousTerminate);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &previousActions[i], nullptr);
  }
  ::sigaltstack(&previousStack, nullptr);
  int fd = crashFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  installed = false;
}

bool UsageCrashReporter::isInstalled() { return installed; }

std::optional<UsageCrashReporter::Crash> UsageCrashReporter::takeCrash(
    const std::filesystem::path& file) {
  platform::InputFileStream in(file);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  in.close();
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::string text = content.str();
  size_t lineEnd = text.find('\n');
  if (text.empty() || lineEnd == std::string::npos) return std::nullopt;
  Crash crash;
  crash.unixSeconds = std::strtoll(text.substr(0, lineEnd).c_str(), nullptr, 10);
  crash.text = text.substr(lineEnd + 1);
  while (!crash.text.empty() && crash.text.back() == '\n') crash.text.pop_back();
  return crash;
}

}  // namespace portico::analytics
