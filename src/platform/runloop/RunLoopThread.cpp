#include "platform/runloop/RunLoopThread.h"

#include <pthread.h>

#include <future>

#include "base/Thread.h"
#include "platform/runloop/glib/GlibRunLoop.h"

namespace portico::platform {

std::unique_ptr<RunLoop> makeWorkerThreadRunLoop() { return GlibRunLoop::createForWorkerThread(); }

RunLoopThread::RunLoopThread(std::string name, Factory factory) {
  if (!factory) factory = [] { return makeWorkerThreadRunLoop(); };
  std::promise<RunLoop*> started;
  std::future<RunLoop*> ready = started.get_future();
  thread_ = base::startThread([&started, name, factory = std::move(factory)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_ptr<RunLoop> loop = factory();
    started.set_value(loop.get());
    loop->run();
  });
  loop_ = ready.get();
}

RunLoopThread::~RunLoopThread() {
  RunLoop* loop = loop_;
  loop->post([loop] { loop->quit(); });
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by a callback on its own thread: the thread cannot wait for itself. It ends on
    // its own once the callbacks posted before have run; nothing of this object is used there.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace portico::platform
