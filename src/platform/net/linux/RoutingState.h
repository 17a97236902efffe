#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Result.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform::net::linux_impl {

// The parts of the kernel's IPv4 and IPv6 network state that decide reachability, read over
// rtnetlink. Internal to the Linux reachability provider. Value type; any thread.
struct RoutingState {
  struct Link {
    unsigned index = 0;
    std::string name;
    bool up = false;       // IFF_UP
    bool running = false;  // IFF_RUNNING: up with a carrier
    bool loopback = false;
  };
  struct Address {
    unsigned linkIndex = 0;
    SocketAddress address;  // IPv4 or IPv6
    unsigned prefixLength = 0;
  };
  struct Route {
    SocketAddress destination;  // IPv4 or IPv6 network; the gateway is of the same family
    unsigned prefixLength = 0;
    bool hasGateway = false;
    SocketAddress gateway;
    unsigned linkIndex = 0;
    uint32_t priority = 0;  // metric: lower wins
  };
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;  // unicast routes of the main table, one per next hop
  // Routes of the local type, of every table, with their destination and prefix length alone: the
  // addresses the kernel delivers to this machine itself (its interfaces' own, the loopback
  // range, and whatever an administrator routes here, such as `ip route add local NET dev lo`).
  std::vector<Route> localRoutes;

  const Link* link(unsigned index) const;
};

// True when the first `prefixLength` bits of `address` and `network` (of one family) agree.
bool inPrefix(const SocketAddress& address, const SocketAddress& network, unsigned prefixLength);

// True for interfaces of the cellular kind ("wwan*", "ppp*").
bool isCellularLinkName(const std::string& name);

// The reachability flags of `target` (IPv4 or IPv6) in `state`; routes of both families count
// alike:
// - 0.0.0.0 or :: (the internet): Reachable when a default route of either family leaves through
//   a link that is up and running and not loopback; plus IsWWAN when the link of the best of them
//   (lowest metric) is cellular.
// - 169.254.0.0 (the local Wi-Fi): Reachable | IsDirect when a running link other than loopback
//   and cellular links holds an address (IPv4, or IPv6 of any scope: an IPv6-only network's link
//   has no IPv4 address).
// - an address of this host (127.0.0.0/8 and ::1 included): Reachable | IsLocalAddress | IsDirect
//   while its link is up.
// - any other address: the longest matching route of its family through a running link (the
//   link of its scope, for a scoped IPv6 address) gives Reachable, plus IsDirect when it is a
//   network route without a gateway, and IsWWAN on a cellular link.
uint32_t reachabilityFlags(const RoutingState& state, const SocketAddress& target);

// Reads the current state with a netlink socket opened in the calling thread's network
// namespace. Fails with a kPOSIXErrorDomain error.
base::Result<RoutingState> readRoutingState();

// Opens a netlink socket for readAddresses(), in the calling thread's network namespace, whose
// table it reads from then on, from any thread. Returns the descriptor (owned by the caller) or
// the system's error.
base::Result<int> openAddressReader();

// Reads the current addresses and local routes (RoutingState::addresses and localRoutes; the
// other members stay as a read leaves them, unused), as readRoutingState() does, with `reader`
// (openAddressReader()). Not for two threads at once with the same socket.
base::Result<RoutingState> readOwnAddresses(int reader);

// Opens a non-blocking netlink socket subscribed to link changes and to address and route
// changes of both IPv4 and IPv6.
// Returns the descriptor (owned by the caller) or the system's error.
base::Result<int> openRoutingMonitor();

// Opens a non-blocking netlink socket subscribed to the address and route changes of IPv4 and
// IPv6, for drainAddressMonitor(). Returns the descriptor (owned by the caller) or the system's
// error.
base::Result<int> openAddressMonitor();

// Reads and discards every message waiting on a monitor socket; sets `news` (when given) when
// there was any, or the kernel dropped some (an overrun). Returns false when the socket failed
// for good (anything but an empty queue or an overrun).
bool drainRoutingMonitor(int fd, bool* news = nullptr);
// The same for a socket of openAddressMonitor(), where only a change of an address or of a local
// route (RoutingState::localRoutes) is news: other routes come and go without a new read.
bool drainAddressMonitor(int fd, bool* news);

}  // namespace portico::platform::net::linux_impl
