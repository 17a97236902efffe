#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace portico::platform {
class SerialQueue;
}

namespace portico::sdk::stats {

// The serial queues of the SDK.
enum class TallyQueue {
  kAnalysis,    // "ZuzurivAnalysis": the report strategies
  kStore,       // "StatStore": the event store's writes and sends
  kDispatcher,  // "HttpDispatcher": one report request at a time and the reply's configuration
};

// The SDK's three serial queues and the rule that ends them: once close() began, blocks
// submitted from then on are dropped and a synchronous run happens in place, so nothing waits on
// a queue that is going away. Thread-safe.
class TallyQueues {
 public:
  TallyQueues();
  // Closes the queues (see close()).
  ~TallyQueues();
  TallyQueues(const TallyQueues&) = delete;
  TallyQueues& operator=(const TallyQueues&) = delete;

  // Submits `fn` to `queue`; dropped once close() began.
  void submit(TallyQueue queue, std::function<void()> fn);
  // Runs `fn` on `queue` and waits for it; runs it in place when called from that queue or once
  // close() began.
  void runSync(TallyQueue queue, const std::function<void()>& fn);
  // Waits until the three queues have run every block, including the ones those blocks
  // submitted. For tests and orderly shut-down; not from a block of a queue, nor after close().
  void waitUntilIdle();

  // Stops the queues one after the other (analysis, store, dispatcher), each after running the
  // blocks it already holds. Their owner calls it before the objects those blocks use go away.
  // Idempotent; not from a block of a queue.
  void close();

 private:
  platform::SerialQueue& queue(TallyQueue queue) const;

  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> submitted_{0};
  std::unique_ptr<platform::SerialQueue> analysis_;
  std::unique_ptr<platform::SerialQueue> store_;
  std::unique_ptr<platform::SerialQueue> dispatcher_;
};

}  // namespace portico::sdk::stats
