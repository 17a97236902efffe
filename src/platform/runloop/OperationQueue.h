#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace portico::platform {

class RunLoop;
class OperationQueue;

// A unit of work with a life cycle: ready, then executing, then finished; it may be cancelled at
// any point. Run it by adding it to an OperationQueue or by calling start(). Subclasses override
// main(); an asynchronous operation (isAsynchronous() true) keeps executing after main() returns
// until it calls finish(). Thread rule: thread-safe; main() runs on the thread that starts it.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  enum class State { Ready, Executing, Finished };

  Operation() = default;
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // An operation whose main() calls `fn`.
  static std::shared_ptr<Operation> block(std::function<void()> fn);

  // Runs the operation on the calling thread. A cancelled operation finishes without calling
  // main(); otherwise it becomes executing, calls main(), and (unless asynchronous) finishes when
  // main() returns. Starting an operation that is not ready does nothing.
  virtual void start();
  // The work. The default does nothing.
  virtual void main() {}
  // Marks the operation cancelled. One that has not started finishes without running; a running
  // one should check isCancelled() and stop early. Overrides must call this base.
  virtual void cancel();
  // True when the operation finishes only by calling finish().
  virtual bool isAsynchronous() const { return false; }

  State state() const;
  bool isReady() const { return state() == State::Ready; }
  bool isExecuting() const { return state() == State::Executing; }
  bool isFinished() const { return state() == State::Finished; }
  bool isCancelled() const;

  // Sets the block run once when the operation finishes: posted to `loop` when one is given,
  // otherwise called on the thread that finished the operation.
  void setCompletionBlock(std::function<void()> fn, RunLoop* loop = nullptr);

  // Blocks the calling thread until the operation has finished. Never call it from the operation
  // itself.
  void waitUntilFinished();

 protected:
  // Ends an executing operation; for asynchronous operations, from any thread. Later calls do
  // nothing.
  void finish();

 private:
  friend class OperationQueue;
  // Called (without locks held) once the operation has finished; queues use it to free a slot.
  void addFinishListener(std::function<void()> fn);

  mutable std::mutex mutex_;
  std::condition_variable finished_;   // signalled with mutex_ when state_ becomes Finished
  State state_ = State::Ready;         // guarded by mutex_
  bool cancelled_ = false;             // guarded by mutex_
  bool enqueued_ = false;              // guarded by mutex_
  std::function<void()> completion_;   // guarded by mutex_
  RunLoop* completionLoop_ = nullptr;  // guarded by mutex_
  std::vector<std::function<void()>> finishListeners_;  // guarded by mutex_
};

// Runs operations on worker threads (std::thread), at most maxConcurrentOperationCount() at once,
// starting them in the order they were added. Threads are started as operations need them and
// end after kIdleWorkerLifetime with nothing to run, so a queue at rest holds none. Thread rule:
// thread-safe.
class OperationQueue {
 public:
  // The platform's default width: as many operations run at once as have been added and not
  // finished, up to kDefaultWidthLimit. An operation that waits (on a server, a device) holds its
  // thread, and the next one gets a thread of its own instead of waiting behind it; the limit is
  // there only so that a flood of operations cannot take every thread the process may have.
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;
  static constexpr int kDefaultWidthLimit = 64;
  // How long a worker with nothing to run waits for an operation before it ends.
  static constexpr std::chrono::milliseconds kIdleWorkerLifetime{5000};

  explicit OperationQueue(std::string name = {});
  // Cancels the operations that have not started (they finish without running), waits for the
  // running ones to return from start(), and joins the workers. Asynchronous operations still
  // executing finish on their own later. Not from one of the queue's operations.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Queues `op`. Adding an operation that is finished, executing or already in a queue raises
  // Exception (kInvalidArgumentException).
  void addOperation(std::shared_ptr<Operation> op);
  void addOperationWithBlock(std::function<void()> fn);

  // The operations added and not finished yet, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  size_t operationCount() const;
  void cancelAllOperations();
  // Blocks until every operation added so far has finished. Not from one of the queue's
  // operations.
  void waitUntilAllOperationsAreFinished();

  // The width set, or kDefaultMaxConcurrentOperationCount for the default width.
  int maxConcurrentOperationCount() const;
  // `count` <= 0 (or kDefaultMaxConcurrentOperationCount) means the default width; a positive
  // count is the fixed width: at most that many operations execute at once, however long they
  // wait.
  void setMaxConcurrentOperationCount(int count);
  // A suspended queue starts no new operations; running ones continue.
  bool isSuspended() const;
  void setSuspended(bool suspended);
  const std::string& name() const { return name_; }

  // The worker threads alive now (for tests and diagnostics).
  size_t workerCount() const;
  // How long a worker with nothing to run waits before it ends (kIdleWorkerLifetime unless set;
  // tests shorten it). Applies to workers from their next wait on.
  void setIdleWorkerLifetime(std::chrono::milliseconds lifetime);

  struct Shared;

 private:
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace portico::platform
