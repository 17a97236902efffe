#include "tests/support/ConnectionCrowd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace portico::testing {

ConnectionCrowd::ConnectionCrowd(uint16_t port, size_t count, std::chrono::milliseconds pace,
                                 std::chrono::seconds limit)
    : thread_([this, port, count, pace, limit] { run(port, count, pace, limit); }) {}

ConnectionCrowd::~ConnectionCrowd() {
  stopping_ = true;
  thread_.join();
}

void ConnectionCrowd::run(uint16_t port, size_t count, std::chrono::milliseconds pace,
                          std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> open;
  auto next = std::chrono::steady_clock::now();  // when the next may be opened
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    // The connections the server has closed (or answered: it closes them after) go.
    ::poll(open.data(), open.size(), 0);
    for (size_t i = 0; i < open.size();) {
      if (open[i].revents == 0) {
        ++i;
        continue;
      }
      ::close(open[i].fd);
      open[i] = open.back();
      open.pop_back();
      ++closed_;
    }
    if (open.size() < count && std::chrono::steady_clock::now() >= next) {
      // Not waiting for the server to take it: a full queue would hold the pace up.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0) {
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        open.push_back({fd, POLLIN | POLLRDHUP, 0});
        ++opened_;
      }
      next = std::chrono::steady_clock::now() + pace;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const pollfd& connection : open) ::close(connection.fd);
}

}  // namespace portico::testing
