#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portico::platform {
class RunLoop;
}

namespace portico::testing {

// A UDP peer on 127.0.0.1, port 0, served by a thread of its own. It records every datagram it
// receives with the sender's port, can send datagrams to a loopback port, and in echo mode sends
// each datagram straight back to its sender. After every datagram it posts an empty callback to
// `wake` so a test's runUntil() re-checks its predicate. Thread-safe.
class LoopbackUdpPeer {
 public:
  struct Datagram {
    std::string bytes;
    uint16_t fromPort = 0;
  };

  // `wake` may be null; it must outlive the peer.
  explicit LoopbackUdpPeer(platform::RunLoop* wake = nullptr);
  ~LoopbackUdpPeer();
  LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
  LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

  uint16_t port() const { return port_; }

  // Sends one datagram to 127.0.0.1:`port` now.
  void sendTo(std::string_view bytes, uint16_t port);
  // Echo every received datagram back to its sender.
  void setEcho(bool echo);

  // The datagrams received so far, in arrival order.
  std::vector<Datagram> received() const;
  size_t receivedCount() const;

 private:
  void run();

  platform::RunLoop* wake_;
  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::vector<Datagram> received_;  // guarded by mutex_
  bool echo_ = false;               // guarded by mutex_
  bool stop_ = false;               // guarded by mutex_
  std::thread thread_;
};

}  // namespace portico::testing
