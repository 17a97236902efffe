#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace portico::platform::net {

// Where a protocol hook delivers its answer to a load. Calls after didFinishLoading() or
// didFailWithError(), or after the load was cancelled, are ignored. Thread rule: the thread of
// the load's run loop (the thread that started the load).
class URLProtocolClient {
 public:
  virtual ~URLProtocolClient() = default;
  virtual void didReceiveResponse(const URLResponse& response) = 0;
  virtual void didLoadData(std::span<const uint8_t> data) = 0;
  virtual void didFinishLoading() = 0;
  virtual void didFailWithError(const base::Error& error) = 0;
};

// One load answered by a protocol hook instead of the network. Made by its URLProtocolClass for
// one request and destroyed when the load ends or is cancelled (after stopLoading()). Thread
// rule: the thread of the load's run loop.
class URLProtocol {
 public:
  // `client` outlives this object.
  URLProtocol(URLRequest request, URLProtocolClient& client)
      : request_(std::move(request)), client_(client) {}
  virtual ~URLProtocol() = default;

  // Starts answering: the hook calls client() with a response, data and the end, or an error,
  // now or later on the same loop. Called once, from the loop, after the load was started.
  virtual void startLoading() = 0;
  // The load was cancelled or has ended: stop calling client().
  virtual void stopLoading() = 0;

  const URLRequest& request() const { return request_; }
  URLProtocolClient& client() const { return client_; }

 private:
  URLRequest request_;
  URLProtocolClient& client_;
};

// A registered protocol hook: asked about every request before it is loaded; the first
// registered class (most recent first) that claims a request answers it and no connection is
// made. Thread rule: both functions may be called on any thread that starts loads, so they must
// be thread-safe.
struct URLProtocolClass {
  // True when this hook answers `request`.
  std::function<bool(const URLRequest& request)> canInitWithRequest;
  // Makes the protocol object for a claimed request.
  std::function<std::unique_ptr<URLProtocol>(const URLRequest& request, URLProtocolClient& client)>
      create;
};

}  // namespace portico::platform::net
