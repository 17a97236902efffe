#include "platform/net/linux/LinuxReachabilityProvider.h"

#include <errno.h>
#include <unistd.h>

#include "platform/net/Socket.h"
#include "platform/net/linux/RoutingState.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform::net {
namespace {

bool isLocalhostName(std::string_view name) {
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() != kLocalhost.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

class LinuxReachabilityTarget : public ReachabilityTarget {
 public:
  explicit LinuxReachabilityTarget(SocketAddress address) : address_(address) {}
  ~LinuxReachabilityTarget() override { unscheduleFromRunLoop(); }

  base::Result<uint32_t> flags() override {
    auto state = linux_impl::readRoutingState();
    if (!state.ok()) return state.error();
    return linux_impl::reachabilityFlags(*state, address_);
  }

  base::Status setCallback(Callback callback) override {
    callback_ = std::move(callback);
    return base::Status::success();
  }

  base::Status scheduleWithRunLoop(RunLoop& loop) override {
    if (fd_ >= 0) return posixError(EALREADY);
    auto fd = linux_impl::openRoutingMonitor();
    if (!fd.ok()) return fd.error();
    fd_ = *fd;
    // Subscribe first, then read: a change in between shows up as an event.
    auto current = flags();
    last_ = current.ok() ? *current : 0;
    watch_ = loop.watchFd(fd_, kReadable, [this](unsigned) { onEvents(); });
    return base::Status::success();
  }

  void unscheduleFromRunLoop() override {
    watch_.reset();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  void onEvents() {
    if (!linux_impl::drainRoutingMonitor(fd_)) {
      // The monitor broke; stop watching rather than spin on a dead descriptor.
      unscheduleFromRunLoop();
      return;
    }
    auto current = flags();
    if (!current.ok() || *current == last_) return;
    last_ = *current;
    if (callback_) {
      auto callback = callback_;  // the owner may destroy the target inside the call
      callback(last_);
    }
  }

  SocketAddress address_;
  Callback callback_;
  int fd_ = -1;
  std::unique_ptr<FdWatch> watch_;
  uint32_t last_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<ReachabilityTarget>> LinuxReachabilityProvider::createWithName(
    std::string_view hostName) {
  if (hostName.empty()) return posixError(EINVAL);
  if (auto numeric = SocketAddress::parse(hostName)) return createWithAddress(*numeric);
  // Names are not resolved (that would block); "localhost" is this host, every other name is
  // as reachable as the internet.
  if (isLocalhostName(hostName)) {
    return createWithAddress(SocketAddress::loopback());
  }
  return createWithAddress(internetReachabilityAddress());
}

base::Result<std::unique_ptr<ReachabilityTarget>> LinuxReachabilityProvider::createWithAddress(
    const SocketAddress& address) {
  SocketAddress target = address;
  target.setPort(0);
  return std::unique_ptr<ReachabilityTarget>(new LinuxReachabilityTarget(target));
}

}  // namespace portico::platform::net
