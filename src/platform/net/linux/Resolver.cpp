#include "platform/net/Resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/Thread.h"
#include "base/Value.h"
#include "platform/net/linux/Sockaddr.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform::net {
namespace {

base::Error resolverError(int gaiCode) {
  int64_t code = (gaiCode == EAI_NONAME || gaiCode == EAI_NODATA || gaiCode == EAI_ADDRFAMILY)
                     ? kHostErrorHostNotFound
                     : kHostErrorUnknown;
  auto info = base::Dictionary::make(
      {{kGetAddrInfoFailureKey, base::Value(int64_t{gaiCode})},
       {base::kLocalizedDescriptionKey, base::Value(std::string_view(gai_strerror(gaiCode)))}},
      base::Mutability::Immutable);
  return base::Error(kNetworkErrorDomain, code, std::move(info));
}

// Shared between a request handle and its worker. The worker posts its answer only while the
// handle still names the loop; the handle clears it under the lock when it goes away.
struct RequestState {
  std::mutex mutex;
  RunLoop* loop = nullptr;  // guarded by mutex
  bool cancelled = false;   // loop thread only
  Resolver::Callback callback;
};

class ThreadRequest : public Resolver::Request {
 public:
  explicit ThreadRequest(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
  ~ThreadRequest() override {
    state_->cancelled = true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loop = nullptr;
  }

 private:
  std::shared_ptr<RequestState> state_;
};

}  // namespace

base::Result<std::vector<SocketAddress>> Resolver::resolveNow(std::string_view host, uint16_t port,
                                                              Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4   ? AF_INET
                    : family == Family::kIPv6 ? AF_INET6
                                              : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
    // AI_ADDRCONFIG hides every address on a host with loopback only; numeric and local names
    // must still resolve there.
    hints.ai_flags = 0;
    rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0) return resolverError(rc);
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto address = linux_impl::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!address) continue;
    address->setPort(port);
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  freeaddrinfo(list);
  if (out.empty()) return resolverError(EAI_NONAME);
  return out;
}

std::unique_ptr<Resolver::Request> Resolver::resolve(RunLoop& loop, std::string_view host,
                                                     uint16_t port, Family family,
                                                     Callback callback) {
  auto state = std::make_shared<RequestState>();
  state->loop = &loop;
  state->callback = std::move(callback);
  base::startThread([state, name = std::string(host), port, family] {
    auto result = resolveNow(name, port, family);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->loop == nullptr) return;
    state->loop->post([state, result = std::move(result)]() mutable {
      if (state->cancelled) return;
      state->cancelled = true;  // answer once
      auto callback = std::move(state->callback);
      callback(std::move(result));
    });
  }).detach();
  return std::make_unique<ThreadRequest>(state);
}

}  // namespace portico::platform::net
