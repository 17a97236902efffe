#include "platform/webview/webkitgtk/extension/MemoryWatchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/webview/webkitgtk/CgroupMemory.h"

// Older C libraries name the thread a SIGEV_THREAD_ID timer signals only in the kernel's headers.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace portico::platform::page_extension {
namespace {

struct Watch {
  uint64_t limitBytes = 0;
  int graceMs = 0;
};

// The watchdog's ends of the sockets of the process's pages. The main thread adds to them (and
// then tells the watchdog through `wakeFd`), the watchdog thread reads the limits the views send
// and lets an end go once its view has closed the other. Never held across anything that can
// wait.
std::mutex socketsMutex;
std::vector<int>* sockets = nullptr;  // guarded by socketsMutex; made once, never freed
// An eventfd, made before the thread starts and never closed.
int wakeFd = -1;

std::atomic<bool> started{false};
std::atomic<uint64_t> checks{0};

// How the watchdog thread's start went, as it tells the main thread: 0 while it has not said, 1
// running, -1 failed, -2 the main thread stopped waiting (the thread then ends at once).
std::mutex startMutex;
std::condition_variable startTold;
int startState = 0;  // guarded by startMutex

// The signal the timer of the process's CPU clock sends to the watchdog's thread alone. The
// thread blocks every signal, so it is never delivered: the thread reads it from a signalfd. No
// other thread ever gets it, whatever handler the process has for it.
int timerSignal() { return SIGRTMAX - 3; }

// What the process owns, in bytes (processOwnedBytes()), from /proc/self/status, which the kernel
// keeps up to date at every change and which is cheap to read; read into a buffer of the stack,
// since the process may be short of memory. 0 when it cannot be read.
uint64_t ownedBytes() {
  char text[8192];
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t length = 0;
  while (length < sizeof text) {
    ssize_t got = ::read(fd, text + length, sizeof text - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  ::close(fd);
  return processOwnedBytes(std::string_view(text, length));
}

// Takes the limits the views have sent since the last call (the last one holds) into `limit`,
// and lets go of the sockets whose views have closed their end. True when the limit changed.
bool readLimitUpdates(uint64_t& limit) {
  const uint64_t before = limit;
  std::lock_guard<std::mutex> lock(socketsMutex);
  for (auto it = sockets->begin(); it != sockets->end();) {
    bool closed = false;
    while (true) {
      MemoryLimitUpdate update{};
      ssize_t got = ::recv(*it, &update, sizeof update, MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(sizeof update)) {
        if (update.limitBytes != 0) limit = update.limitBytes;
        continue;
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed = true;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // nothing more to read (a record of another size is dropped)
    }
    if (closed) {
      ::close(*it);
      it = sockets->erase(it);
    } else {
      ++it;
    }
  }
  return limit != before;
}

// Tells every view of the process what was measured: a whole record or none (a datagram), never
// waiting, since the end must not wait for a reader.
void tellViews(const MemoryOveruse& record) {
  std::lock_guard<std::mutex> lock(socketsMutex);
  for (int socket : *sockets) {
    (void)::send(socket, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

// Compares what the process owns with `limit`, and ends the process past it.
void measure(uint64_t limit) {
  uint64_t used = ownedBytes();
  checks.fetch_add(1, std::memory_order_release);
  if (used <= limit) return;
  tellViews(MemoryOveruse{used, limit});
  ::kill(::getpid(), SIGKILL);
}

// Reads whatever `fd` holds (a signalfd, an eventfd or a timerfd, all non-blocking).
void drain(int fd) {
  char buffer[sizeof(signalfd_siginfo) * 4];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Makes the CPU-clock timer fire each time the process has used kMemoryWatchCpuMs more.
bool armCpuTimer(timer_t timer) {
  itimerspec every{};
  every.it_interval.tv_nsec = static_cast<long>(kMemoryWatchCpuMs) * 1000000L;
  every.it_value = every.it_interval;
  return ::timer_settime(timer, 0, &every, nullptr) == 0;
}

// Tells the main thread how the start went; false when it no longer waits (the thread must end).
bool tellStart(bool running) {
  std::lock_guard<std::mutex> lock(startMutex);
  if (startState != 0) return false;
  startState = running ? 1 : -1;
  startTold.notify_all();
  return running;
}

// The watchdog thread's sources: the signalfd of the CPU-clock timer's signal, the timer, and the
// one-shot timerfd of the end of the grace time (-1 once it has passed, or when there is none).
struct Sources {
  int signals = -1;
  timer_t timer{};
  bool timerMade = false;
  int grace = -1;

  ~Sources() {
    if (timerMade) ::timer_delete(timer);
    if (signals >= 0) ::close(signals);
    if (grace >= 0) ::close(grace);
  }
};

// Makes the watchdog thread's sources. The timer is made here, by the thread, since its signal
// goes to the thread that asks for it; it runs once the grace time has passed.
bool makeSources(Sources& sources, int graceMs) {
  sigset_t signal;
  sigemptyset(&signal);
  sigaddset(&signal, timerSignal());
  sources.signals = ::signalfd(-1, &signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sources.signals < 0) return false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = timerSignal();
  event.sigev_notify_thread_id = ::gettid();
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &sources.timer) != 0) return false;
  sources.timerMade = true;
  if (graceMs <= 0) return armCpuTimer(sources.timer);
  sources.grace = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (sources.grace < 0) return false;
  itimerspec once{};
  once.it_value.tv_sec = graceMs / 1000;
  once.it_value.tv_nsec = static_cast<long>(graceMs % 1000) * 1000000L;
  return ::timerfd_settime(sources.grace, 0, &once, nullptr) == 0;
}

void* watch(void* data) {
  const Watch watch = *static_cast<Watch*>(data);
  delete static_cast<Watch*>(data);
  Sources sources;
  if (!tellStart(makeSources(sources, watch.graceMs))) return nullptr;
  uint64_t limit = watch.limitBytes;
  std::vector<pollfd> polled;
  while (true) {
    polled.clear();
    polled.push_back({sources.signals, POLLIN, 0});
    polled.push_back({wakeFd, POLLIN, 0});
    polled.push_back({sources.grace, POLLIN, 0});  // ignored by poll() once negative
    {
      std::lock_guard<std::mutex> lock(socketsMutex);
      for (int socket : *sockets) polled.push_back({socket, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      // Out of kernel memory: try again a little later rather than spin.
      if (errno != EINTR) ::sleep(1);
      continue;
    }
    bool due = false;
    if (polled[0].revents != 0) {
      drain(sources.signals);
      due = true;
    }
    if (polled[1].revents != 0) drain(wakeFd);  // a new socket: polled from the next turn on
    if (sources.grace >= 0 && polled[2].revents != 0) {
      ::close(sources.grace);
      sources.grace = -1;
      // A timer that cannot run leaves the limit to WebKit's check and to the views' changes.
      (void)armCpuTimer(sources.timer);
      due = true;
    }
    bool socketsSaid = false;
    for (size_t i = 3; i < polled.size(); ++i) socketsSaid = socketsSaid || polled[i].revents != 0;
    if (socketsSaid && readLimitUpdates(limit)) due = true;
    if (due && sources.grace < 0) measure(limit);
  }
  return nullptr;
}

}  // namespace

bool startMemoryWatchdog(uint64_t limitBytes, int graceMs) {
  if (started.load() || limitBytes == 0) return started.load();
  {
    std::lock_guard<std::mutex> lock(startMutex);
    if (startState != 0) return false;  // tried before, and failed
  }
  {
    std::lock_guard<std::mutex> lock(socketsMutex);
    if (sockets == nullptr) sockets = new std::vector<int>();
  }
  if (wakeFd < 0) wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return false;
  auto* data = new Watch{limitBytes, graceMs};
  // The thread takes no signals: they stay with WebKit's threads, which expect them (and the
  // thread reads its timer's signal from a signalfd).
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 << 10);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, &watch, data);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failed != 0) {
    delete data;
    return false;
  }
  pthread_setname_np(thread, "PorticoMemWatch");
  // The thread makes its timer at once; a thread that has not said within the limit is told to
  // end when it does, and the process keeps WebKit's own check.
  std::unique_lock<std::mutex> lock(startMutex);
  startTold.wait_for(lock, std::chrono::seconds(2), [] { return startState != 0; });
  if (startState == 0) startState = -2;
  if (startState != 1) return false;
  started.store(true);
  return true;
}

int newMemoryWatchSocket() {
  if (!started.load()) return -1;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  try {
    std::lock_guard<std::mutex> lock(socketsMutex);
    sockets->push_back(ends[0]);
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  // The watchdog listens to the new socket from its next turn on.
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
  return ends[1];
}

uint64_t memoryWatchdogChecks() { return checks.load(std::memory_order_acquire); }

}  // namespace portico::platform::page_extension
