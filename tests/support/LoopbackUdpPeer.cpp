/*
 * Serves one UDP socket from a thread that sleeps in poll until a datagram or an eventfd wake-up
 * arrives. Each datagram is stored under the mutex, echoed if that mode is on, and then announced
 * to the run loop. Sending happens directly on the caller's thread through the same socket, so
 * receivers see port() as the source.
 */
#include "tests/support/LoopbackUdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Exception.h"
#include "platform/runloop/RunLoop.h"

namespace portico::testing {

LoopbackUdpPeer::LoopbackUdpPeer(platform::RunLoop* wake) : wake_(wake) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  PORTICO_CHECK(fd_ >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PORTICO_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  socklen_t length = sizeof address;
  PORTICO_CHECK(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port_ = ntohs(address.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PORTICO_CHECK(wakeFd_ >= 0);
  thread_ = std::thread([this] { run(); });
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The thread polls both descriptors, so they are closed only after it has ended.
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

void LoopbackUdpPeer::sendTo(std::string_view bytes, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void LoopbackUdpPeer::setEcho(bool echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = echo;
}

std::vector<LoopbackUdpPeer::Datagram> LoopbackUdpPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t LoopbackUdpPeer::receivedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

void LoopbackUdpPeer::run() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before any reading, so datagrams still waiting at shutdown are dropped.
      if (stop_) return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      (void)!::read(wakeFd_, &value, sizeof value);
    }
    if (!(fds[1].revents & POLLIN)) continue;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Linux may report a socket readable and then discard the datagram, for instance on a bad
    // checksum. A blocking call could then hang here and with it the destructor's join.
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
    // Zero is not a failure: an empty datagram is valid and gets recorded.
    if (n < 0) continue;
    bool echo;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port)});
      // Copied under the lock so that the echo is sent without holding it.
      echo = echo_;
    }
    if (echo) {
      ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    if (wake_ != nullptr) wake_->post([] {});
  }
}

}  // namespace portico::testing
