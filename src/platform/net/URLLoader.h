#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"
#include "platform/net/URLProtocol.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace portico::platform::net {

// What a load reports, in this order: body bytes sent (uploads), then for each redirect
// willSendRequest, then didReceiveResponse, didReceiveData any number of times, and finally
// exactly one of didFinishLoading or didFailWithError. An empty member is a callback the delegate
// does not take. Callbacks run on the run loop of the thread that started the load; none runs
// after the connection was cancelled or destroyed, and a callback may destroy the connection.
struct URLConnectionDelegate {
  std::function<void(const URLResponse& response)> didReceiveResponse;
  std::function<void(std::span<const uint8_t> data)> didReceiveData;
  std::function<void(int64_t bytesWritten, int64_t totalBytesWritten,
                     int64_t totalBytesExpectedToWrite)>
      didSendBodyData;
  // An http(s) response (301, 302, 303, 307 or 308) redirects to `request`: the Location
  // resolved; a POST turned into a GET without body for 301 and 302, and every method but HEAD
  // for 303; 307 and 308 keep method and body. When the Location names another scheme, host or
  // port, the "Authorization", "Proxy-Authorization" and "Cookie" fields the caller set are left
  // out (the stored cookies for the new URL are sent instead). Return the request to send next
  // (possibly changed), or nothing to stop: then `redirectResponse` is delivered as the final
  // response. When empty, redirects are followed as they are.
  std::function<std::optional<URLRequest>(const URLRequest& request,
                                          const URLResponse& redirectResponse)>
      willSendRequest;
  std::function<void()> didFinishLoading;
  std::function<void(const base::Error& error)> didFailWithError;
};

// A running load. Destroying it cancels the load (no callback runs afterwards). Thread rule: the
// thread that started the load.
class URLConnection {
 public:
  virtual ~URLConnection() = default;
  // Stops the load; no callback runs afterwards. Does nothing once the load ended.
  virtual void cancel() = 0;
  virtual const URLRequest& originalRequest() const = 0;
  // The request being loaded now (after redirects, the last one).
  virtual const URLRequest& currentRequest() const = 0;
};

// The outcome of a synchronous load.
struct URLLoadResult {
  URLResponse response;
  base::Bytes data;
};

// Ends synchronous loads from another thread. An owner whose threads wait in
// URLLoader::sendSynchronousRequest() cancels them before it joins those threads, so that its
// shut-down never waits on a server. Once cancelled it stays so. Thread-safe.
class URLLoadCanceller {
 public:
  URLLoadCanceller() = default;
  URLLoadCanceller(const URLLoadCanceller&) = delete;
  URLLoadCanceller& operator=(const URLLoadCanceller&) = delete;

  // Every synchronous load sent with this canceller returns kURLErrorCancelled (-999) without
  // waiting for its server, and loads sent with it later fail so without starting.
  void cancel();

 private:
  friend class URLLoader;
  // Calls `onCancel` on the thread that cancels, and returns true with a key in `*key` that
  // stops that; returns false, calling nothing, when the canceller was cancelled already.
  bool watch(std::function<void()> onCancel, uint64_t* key);
  void unwatch(uint64_t key);

  std::mutex mutex_;
  bool cancelled_ = false;                              // guarded by mutex_
  uint64_t nextKey_ = 0;                                // guarded by mutex_
  std::map<uint64_t, std::function<void()>> watchers_;  // guarded by mutex_
};

// The URL loading system: loads http, https and file URLs, asking the registered protocol hooks
// first. A file URL's file is the one URL::fileSystemPath() reads from it; one that names no
// file of this machine (another host's, a "%00" in its path) fails as a missing file
// (kURLErrorFileDoesNotExist). Failures are errors of kURLErrorDomain (URLError.h). Thread rule:
// thread-safe; every load belongs to the thread (and run loop) that started it.
class URLLoader {
 public:
  virtual ~URLLoader() = default;

  // Starts loading `request` and reports to `delegate` on the calling thread's run loop (the
  // thread must run one). Never calls the delegate before returning; even immediate failures
  // (an unsupported URL, -1002) arrive from the loop.
  [[nodiscard]] virtual std::unique_ptr<URLConnection> start(const URLRequest& request,
                                                             URLConnectionDelegate delegate) = 0;

  // Loads `request` and waits for the outcome: the last response and the whole body, or the
  // load's error. The load runs on a thread of its own, so the calling thread's loop does not
  // run meanwhile. Redirects are followed. The body is kept in memory, so the request's limits
  // that are not set get their defaults (URLRequest::applyInMemoryDefaults): a longer body
  // fails with kURLErrorDataLengthExceedsMaximum (-1103) and no more of it is kept, a load past
  // its deadline with kURLErrorTimedOut (-1001). When `canceller` is given, its cancel() ends
  // the wait at once with kURLErrorCancelled (-999). Called on the main thread, the load sends
  // the cookies the jar holds without first bringing the pages' changes, which only the waiting
  // main loop could bring (URLRequest::bringsCookieChanges).
  base::Result<URLLoadResult> sendSynchronousRequest(const URLRequest& request,
                                                     URLLoadCanceller* canceller = nullptr);

  // Registers a protocol hook; later registrations are asked first.
  void registerProtocolClass(std::shared_ptr<const URLProtocolClass> protocolClass);
  void unregisterProtocolClass(const std::shared_ptr<const URLProtocolClass>& protocolClass);
  // The hook that claims `request`, or null when none does.
  std::shared_ptr<const URLProtocolClass> protocolClassForRequest(const URLRequest& request) const;

 private:
  mutable std::mutex protocolsMutex_;
  std::vector<std::shared_ptr<const URLProtocolClass>> protocols_;  // guarded by protocolsMutex_
};

}  // namespace portico::platform::net
