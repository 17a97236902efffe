#pragma once

#include "platform/net/Reachability.h"

namespace portico::platform::net {

// Reachability from the kernel's network state: targets read links, addresses and routes over
// rtnetlink, and a scheduled target watches a netlink socket subscribed to link, address and
// route changes, rereading its flags after each batch of events. Sockets are opened in the
// network namespace of the thread that reads or schedules. IPv4 and IPv6 routes and targets count
// alike (an IPv6-only network is online). Nothing
// needs connection set-up on this system: ConnectionRequired and its companions are never set.
// Thread-safe; targets follow ReachabilityTarget's thread rule.
class LinuxReachabilityProvider : public ReachabilityProvider {
 public:
  base::Result<std::unique_ptr<ReachabilityTarget>> createWithName(
      std::string_view hostName) override;
  base::Result<std::unique_ptr<ReachabilityTarget>> createWithAddress(
      const SocketAddress& address) override;
};

}  // namespace portico::platform::net
