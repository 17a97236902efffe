#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace portico::platform {
class RunLoop;
}

namespace portico::testing {

// A scripted TCP peer on 127.0.0.1, port 0, served by a thread of its own with blocking calls.
// It accepts connections one after another; script steps apply to the latest accepted connection
// and run in the order given, waiting for a connection when there is none yet. Everything the
// connection receives is recorded. After every event (accept, bytes, the client's close) the peer
// posts an empty callback to `wake` so a test's runUntil() re-checks its predicate. Thread-safe.
class LoopbackTcpPeer {
 public:
  // Listens with `backlog`. `wake` may be null; it must outlive the peer.
  explicit LoopbackTcpPeer(platform::RunLoop* wake = nullptr, int backlog = 16);
  // Stops the thread and closes every socket.
  ~LoopbackTcpPeer();
  LoopbackTcpPeer(const LoopbackTcpPeer&) = delete;
  LoopbackTcpPeer& operator=(const LoopbackTcpPeer&) = delete;

  uint16_t port() const { return port_; }

  // Script steps.
  // Writes `bytes` in one call.
  void send(std::string_view bytes);
  // Writes `bytes` one byte per call (Nagle off), so they leave as separate segments.
  void dribble(std::string_view bytes);
  // Closes the connection in order (FIN).
  void close();
  // Aborts the connection (RST).
  void reset();

  // Everything received on all connections so far, in order.
  std::string received() const;
  // The number of connections accepted so far.
  int connectionCount() const;
  // True when the client closed the latest connection (end of stream seen).
  bool clientClosed() const;
  // True when every script step has run.
  bool idle() const;

  // Stops accepting: the listening socket is closed, so later connects are refused.
  void stopListening();

 private:
  using Step = std::function<void(int& fd)>;  // may close the connection and set -1
  void run();
  void notify();
  void enqueue(Step step);

  platform::RunLoop* wake_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: new steps or shutdown
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::deque<Step> steps_;      // guarded by mutex_
  std::string received_;        // guarded by mutex_
  int connections_ = 0;         // guarded by mutex_
  bool clientClosed_ = false;   // guarded by mutex_
  bool stopListening_ = false;  // guarded by mutex_
  bool running_ = false;        // guarded by mutex_: a step is executing
  bool stop_ = false;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace portico::testing
