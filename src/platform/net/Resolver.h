#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform {
class RunLoop;
}

namespace portico::platform::net {

// The error domain of name resolution failures, with the codes below. The user info holds the
// resolver's own failure code under kGetAddrInfoFailureKey and its text as the localized
// description.
inline constexpr const char* kNetworkErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr const char* kGetAddrInfoFailureKey = "kCFGetAddrInfoFailureKey";
// The name has no address (or no address of the asked family).
inline constexpr int64_t kHostErrorHostNotFound = 1;
// Any other resolution failure (no name server, temporary failure, bad name).
inline constexpr int64_t kHostErrorUnknown = 2;

// Resolves host names to addresses with the system resolver (getaddrinfo) on a worker thread and
// answers on the caller's run loop. Thread rule: resolve() and the handle on the loop's thread.
class Resolver {
 public:
  enum class Family { kAny, kIPv4, kIPv6 };
  using Callback = std::function<void(base::Result<std::vector<SocketAddress>> addresses)>;

  // A pending resolution. Destroying it cancels the answer: the callback never runs afterwards
  // (the worker may still finish its look-up in the background).
  class Request {
   public:
    virtual ~Request() = default;
  };

  // Resolves `host` (a name or a numeric address) and calls `callback` once on `loop` with the
  // addresses in the resolver's order, each with `port`, duplicates removed; or with an error of
  // kNetworkErrorDomain. The loop must outlive the returned handle; destroy the handle to cancel.
  [[nodiscard]] static std::unique_ptr<Request> resolve(RunLoop& loop, std::string_view host,
                                                        uint16_t port, Family family,
                                                        Callback callback);

  // The same look-up on the calling thread; blocks until the resolver answers.
  static base::Result<std::vector<SocketAddress>> resolveNow(std::string_view host, uint16_t port,
                                                             Family family);
};

}  // namespace portico::platform::net
