#include "app/SessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/Log.h"

namespace portico::app {
namespace {

// How long dbus-daemon may take to say where it listens.
constexpr std::chrono::milliseconds kAddressLimit{5000};

// Whether the run gets a session bus other than one D-Bus starts through the X server: one named
// in the environment, the user's bus in the runtime folder (where GLib looks first), or none at
// all without an X server.
bool needsNoBusOfItsOwn() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return true;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat bus {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
}

// The first line dbus-daemon writes to `fd` (its address), read for kAddressLimit at most; empty
// when none came.
std::string readAddress(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kAddressLimit;
  std::string text;
  while (text.find('\n') == std::string::npos && text.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd polled{fd, POLLIN, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    text.append(buffer, static_cast<size_t>(got));
  }
  const size_t end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

void endDaemon(pid_t daemon) {
  ::kill(daemon, SIGTERM);
  while (::waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void startSessionBusUnlessTheDesktopHasOne() {
  if (needsNoBusOfItsOwn()) return;
  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    // Only calls that are safe after a fork. The daemon ends with the application (its main
    // thread, which starts it); it writes its address to its descriptor 3.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(address[1], 3) != 3) ::_exit(127);
    // What it says of the services it starts is no line of the application's log.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char program[] = "dbus-daemon";
    char session[] = "--session";
    char noFork[] = "--nofork";
    char print[] = "--print-address=3";
    char* argv[] = {program, session, noFork, print, nullptr};
    ::execvp(program, argv);
    ::_exit(127);
  }
  ::close(address[1]);
  if (daemon < 0) {
    ::close(address[0]);
    return;
  }
  const std::string busAddress = readAddress(address[0]);
  ::close(address[0]);
  if (busAddress.empty()) {
    base::log(
        "No session bus of the application's own could be started (dbus-daemon); the one "
        "D-Bus starts ends with the X server.");
    endDaemon(daemon);
    return;
  }
  // No thread runs yet (see the header): nobody reads the environment meanwhile.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
}

}  // namespace portico::app
