#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portico::testing {

// A proxy on 127.0.0.1, port 0, for tests of HTTP clients: forwards absolute-form HTTP requests,
// tunnels CONNECT requests and speaks SOCKS5 (no authentication, any address type). With
// requireBasic() it answers HTTP requests and CONNECTs without the right Proxy-Authorization with
// a 407 (Basic, realm "proxy") and closes. It decodes and records what it receives.
// Thread rule: thread-safe; destroying it closes every connection and joins its threads.
class LoopbackProxy {
 public:
  struct Received {
    std::string kind;    // "forward", "CONNECT", "SOCKS5", "refused" (answered 407) or
                         // "refused CONNECT" (answered 403)
    std::string target;  // the absolute URL, "host:port" of CONNECT or of the SOCKS request
    std::optional<std::string> proxyAuthorization;
  };

  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  uint16_t port() const { return port_; }
  // Asks for Basic credentials `user`:`password` from now on.
  void requireBasic(const std::string& user, const std::string& password);
  // Refuses, as stock proxies do, a CONNECT to any port but `port` from now on: "403 Forbidden",
  // recorded as "refused CONNECT".
  void allowConnectOnlyTo(uint16_t port);
  // Reaches the host named `name` (in forwarded requests, CONNECTs and SOCKS requests) at
  // 127.0.0.1, as a proxy whose resolver knows names the test machine does not.
  void resolveToLoopback(const std::string& name);
  std::vector<Received> received() const;
  size_t count(const std::string& kind) const;

 private:
  void acceptLoop();
  void serve(int fd);
  void record(Received r);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;  // guards everything below
  std::optional<std::string> expectedAuthorization_;
  std::optional<uint16_t> connectPort_;
  std::vector<std::string> loopbackNames_;
  std::vector<Received> received_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace portico::testing
