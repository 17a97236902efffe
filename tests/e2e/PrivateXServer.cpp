#include "tests/e2e/PrivateXServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/E2EFixture.h"
#include "tests/support/Processes.h"

namespace portico::testing {
namespace {

// The network namespace the test program started in, opened before its first test.
const int kStartingNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

// The command that runs `argv` in the network namespace the test program started in. A server
// started in a test's private network namespace would not see the abstract sockets of the X
// servers outside it, take a display number one of them holds, and replace that server's socket
// file in /tmp/.X11-unix: programs of that display that reach it through the file (WebKit's
// sandboxed page processes) could then no longer open it.
std::vector<std::string> inStartingNetwork(std::vector<std::string> argv) {
  struct stat start {};
  struct stat now {};
  if (kStartingNetwork < 0 || ::fstat(kStartingNetwork, &start) != 0 ||
      ::stat("/proc/thread-self/ns/net", &now) != 0 ||
      (start.st_dev == now.st_dev && start.st_ino == now.st_ino)) {
    return argv;
  }
  std::vector<std::string> wrapped = {
      "nsenter",
      "--net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(kStartingNetwork),
      "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace

PrivateXServer::PrivateXServer(const std::filesystem::path& dir, const std::string& screen) {
  // Xvfb picks a free display and writes its number to the descriptor given with -displayfd.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto [pid, number] = startProgramSayingLine(
      inStartingNetwork({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen}),
      dir / "xvfb.txt");
  server_ = pid;
  if (number.empty()) return;
  name_ = ":" + number;
  connect();
}

PrivateXServer::WindowId PrivateXServer::windowTitled(std::string_view title,
                                                      platform::RunLoop& loop,
                                                      std::chrono::milliseconds limit) {
  WindowId found = 0;
  pollUntil(
      loop,
      [&] {
        std::vector<WindowId> shown = windowsTitled(title);
        found = shown.size() == 1 ? shown.front() : 0;
        return found != 0;
      },
      limit, std::chrono::milliseconds(20));
  return found;
}

std::unique_ptr<PrivateXServer> PrivateXServer::attach(const std::string& display) {
  std::unique_ptr<PrivateXServer> server(new PrivateXServer());
  server->name_ = display;
  server->connect();
  return server;
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  disconnect();
  if (server_ <= 0) return;
  // Ended as a server is, so that it takes its socket and lock files with it; killed when it
  // does not end within a few seconds.
  ::kill(server_, SIGTERM);
  (void)waitForChild(server_, std::chrono::seconds(5));  // reaped either way
  server_ = -1;
}

}  // namespace portico::testing
