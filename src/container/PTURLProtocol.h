#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "platform/net/URLProtocol.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace portico::platform::net {
class URLLoader;
}

namespace portico::container {

class PTWhitelist;

// The URL-loading hook that keeps every request of the application, sub-resources and page
// scripts included, inside the whitelist: it claims exactly the requests of a governed scheme
// (http, https, ftp, ftps) whose host the whitelist refuses, and answers them itself with a 401
// response, so such a request never reaches the network. The whitelist is read-only after launch;
// the static functions are thread-safe and may be called from the loader's threads. A protocol
// object belongs to the thread of its load.
class PTURLProtocol final : public platform::net::URLProtocol {
 public:
  // The answer to a claimed request: the response, its body and whether it may be cached (never).
  struct Answer {
    platform::net::URLResponse response;
    base::Bytes data;
    bool cacheable = false;
  };

  // Registers the hook with `loader` for `whitelist` and returns the registration. The caller
  // keeps it and unregisters it when the whitelist goes away. Main thread.
  static std::shared_ptr<const platform::net::URLProtocolClass> registerPTHttpURLProtocol(
      platform::net::URLLoader& loader, std::shared_ptr<const PTWhitelist> whitelist);

  // True when the hook answers `request` itself: a governed scheme and a host `whitelist`
  // refuses. Nothing is claimed without a whitelist.
  static bool canInitWithRequest(const PTWhitelist* whitelist,
                                 const platform::net::URLRequest& request);
  // The request unchanged.
  static platform::net::URLRequest canonicalRequestForRequest(
      const platform::net::URLRequest& request) {
    return request;
  }
  // Always false: answers are never shared between requests.
  static bool requestIsCacheEquivalent(const platform::net::URLRequest&,
                                       const platform::net::URLRequest&) {
    return false;
  }
  // The answer to a claimed request: status 401 with the header
  // WWW-Authenticate: Digest realm = "Portico.plist/ExternalHosts" and the ASCII body
  // "ERROR whitelist rejection: url='<absolute URL>'", not cacheable.
  static Answer answerForRequest(const platform::net::URLRequest& request);

  PTURLProtocol(platform::net::URLRequest request, platform::net::URLProtocolClient& client)
      : URLProtocol(std::move(request), client) {}

  // Hands the client the 401 response, the rejection text and the end of the load.
  void startLoading() override;
  // Nothing to stop: the answer is given at once.
  void stopLoading() override {}
};

}  // namespace portico::container
