#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace portico::testing {

// Another program of the machine crowding a loopback server: on a thread of its own it opens
// connections to 127.0.0.1:`port`, one every `pace`, until `count` are open, says nothing on them,
// and opens another each time the server closes one, for as long as it lives (at most `limit`;
// then it stops by itself and closes them all).
class ConnectionCrowd {
 public:
  ConnectionCrowd(uint16_t port, size_t count, std::chrono::milliseconds pace,
                  std::chrono::seconds limit = std::chrono::seconds(120));
  // Stops and closes its connections.
  ~ConnectionCrowd();
  ConnectionCrowd(const ConnectionCrowd&) = delete;
  ConnectionCrowd& operator=(const ConnectionCrowd&) = delete;

  // The connections opened so far, and those of them the server has closed.
  size_t opened() const { return opened_; }
  size_t closed() const { return closed_; }

 private:
  void run(uint16_t port, size_t count, std::chrono::milliseconds pace, std::chrono::seconds limit);

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

}  // namespace portico::testing
