/*
 * Takes operations from ready through executing to finished, and lets a queue hand them to worker
 * threads in order. addOperation() appends to a waiting list in a Shared block under one mutex;
 * work() moves the front entry to the running list, hooks a finish listener to it and calls
 * start(). finish() runs that listener, which takes the operation off the running list, so a slot
 * stays taken until the operation finishes, not just until start() returns. Each worker holds a
 * reference to the Shared block, which therefore outlives a worker that detached itself.
 */
#include "platform/runloop/OperationQueue.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "base/Exception.h"
#include "base/Thread.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

class BlockOperation final : public Operation {
 public:
  explicit BlockOperation(std::function<void()> fn) : fn_(std::move(fn)) {}
  void main() override {
    // Calling an empty std::function throws, so a block made without one simply finishes.
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<Operation> Operation::block(std::function<void()> fn) {
  return std::make_shared<BlockOperation>(std::move(fn));
}

void Operation::start() {
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Check and change share one lock, so of several threads calling start() only one gets past
    // here. A cancel() arriving after this block no longer keeps main() from being called.
    if (state_ != State::Ready) return;
    state_ = State::Executing;
    cancelled = cancelled_;
  }
  if (cancelled) {
    finish();
    return;
  }
  main();
  if (!isAsynchronous()) finish();
}

void Operation::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
}

Operation::State Operation::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool Operation::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void Operation::setCompletionBlock(std::function<void()> fn, RunLoop* loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  completion_ = std::move(fn);
  completionLoop_ = loop;
}

void Operation::waitUntilFinished() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return state_ == State::Finished; });
}

void Operation::finish() {
  // Whoever waits may drop the last reference as soon as the state changes.
  std::shared_ptr<Operation> self = weak_from_this().lock();
  std::function<void()> completion;
  RunLoop* loop;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Finished) return;
    state_ = State::Finished;
    // Moved out under the lock but called after it is released: the callbacks may call back into
    // this operation, whose mutex is not recursive.
    completion = std::move(completion_);
    loop = completionLoop_;
    listeners = std::move(finishListeners_);
  }
  finished_.notify_all();
  if (completion) {
    if (loop) {
      loop->post(std::move(completion));
    } else {
      completion();
    }
  }
  // Listeners come after a completion block called inline, so a queue's slot is freed only once
  // that block has returned.
  for (auto& listener : listeners) listener();
}

void Operation::addFinishListener(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // finish() changes the state and takes the listeners under this same lock, so a listener is
    // either stored in time for finish() to call it or called below, never lost or called twice.
    if (state_ != State::Finished) {
      finishListeners_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

struct OperationQueue::Shared {
  size_t width() const {
    if (maxConcurrent > 0) return static_cast<size_t>(maxConcurrent);
    return static_cast<size_t>(kDefaultWidthLimit);
  }
  // The waiting operations a worker could start now.
  size_t startable() const {
    // The running check also protects the subtraction below: with 5 running and the width lowered
    // to 2, the unsigned 2 - 5 would wrap to a huge count.
    if (suspended || stopping || running.size() >= width()) return 0;
    return std::min(waiting.size(), width() - running.size());
  }
  // Starts a worker for each operation that could start now and that no idle worker is there
  // for, while the queue has fewer workers than its width. Called with mutex held.
  void ensureWorkers(const std::shared_ptr<Shared>& self);
  void work(const std::shared_ptr<Shared>& self);

  std::mutex mutex;
  std::condition_variable changed;  // any change of the fields below
  std::deque<std::shared_ptr<Operation>> waiting;
  std::vector<std::shared_ptr<Operation>> running;
  std::vector<std::thread> threads;  // the workers alive
  size_t idle = 0;                   // workers waiting for an operation
  std::chrono::milliseconds idleLifetime = kIdleWorkerLifetime;
  int maxConcurrent = kDefaultMaxConcurrentOperationCount;
  bool suspended = false;
  bool stopping = false;
};

// With width 4, 1 running and 5 waiting, 3 could start; if 1 worker is idle, 2 threads are added.
// A new worker counts as idle only once it gets the mutex, so a call before that may add another,
// but never beyond the width.
void OperationQueue::Shared::ensureWorkers(const std::shared_ptr<Shared>& self) {
  const size_t wanted = startable();
  size_t available = idle;
  while (available < wanted && threads.size() < width()) {
    threads.push_back(base::startThread([this, self] { work(self); }));
    ++available;
  }
}

void OperationQueue::Shared::work(const std::shared_ptr<Shared>& self) {
  std::weak_ptr<Shared> weak = self;
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    ++idle;
    const bool woken =
        changed.wait_for(lock, idleLifetime, [&] { return stopping || startable() > 0; });
    --idle;
    if (stopping) return;
    if (!woken) {
      // Nothing to run for a while: the worker ends. Nobody joins it; from here on it touches
      // nothing of the queue but the reference it holds to this state.
      const std::thread::id me = std::this_thread::get_id();
      auto it = std::find_if(threads.begin(), threads.end(),
                             [&](const std::thread& t) { return t.get_id() == me; });
      if (it != threads.end()) {
        // Destroying a joinable std::thread terminates the process, so it is detached before being
        // erased.
        it->detach();
        threads.erase(it);
      }
      return;
    }
    std::shared_ptr<Operation> op = std::move(waiting.front());
    waiting.pop_front();
    running.push_back(op);
    lock.unlock();
    Operation* raw = op.get();
    // Must be called with the mutex released: if the operation has already finished, the listener
    // runs at once and locks it. The weak reference lets an asynchronous operation finish after
    // the queue's state is gone.
    op->addFinishListener([weak, raw] {
      if (auto shared = weak.lock()) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        std::erase_if(shared->running, [raw](const auto& o) { return o.get() == raw; });
        // The freed slot may go to an operation that no worker is free for.
        shared->ensureWorkers(shared);
        shared->changed.notify_all();
      }
    });
    op->start();
    // Possibly the last reference, so it goes before the mutex is taken again; what the operation
    // captured may use the queue when destroyed.
    op.reset();
    lock.lock();
  }
}

OperationQueue::OperationQueue(std::string name)
    : name_(std::move(name)), shared_(std::make_shared<Shared>()) {}

OperationQueue::~OperationQueue() {
  std::deque<std::shared_ptr<Operation>> pending;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    pending.swap(shared_->waiting);
    threads.swap(shared_->threads);
    shared_->changed.notify_all();
  }
  // Joined without the mutex, which each worker needs to see `stopping` and return.
  for (auto& t : threads) t.join();
  for (auto& op : pending) {
    // Starting a cancelled operation skips main() but still reaches finish(), so its waiters wake
    // and its completion block is not lost.
    op->cancel();
    op->start();
  }
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
  {
    std::lock_guard<std::mutex> lock(op->mutex_);
    if (op->enqueued_ || op->state_ != Operation::State::Ready) {
      throw base::Exception(
          base::kInvalidArgumentException,
          "-[NSOperationQueue addOperation:]: operation is " +
              std::string(op->enqueued_ ? "already enqueued on a queue" : "finished or executing") +
              " and cannot be enqueued");
    }
    op->enqueued_ = true;
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->waiting.push_back(std::move(op));
  shared_->ensureWorkers(shared_);
  shared_->changed.notify_all();
}

void OperationQueue::addOperationWithBlock(std::function<void()> fn) {
  addOperation(Operation::block(std::move(fn)));
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<std::shared_ptr<Operation>> out(shared_->running);
  out.insert(out.end(), shared_->waiting.begin(), shared_->waiting.end());
  return out;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->running.size() + shared_->waiting.size();
}

void OperationQueue::cancelAllOperations() {
  for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // Workers move an operation between the lists in one hold of the mutex, so it is never missing
  // from both. A suspended queue with waiting operations blocks here until it is resumed.
  shared_->changed.wait(lock, [&] { return shared_->waiting.empty() && shared_->running.empty(); });
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->maxConcurrent = count > 0 ? count : kDefaultMaxConcurrentOperationCount;
  shared_->ensureWorkers(shared_);
  shared_->changed.notify_all();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->suspended = suspended;
  shared_->ensureWorkers(shared_);
  shared_->changed.notify_all();
}

size_t OperationQueue::workerCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->threads.size();
}

void OperationQueue::setIdleWorkerLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->idleLifetime = lifetime;
}

}  // namespace portico::platform
