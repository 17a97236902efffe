#include "analytics/UsageCrashReporter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "platform/runloop/FatalLogMessage.h"

// The C library's own name for sigaction(), which this file defines over it (see the end).
extern "C" int __sigaction(int, const struct sigaction*, struct sigaction*) noexcept;

namespace portico::analytics {
namespace {

// SIGTRAP is how GLib ends a process after a fatal message (g_error() in GLib, GTK, WebKit, GIO
// and GStreamer), and how WebKit's own release assertions end it.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kMaxFrames = 64;
// Begins the report's line holding the fatal message a library logged just before the crash.
constexpr const char* kFatalMessagePrefix = "Fatal log message: ";
// How long a second thread that crashes while a report is being written waits for that report to
// end the process before ending it itself.
constexpr int kOtherReportLimitMs = 1000;

// Signal dispositions, the terminate handler and the alternate stack belong to the process, so
// the one reporter that installs itself over them keeps what it replaced here, where a signal
// handler can reach it without locks.
std::atomic<int> crashFd{-1};
std::atomic<bool> installed{false};
// The report under way: the thread writing it (bits 8 and up) and the signal that ends the
// process (the low byte); 0 while there is none.
std::atomic<uint64_t> reportOwner{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler can only use lock-free atomics");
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
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "signal";
  }
}

// Ends the process by `signal` with its default action. The action is set here rather than left
// to SA_RESETHAND: a library that installed its handler over ours (JavaScriptCore does, for
// SIGSEGV and SIGBUS) calls ours from its own, so the kernel never resets ours, and raising the
// signal again under that library's action would come straight back here. Async-signal-safe.
[[noreturn]] void endProcessBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal);
  // Blocked while a handler for it runs: unblocked, it is delivered before raise() returns.
  ::pthread_sigmask(SIG_UNBLOCK, &pending, nullptr);
  ::raise(signal);
  // The default action of each of kSignals ends the process; this is never reached.
  ::_exit(128 + signal);
}

// Makes this thread the writer of the report for a crash by `signal`. When a report is under way
// already this never returns: on the thread writing it (a fault inside the report, the stack walk
// most likely) the process ends at once by the signal that began it; another thread that crashes
// meanwhile gives that report kOtherReportLimitMs to end the process, then ends it by that signal
// itself. Async-signal-safe.
void claimReport(int signal) {
  const auto self = static_cast<uint64_t>(::gettid());
  uint64_t owner = 0;
  if (reportOwner.compare_exchange_strong(owner, (self << 8) | static_cast<uint64_t>(signal))) {
    // A fault inside the report now reaches claimReport() again, whatever the handler in force
    // and whatever it blocks, instead of being forced on the process by the kernel under its own
    // signal.
    sigset_t crashes;
    sigemptyset(&crashes);
    for (int s : kSignals) sigaddset(&crashes, s);
    ::pthread_sigmask(SIG_UNBLOCK, &crashes, nullptr);
    return;
  }
  if ((owner >> 8) != self) {
    for (int waited = 0; waited < kOtherReportLimitMs; waited += 10) ::poll(nullptr, 0, 10);
  }
  endProcessBy(static_cast<int>(owner & 0xff));
}

// Writes `text` to the report file (when open) and to stderr.
void writeBoth(int fd, const char* text) {
  if (fd >= 0) writeText(fd, text);
  writeText(STDERR_FILENO, text);
}

// Writes the report; only async-signal-safe calls. What is known without reading the stack (the
// time, the description and the fatal message a library logged just before) is written first,
// so that a walk that faults on a wrecked stack still leaves it.
void report(const char* description) {
  int fd = crashFd.load();
  if (fd >= 0) {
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
  }
  writeText(STDERR_FILENO, "CRASH: ");
  writeText(STDERR_FILENO, description);
  writeText(STDERR_FILENO, "\n");
  // GLib ends the process right after a fatal message: it says why (g_error()'s text).
  static char fatalMessage[platform::kFatalLogMessageLimit + 1];
  if (platform::lastFatalLogMessage(fatalMessage, sizeof fatalMessage) > 0) {
    writeBoth(fd, kFatalMessagePrefix);
    writeBoth(fd, fatalMessage);
    writeBoth(fd, "\n");
  }
  writeText(STDERR_FILENO, "Stack Trace: \n");
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  if (fd >= 0) backtrace_symbols_fd(frames, count, fd);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void onSignal(int signal, siginfo_t*, void*) {
  claimReport(signal);
  report(signalName(signal));
  endProcessBy(signal);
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
  claimReport(SIGABRT);
  report(description.c_str());
  endProcessBy(SIGABRT);
}

// The C library's sigaction(), or whatever sits between it and this program (a sanitizer's).
using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);
std::atomic<SigactionFunction> nextSigaction{nullptr};

// Found on the first call, and by install() at the latest, so that a signal handler that calls
// sigaction() once the reporter is installed never looks it up.
SigactionFunction systemSigaction() {
  SigactionFunction next = nextSigaction.load();
  if (next == nullptr) {
    next = reinterpret_cast<SigactionFunction>(::dlsym(RTLD_NEXT, "sigaction"));
    if (next == nullptr) next = &::__sigaction;
    nextSigaction.store(next);
  }
  return next;
}

bool isCrashSignal(int signal) {
  for (int s : kSignals) {
    if (s == signal) return true;
  }
  return false;
}

}  // namespace

void UsageCrashReporter::install(const std::filesystem::path& file) {
  if (installed) uninstall();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  crashFd = fd;
  reportOwner = 0;
  platform::captureFatalLogMessages();
  // backtrace() loads its unwinder on first use; do that now, outside any signal handler.
  void* warm[2];
  (void)backtrace(warm, 2);
  (void)systemSigaction();
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, &previousStack);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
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
    // A library that installed its action over ours may call ours from it: that action stays,
    // and ours, still reached through it, reports to stderr and ends the process.
    struct sigaction current {};
    ::sigaction(kSignals[i], nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onSignal) {
      ::sigaction(kSignals[i], &previousActions[i], nullptr);
    }
  }
  ::sigaltstack(&previousStack, nullptr);
  int fd = crashFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  installed = false;
}

bool UsageCrashReporter::isInstalled() { return installed; }

std::optional<UsageCrashReporter::Crash> UsageCrashReporter::takeCrash(
    const std::filesystem::path& file) {
  // Opened once, never through a link nor waiting on a FIFO, and read on that descriptor.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  std::string head;
  bool haveTime = false;
  std::string text;
  uint64_t leftOut = 0;
  struct stat status {};
  if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    auto readAt = [fd](uint64_t offset, size_t length) {
      std::string bytes(length, '\0');
      size_t done = 0;
      while (done < length) {
        ssize_t got =
            ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
      }
      bytes.resize(done);
      return bytes;
    };
    const auto size = static_cast<uint64_t>(status.st_size);
    // The first line is the time, at most 20 digits.
    head = readAt(0, static_cast<size_t>(std::min<uint64_t>(size, 32)));
    size_t lineEnd = head.find('\n');
    if (lineEnd != std::string::npos) {
      const uint64_t textStart = lineEnd + 1;
      const uint64_t textLength = size - std::min(size, textStart);
      leftOut = textLength > kMaxTextBytes ? textLength - kMaxTextBytes : 0;
      text = readAt(textStart + leftOut, static_cast<size_t>(textLength - leftOut));
      if (leftOut > 0) {
        // The cut may fall inside a character: the text begins with the next whole one.
        size_t skip = 0;
        while (skip < text.size() && skip < 4 &&
               (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) {
          ++skip;
        }
        text.erase(0, skip);
        leftOut += skip;
      }
      head.resize(lineEnd);
      haveTime = true;
    }
  }
  if (fd >= 0) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (!haveTime) return std::nullopt;
  Crash crash;
  crash.unixSeconds = std::strtoll(head.c_str(), nullptr, 10);
  crash.text = std::move(text);
  crash.leftOut = leftOut;
  while (!crash.text.empty() && crash.text.back() == '\n') crash.text.pop_back();
  return crash;
}

}  // namespace portico::analytics

// Every library's sigaction() call comes here first: this program's definition comes before the C
// library's in the order the dynamic linker searches. While the reporter is installed, a handler
// a library installs for one of the crash signals runs on the thread's alternate stack, as the
// reporter's own does: JavaScriptCore installs its SIGSEGV and SIGBUS handlers without SA_ONSTACK,
// over the reporter's, calling it for the faults it does not take, and without the flag a stack
// overflow could not be reported on any thread. The handler, its mask and its other flags stay as
// the library set them, so it still sees each fault first. Async-signal-safe once the reporter is
// installed.
extern "C" int sigaction(int signal, const struct sigaction* __restrict action,
                         struct sigaction* __restrict previous) noexcept {
  using portico::analytics::installed;
  if (action != nullptr && installed.load() && portico::analytics::isCrashSignal(signal) &&
      action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN &&
      (action->sa_flags & SA_ONSTACK) == 0) {
    struct sigaction onAlternateStack = *action;
    onAlternateStack.sa_flags |= SA_ONSTACK;
    return portico::analytics::systemSigaction()(signal, &onAlternateStack, previous);
  }
  return portico::analytics::systemSigaction()(signal, action, previous);
}
