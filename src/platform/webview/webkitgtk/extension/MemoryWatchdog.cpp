#include "platform/webview/webkitgtk/extension/MemoryWatchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/webview/webkitgtk/CgroupMemory.h"

namespace portico::platform::page_extension {
namespace {

struct Watch {
  uint64_t limitBytes = 0;
  int graceMs = 0;
};

// The watchdog's ends of the sockets of the process's pages. The main thread adds to them, the
// watchdog thread reads the limits the views send and lets an end go once its view has closed the
// other. Never held across anything that can wait.
std::mutex socketsMutex;
std::vector<int>* sockets = nullptr;  // guarded by socketsMutex; made once, never freed

std::atomic<bool> started{false};
std::atomic<uint64_t> checks{0};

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

void sleepMilliseconds(int milliseconds) {
  struct timespec delay {};
  delay.tv_sec = milliseconds / 1000;
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR) {
  }
}

// Takes the limits the views have sent since the last call (the last one holds) into `limit`,
// and lets go of the sockets whose views have closed their end.
void readLimitUpdates(uint64_t& limit) {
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
}

// Tells every view of the process what was measured: a whole record or none (a datagram), never
// waiting, since the end must not wait for a reader.
void tellViews(const MemoryOveruse& record) {
  std::lock_guard<std::mutex> lock(socketsMutex);
  for (int socket : *sockets) {
    (void)::send(socket, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void* watch(void* data) {
  const Watch watch = *static_cast<Watch*>(data);
  delete static_cast<Watch*>(data);
  uint64_t limit = watch.limitBytes;
  int waited = 0;
  while (true) {
    sleepMilliseconds(kMemoryWatchIntervalMs);
    readLimitUpdates(limit);
    if (waited < watch.graceMs) {
      waited += kMemoryWatchIntervalMs;
      if (waited < watch.graceMs) continue;
    }
    uint64_t used = ownedBytes();
    checks.fetch_add(1, std::memory_order_release);
    if (used <= limit) continue;
    tellViews(MemoryOveruse{used, limit});
    ::kill(::getpid(), SIGKILL);
  }
  return nullptr;
}

}  // namespace

bool startMemoryWatchdog(uint64_t limitBytes, int graceMs) {
  if (started.load() || limitBytes == 0) return started.load();
  {
    std::lock_guard<std::mutex> lock(socketsMutex);
    if (sockets == nullptr) sockets = new std::vector<int>();
  }
  auto* data = new Watch{limitBytes, graceMs};
  // The thread takes no signals: they stay with WebKit's threads, which expect them.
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
  return ends[1];
}

uint64_t memoryWatchdogChecks() { return checks.load(std::memory_order_acquire); }

}  // namespace portico::platform::page_extension
