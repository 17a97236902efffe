/*
 * Runs one thread that multiplexes a listening socket, the latest accepted connection and an
 * eventfd, and plays queued script steps on that connection. Public calls only change state under
 * the mutex and write to the eventfd, which gets the thread out of its endless poll. The thread
 * alone accepts, reads and runs steps, and it posts to the run loop after updating the shared
 * state, so a woken test sees the result.
 */
#include "tests/support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Exception.h"
#include "platform/runloop/RunLoop.h"

namespace portico::testing {
namespace {

// A send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a write to a
// closed connection into an error instead of a SIGPIPE that would end the test process.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; the test sees it in what it received
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

LoopbackTcpPeer::LoopbackTcpPeer(platform::RunLoop* wake, int backlog) : wake_(wake) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  PORTICO_CHECK(listenFd_ >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PORTICO_CHECK(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  PORTICO_CHECK(::listen(listenFd_, backlog) == 0);
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the kernel chose the port and it has to be read back.
  PORTICO_CHECK(getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port_ = ntohs(address.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PORTICO_CHECK(wakeFd_ >= 0);
  // Started last, because run() uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

LoopbackTcpPeer::~LoopbackTcpPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The thread must be gone before its descriptors are closed. The listening one may already be -1
  // after stopListening().
  thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wakeFd_);
}

void LoopbackTcpPeer::enqueue(Step step) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued before the wake-up, so the thread finds the step when it looks. Several wake-ups may
    // merge into one, which is harmless as run() empties the queue before it polls again.
    steps_.push_back(std::move(step));
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void LoopbackTcpPeer::send(std::string_view bytes) {
  // The step owns a copy, since it may run long after the caller's bytes are gone.
  enqueue([data = std::string(bytes)](int& fd) { writeAll(fd, data.data(), data.size()); });
}

void LoopbackTcpPeer::dribble(std::string_view bytes) {
  enqueue([data = std::string(bytes)](int& fd) {
    for (char c : data) writeAll(fd, &c, 1);
  });
}

void LoopbackTcpPeer::close() {
  enqueue([](int& fd) { ::shutdown(fd, SHUT_RDWR); });
}

void LoopbackTcpPeer::reset() {
  enqueue([](int& fd) {
    // Closing with a zero linger time sends RST instead of FIN.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    // Tells run() that the connection is gone, so it neither polls nor closes the old number, and
    // later steps wait for the next connection.
    fd = -1;
  });
}

void LoopbackTcpPeer::stopListening() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The serving thread closes the socket on its next turn, so it is not closed under a running
    // poll.
    stopListening_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

std::string LoopbackTcpPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int LoopbackTcpPeer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool LoopbackTcpPeer::clientClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientClosed_;
}

bool LoopbackTcpPeer::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A step leaves the queue before it runs, so an empty queue alone would report idle during the
  // last step.
  return steps_.empty() && !running_;
}

void LoopbackTcpPeer::notify() {
  if (wake_ != nullptr) wake_->post([] {});
}

void LoopbackTcpPeer::run() {
  int connection = -1;
  bool readable = false;  // the connection has not reached end of stream
  for (;;) {
    Step step;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      if (stopListening_ && listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
      }
      if (connection >= 0 && !steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
        running_ = true;
      }
    }
    if (step) {
      // Runs without the lock, because a send can block and the accessors must stay usable
      // meanwhile.
      step(connection);
      if (connection < 0) readable = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
      }
      notify();
      continue;
    }
    // poll skips negative descriptors, which covers a closed listening socket and a missing
    // connection.
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (connection >= 0 && readable) fds[2].fd = connection;
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      (void)!::read(wakeFd_, &value, sizeof value);
    }
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      int accepted = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        int one = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connection >= 0) ::close(connection);
        connection = accepted;
        readable = true;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++connections_;
          clientClosed_ = false;
        }
        notify();
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[65536];
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n > 0) {
          received_.append(buffer, static_cast<size_t>(n));
        } else {
          clientClosed_ = true;
        }
      }
      // A socket at end of stream stays ready, so polling it further would spin. The connection
      // itself stays open, and steps can still use it.
      if (n <= 0) readable = false;
      notify();
    }
  }
  if (connection >= 0) ::close(connection);
}

}  // namespace portico::testing
