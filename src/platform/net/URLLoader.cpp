#include "platform/net/URLLoader.h"

#include <algorithm>
#include <condition_variable>
#include <string>

#include "platform/net/URLError.h"
#include "platform/runloop/RunLoopThread.h"

namespace portico::platform::net {

void URLLoadCanceller::cancel() {
  std::map<uint64_t, std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    watchers.swap(watchers_);
  }
  // Called outside the lock: a watcher takes the lock of the load it ends.
  for (auto& [key, onCancel] : watchers) onCancel();
}

bool URLLoadCanceller::watch(std::function<void()> onCancel, uint64_t* key) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  *key = nextKey_++;
  watchers_.emplace(*key, std::move(onCancel));
  return true;
}

void URLLoadCanceller::unwatch(uint64_t key) {
  std::lock_guard lock(mutex_);
  watchers_.erase(key);
}

base::Result<URLLoadResult> URLLoader::sendSynchronousRequest(const URLRequest& original,
                                                              URLLoadCanceller* canceller) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;   // guarded by mutex
    bool cancelled = false;  // guarded by mutex
    URLLoadResult result;
    std::optional<base::Error> error;
  };
  URLRequest request = original;
  request.applyInMemoryDefaults();
  // The main thread waits here for the load's thread: a load that waited for the main loop (the
  // pages' cookie changes come through it) would hold it until its own deadline.
  if (RunLoop::isMainThread()) request.setBringsCookieChanges(false);
  const std::string url = request.url().absoluteString();
  auto outcome = std::make_shared<Outcome>();
  uint64_t watchKey = 0;
  if (canceller) {
    const bool watching = canceller->watch(
        [outcome] {
          std::lock_guard lock(outcome->mutex);
          outcome->cancelled = true;
          outcome->done.notify_all();
        },
        &watchKey);
    if (!watching) return makeURLError(kURLErrorCancelled, url);
  }
  {
    RunLoopThread thread("URLLoader sync");
    // The connection belongs to the worker thread: made, kept and destroyed there.
    auto connection = std::make_shared<std::unique_ptr<URLConnection>>();
    thread.loop().post([this, request, outcome, connection] {
      auto finish = [outcome](std::optional<base::Error> error) {
        std::lock_guard lock(outcome->mutex);
        outcome->error = std::move(error);
        outcome->finished = true;
        outcome->done.notify_all();
      };
      URLConnectionDelegate delegate;
      delegate.didReceiveResponse = [outcome](const URLResponse& response) {
        outcome->result.response = response;
        outcome->result.data.clear();
      };
      // The loader keeps the body within the request's limit (it fails the load past it).
      delegate.didReceiveData = [outcome](std::span<const uint8_t> data) {
        outcome->result.data.insert(outcome->result.data.end(), data.begin(), data.end());
      };
      delegate.didFinishLoading = [finish] { finish(std::nullopt); };
      delegate.didFailWithError = [finish](const base::Error& error) { finish(error); };
      *connection = start(request, std::move(delegate));
    });
    std::unique_lock lock(outcome->mutex);
    outcome->done.wait(lock, [&] { return outcome->finished || outcome->cancelled; });
    const bool cancelled = !outcome->finished;
    lock.unlock();
    // Dropping the connection on its thread stops a load that was cancelled; the thread then
    // ends without waiting for the server.
    thread.loop().post([connection] { connection->reset(); });
    if (canceller) canceller->unwatch(watchKey);
    if (cancelled) return makeURLError(kURLErrorCancelled, url);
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
