#pragma once

// A loopback HTTP server for the benchmarks of HTTP clients and of what stands between them and
// their servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portico::bench {

constexpr uint64_t kSmallBody = 1024;
constexpr uint64_t kLargeBody = uint64_t{1} << 30;

// A minimal kept-alive HTTP/1.1 server on 127.0.0.1: "/small" answers 1 KB, "/large" 1 GB and
// "/bytes/N" N bytes, sent from one repeated buffer (so the server's own memory stays flat); a
// request body (by Content-Length) is read and dropped. One thread per connection, joined once
// its connection has ended, so that a benchmark may open new connections for as long as it runs.
class LoopbackBenchServer {
 public:
  LoopbackBenchServer() : chunk_(1 << 20, 'x'), small_(kSmallBody, 's') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackBenchServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::map<uint64_t, std::thread> workers;
    {
      // Kept-alive connections a client still holds end here too.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
      finished_.clear();
    }
    for (auto& [id, t] : workers) t.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void acceptLoop() {
    for (uint64_t next = 0; !stopping_; ++next) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A connection the client gave up before it was taken leaves the others to come.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      joinFinished();
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(c);
      // The worker reports its end under the same lock, so after it is in workers_.
      workers_.emplace(next, std::thread([this, c, next] {
                         serve(c);
                         std::lock_guard<std::mutex> lock(mutex_);
                         finished_.push_back(next);
                       }));
    }
  }
  // Joins the workers whose connections have ended (each has no more than its return to do).
  void joinFinished() {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint64_t id : finished_) {
        auto worker = workers_.find(id);
        ended.push_back(std::move(worker->second));
        workers_.erase(worker);
      }
      finished_.clear();
    }
    for (std::thread& t : ended) t.join();
  }
  static bool sendAll(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void closeClient(int c) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(clients_, c);
    ::close(c);
  }
  void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char buf[8192];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          closeClient(c);
          return;
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      uint64_t bodyLength = 0;
      for (const char* field : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        if (size_t at = head.find(field); at != std::string::npos) {
          bodyLength = std::strtoull(head.c_str() + at + std::strlen(field), nullptr, 10);
        }
      }
      while (pending.size() < bodyLength) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          closeClient(c);
          return;
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      pending.erase(0, bodyLength);
      std::string target = head.substr(head.find(' ') + 1);
      target.erase(target.find(' '));
      bool large = target == "/large";
      uint64_t length = large ? kLargeBody : kSmallBody;
      if (target.rfind("/bytes/", 0) == 0) {
        large = true;  // sent from the repeated buffer
        length = std::strtoull(target.c_str() + 7, nullptr, 10);
      }
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(length) + "\r\n\r\n";
      if (!large) answer += small_;
      if (!sendAll(c, answer.data(), answer.size())) break;
      for (uint64_t sent = 0; large && sent < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), length - sent));
        if (!sendAll(c, chunk_.data(), n)) break;
        sent += n;
      }
    }
    closeClient(c);
  }

  std::string chunk_;
  std::string small_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards clients_, workers_ and finished_
  std::vector<int> clients_;
  std::map<uint64_t, std::thread> workers_;  // by connection number
  std::vector<uint64_t> finished_;           // workers whose connections have ended
};

}  // namespace portico::bench
