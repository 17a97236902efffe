#include "platform/webview/webkitgtk/extension/MemoryWatchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/webview/webkitgtk/PageExtensionProtocol.h"

namespace portico::platform::page_extension {
namespace {

struct Watch {
  uint64_t limitBytes = 0;
  int socket = -1;  // the end the record is written to
};

// The kibibytes on the line of /proc/self/status that begins with `name` ("VmRSS:"); 0 when none.
uint64_t statusKibibytes(std::string_view status, std::string_view name) {
  size_t at = status.find(name);
  while (at != std::string_view::npos && at != 0 && status[at - 1] != '\n') {
    at = status.find(name, at + 1);
  }
  if (at == std::string_view::npos) return 0;
  const char* p = status.data() + at + name.size();
  const char* end = status.data() + status.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uint64_t value = 0;
  std::from_chars(p, end, value);
  return value;
}

// The process's resident and swapped-out memory in bytes, from /proc/self/status (kept up to date
// by the kernel at every change, and cheap to read); 0 when it cannot be read.
uint64_t usedBytes() {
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
  std::string_view status(text, length);
  return (statusKibibytes(status, "VmRSS:") + statusKibibytes(status, "VmSwap:")) * 1024;
}

void sleepMilliseconds(int milliseconds) {
  struct timespec delay {};
  delay.tv_sec = milliseconds / 1000;
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR) {
  }
}

void* watch(void* data) {
  const Watch watch = *static_cast<Watch*>(data);
  delete static_cast<Watch*>(data);
  int waited = 0;
  while (true) {
    sleepMilliseconds(kMemoryWatchIntervalMs);
    if (waited < kMemoryWatchGraceMs) waited += kMemoryWatchIntervalMs;
    uint64_t used = usedBytes();
    if (used < watch.limitBytes || waited < kMemoryWatchGraceMs) continue;
    MemoryOveruse record{used, watch.limitBytes};
    // A whole record or none (a datagram); never blocks: the end must not wait for the reader.
    (void)::send(watch.socket, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::kill(::getpid(), SIGKILL);
  }
  return nullptr;
}

}  // namespace

int startMemoryWatchdog(uint64_t limitBytes) {
  static int viewEnd = -1;
  if (viewEnd >= 0 || limitBytes == 0) return viewEnd;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  auto* data = new Watch{limitBytes, ends[0]};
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
  int started = pthread_create(&thread, &attributes, &watch, data);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != 0) {
    delete data;
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  pthread_setname_np(thread, "PorticoMemWatch");
  viewEnd = ends[1];
  return viewEnd;
}

}  // namespace portico::platform::page_extension
