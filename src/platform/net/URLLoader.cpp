#include "platform/net/URLLoader.h"

#include <algorithm>
#include <condition_variable>

#include "platform/runloop/RunLoopThread.h"

namespace portico::platform::net {

base::Result<URLLoadResult> URLLoader::sendSynchronousRequest(const URLRequest& request) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;  // guarded by mutex
    URLLoadResult result;
    std::optional<base::Error> error;
  };
  auto outcome = std::make_shared<Outcome>();
  {
    RunLoopThread thread("URLLoader sync");
    // The connection belongs to the worker thread: made, kept and destroyed there.
    auto connection = std::make_shared<std::unique_ptr<URLConnection>>();
    thread.loop().post([this, request, outcome, connection] {
      URLConnectionDelegate delegate;
      delegate.didReceiveResponse = [outcome](const URLResponse& response) {
        outcome->result.response = response;
        outcome->result.data.clear();
      };
      delegate.didReceiveData = [outcome](std::span<const uint8_t> data) {
        outcome->result.data.insert(outcome->result.data.end(), data.begin(), data.end());
      };
      auto finish = [outcome](std::optional<base::Error> error) {
        std::lock_guard lock(outcome->mutex);
        outcome->error = std::move(error);
        outcome->finished = true;
        outcome->done.notify_all();
      };
      delegate.didFinishLoading = [finish] { finish(std::nullopt); };
      delegate.didFailWithError = [finish](const base::Error& error) { finish(error); };
      *connection = start(request, std::move(delegate));
    });
    std::unique_lock lock(outcome->mutex);
    outcome->done.wait(lock, [&] { return outcome->finished; });
    lock.unlock();
    thread.loop().post([connection] { connection->reset(); });
  }
  if (outcome->error) return *outcome->error;
  return std::move(outcome->result);
}

void URLLoader::registerProtocolClass(std::shared_ptr<const URLProtocolClass> protocolClass) {
  std::lock_guard lock(protocolsMutex_);
  protocols_.insert(protocols_.begin(), std::move(protocolClass));
}

void URLLoader::unregisterProtocolClass(
    const std::shared_ptr<const URLProtocolClass>& protocolClass) {
  std::lock_guard lock(protocolsMutex_);
  std::erase(protocols_, protocolClass);
}

std::shared_ptr<const URLProtocolClass> URLLoader::protocolClassForRequest(
    const URLRequest& request) const {
  std::vector<std::shared_ptr<const URLProtocolClass>> protocols;
  {
    std::lock_guard lock(protocolsMutex_);
    protocols = protocols_;
  }
  // Asked outside the lock: a hook may start loads of its own.
  for (const auto& protocol : protocols) {
    if (protocol->canInitWithRequest && protocol->canInitWithRequest(request)) return protocol;
  }
  return nullptr;
}

}  // namespace portico::platform::net
