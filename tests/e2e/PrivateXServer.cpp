#include "tests/e2e/PrivateXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/e2e/E2EFixture.h"

namespace portico::testing {

PrivateXServer::PrivateXServer(const std::filesystem::path& dir, const std::string& screen) {
  // Xvfb picks a free display and writes its number to the descriptor given with -displayfd.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  server_ = startProgram({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen},
                         dir / "xvfb.txt", pipeEnds[1]);
  ::close(pipeEnds[1]);
  std::string number;
  pollfd ready{pipeEnds[0], POLLIN, 0};
  while (server_ > 0 && number.find('\n') == std::string::npos) {
    const int polled = ::poll(&ready, 1, 60 * 1000);
    if (polled < 0 && errno == EINTR) continue;
    char c = 0;
    if (polled <= 0 || ::read(pipeEnds[0], &c, 1) != 1) break;
    number += c;
  }
  ::close(pipeEnds[0]);
  if (number.find('\n') == std::string::npos) return;
  name_ = ":" + number.substr(0, number.find('\n'));
  connect();
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  disconnect();
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  waitFor(server_);
  server_ = -1;
}

}  // namespace portico::testing
