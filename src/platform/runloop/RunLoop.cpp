#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {
thread_local RunLoop* tCurrentLoop = nullptr;
}  // namespace

RunLoop* RunLoop::current() { return tCurrentLoop; }

void RunLoop::setCurrent(RunLoop* loop) { tCurrentLoop = loop; }

}  // namespace portico::platform
