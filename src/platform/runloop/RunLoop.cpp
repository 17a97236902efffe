#include "platform/runloop/RunLoop.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/Exception.h"

namespace portico::platform {
namespace {

// The loop each thread runs: a thread has at most one at a time, whoever made it.
thread_local RunLoop* tCurrentLoop = nullptr;

// Static initialisation runs on the main thread, before main().
const std::thread::id kMainThread = std::this_thread::get_id();

// The loops made on the main thread that are alive, oldest first; the last is the main loop.
// Never destroyed: a loop may end during the process's own clean-up (a thread stopped by an
// object that static destruction ends), after this file's statics would have gone.
std::mutex& mainLoopsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<RunLoop*>& mainLoops() {  // guarded by mainLoopsLock()
  static auto* loops = new std::vector<RunLoop*>;
  return *loops;
}

}  // namespace

RunLoop* RunLoop::current() { return tCurrentLoop; }

void RunLoop::setCurrent(RunLoop* loop) { tCurrentLoop = loop; }

RunLoop* RunLoop::main() {
  std::lock_guard<std::mutex> lock(mainLoopsLock());
  return mainLoops().empty() ? nullptr : mainLoops().back();
}

RunLoop* RunLoop::mainOrCurrent() {
  RunLoop* loop = main();
  return loop != nullptr ? loop : current();
}

void RunLoop::attachToThread() {
  previousCurrent_ = current();
  setCurrent(this);
  if (std::this_thread::get_id() == kMainThread) {
    std::lock_guard<std::mutex> lock(mainLoopsLock());
    mainLoops().push_back(this);
  }
}

void RunLoop::detachFromThread() {
  if (current() == this) setCurrent(previousCurrent_);
  std::lock_guard<std::mutex> lock(mainLoopsLock());
  std::erase(mainLoops(), this);
}

RunLoop::DispatchHold::DispatchHold(RunLoop* loop) : loop_(loop) {
  if (loop_ == nullptr) return;
  PORTICO_ASSERT_ON_LOOP(*loop_);
  if (loop_->holds_++ == 0) loop_->setDispatchHeld(true);
}

RunLoop::DispatchHold::~DispatchHold() {
  if (loop_ == nullptr) return;
  if (--loop_->holds_ == 0) loop_->setDispatchHeld(false);
}

bool RunLoop::isMainThread() { return std::this_thread::get_id() == kMainThread; }

void assertOnMainThread(const char* file, int line) {
  if (!RunLoop::isMainThread()) base::checkFailed(file, line, "called off the main thread");
}

void assertOnLoop(const RunLoop& loop, const char* file, int line) {
  if (!loop.isCurrentThread()) {
    base::checkFailed(file, line, "called on a thread that does not run the object's loop");
  }
}

}  // namespace portico::platform
