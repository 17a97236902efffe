/*
 * Reads links, addresses and routes from the kernel over rtnetlink and works out from them how a
 * target address can be reached. A read sends its dump requests one after another on a single
 * socket, and the answers are sorted message by message into a `RoutingState`, which the
 * reachability rules then judge. Monitor sockets are a separate path: they are subscribed to
 * change groups, and draining one tells that something changed, not what the state now is, so the
 * caller has to read again. A caller that opens its monitor before reading misses no change in
 * between.
 */
#include "platform/net/linux/RoutingState.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/net/Reachability.h"
#include "platform/net/Socket.h"

namespace portico::platform::net::linux_impl {
namespace {

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The address of `family` (AF_INET or AF_INET6) in the attribute `a`; empty when the attribute
// is too short for it.
std::optional<SocketAddress> addressFromAttribute(int family, const rtattr* a) {
  // A family other than AF_INET6 is treated as IPv4, so callers must filter out the rest
  // beforehand, as `dump` does.
  const size_t length = family == AF_INET6 ? 16 : 4;
  if (RTA_PAYLOAD(a) < length) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), RTA_DATA(a), length);
  if (family == AF_INET6) return SocketAddress::ipv6(b);
  return SocketAddress::ipv4(b[0], b[1], b[2], b[3]);
}

// Reads a route's attributes into `route` and appends it to `routes`, once for each next hop of a
// route with several (RTA_MULTIPATH); a route with no link is left out.
void addRoute(const rtmsg* info, rtattr* attributes, int attrLength,
              std::vector<RoutingState::Route>& routes, uint32_t& table) {
  const int family = info->rtm_family;
  RoutingState::Route route;
  route.prefixLength = info->rtm_dst_len;
  // A default route carries no RTA_DST, so the destination needs a starting value of the right
  // family. Its prefix length is 0, and `inPrefix` then compares nothing but the family.
  route.destination = family == AF_INET6 ? SocketAddress::ipv6({}) : SocketAddress();
  rtattr* multipath = nullptr;
  for (auto* a = attributes; RTA_OK(a, attrLength); a = RTA_NEXT(a, attrLength)) {
    // The header's table field has eight bits; this attribute holds the full number (1000, say,
    // does not fit the header) and replaces the value the caller took from there.
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) {
      std::memcpy(&table, RTA_DATA(a), 4);
    } else if (a->rta_type == RTA_DST) {
      if (auto address = addressFromAttribute(family, a)) route.destination = *address;
    } else if (a->rta_type == RTA_GATEWAY) {
      if (auto address = addressFromAttribute(family, a)) {
        route.gateway = *address;
        route.hasGateway = true;
      }
    } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
      uint32_t index;
      std::memcpy(&index, RTA_DATA(a), 4);
      route.linkIndex = index;
    } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) {
      std::memcpy(&route.priority, RTA_DATA(a), 4);
    } else if (a->rta_type == RTA_MULTIPATH) {
      // Only remembered here: the hops inherit the route's destination and priority, which may
      // stand in attributes still to come.
      multipath = a;
    }
  }
  // Checked after the loop because RTA_TABLE may stand anywhere among the attributes.
  if (table != RT_TABLE_MAIN) return;
  // A route with several next hops names its links in the hops, so its own index stays 0 and
  // nothing is added for it here.
  if (route.linkIndex != 0) routes.push_back(route);
  if (multipath == nullptr) return;
  // Each next hop: its link, and its own gateway among its attributes.
  auto* hop = static_cast<rtnexthop*>(RTA_DATA(multipath));
  auto left = static_cast<int>(RTA_PAYLOAD(multipath));
  // Each entry must have room for its header, claim at least that much, and end within what is
  // left. Without the second test a length of 0 would never advance the loop.
  while (left >= static_cast<int>(sizeof(rtnexthop)) &&
         static_cast<size_t>(hop->rtnh_len) >= sizeof(rtnexthop) &&
         static_cast<int>(hop->rtnh_len) <= left) {
    // The hop keeps the route's destination, prefix length and priority; link and gateway are its
    // own and are reset, so that none carries over from the route.
    RoutingState::Route next = route;
    next.linkIndex = static_cast<unsigned>(hop->rtnh_ifindex);
    next.hasGateway = false;
    next.gateway = SocketAddress();
    // What remains after the hop's 8-byte header: an `rtnh_len` of 16 leaves 8, just enough for
    // one IPv4 gateway attribute (4 bytes of header, 4 of address).
    int hopLength = hop->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
    for (auto* a = RTNH_DATA(hop); RTA_OK(a, hopLength); a = RTA_NEXT(a, hopLength)) {
      if (a->rta_type != RTA_GATEWAY) continue;
      if (auto address = addressFromAttribute(family, a)) {
        next.gateway = *address;
        next.hasGateway = true;
      }
    }
    if (next.linkIndex != 0) routes.push_back(next);
    // Entries are padded to 4 bytes. For a last entry of 18 bytes the step is 20 and `left`
    // becomes -2, which ends the loop because the comparison is signed.
    const int step = static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
    left -= step;
    hop = reinterpret_cast<rtnexthop*>(reinterpret_cast<char*>(hop) + step);
  }
}

// Appends the destination of a local route to `routes`.
void addLocalRoute(const rtmsg* info, rtattr* attributes, int attrLength,
                   std::vector<RoutingState::Route>& routes) {
  const int family = info->rtm_family;
  RoutingState::Route route;
  route.prefixLength = info->rtm_dst_len;
  route.destination = family == AF_INET6 ? SocketAddress::ipv6({}) : SocketAddress();
  for (auto* a = attributes; RTA_OK(a, attrLength); a = RTA_NEXT(a, attrLength)) {
    if (a->rta_type != RTA_DST) continue;
    if (auto address = addressFromAttribute(family, a)) route.destination = *address;
  }
  routes.push_back(route);
}

// Sends one dump request and collects its answer into `state`.
base::Status dump(int fd, uint16_t type, RoutingState& state) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
      rtmsg route;
    } body;
  } request{};
  // Netlink sequence numbers of the process's dumps: distinct across every socket it opens.
  static uint32_t sequence = 0;
  // Dumps may run on several threads at once, hence the atomic step. Relaxed order is enough,
  // since the numbers need only differ.
  uint32_t seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  if (type == RTM_GETLINK) {
    // The length covers the header and this type's body alone, and send() uses it too, so the
    // unused rest of the union is not sent.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.body.link.ifi_family = AF_UNSPEC;
  } else if (type == RTM_GETADDR) {
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.body.address.ifa_family = AF_UNSPEC;
  } else {
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.body.route.rtm_family = AF_UNSPEC;
  }
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return posixError(errno);

  // Aligned because the messages are read in place through casts. One recv() returns one datagram
  // holding a run of messages, and a dump may take several datagrams, so the outer loop goes on
  // until the kernel marks the end.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return posixError(errno);
    if (n == 0) return posixError(EPIPE);
    int length = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      // A reader socket is reused between dumps, and one that ended in an error may have left
      // answers queued. Their older sequence number keeps them out of this state.
      if (h->nlmsg_seq != seq) continue;
      // The one successful way out. On the error returns `state` may be half filled, and the
      // callers discard it.
      if (h->nlmsg_type == NLMSG_DONE) return base::Status::success();
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends a negated errno. A 0 would be an acknowledgement, which was not
        // requested, so it is reported as EIO.
        return posixError(error->error < 0 ? -error->error : EIO);
      }
      if (h->nlmsg_type == RTM_NEWLINK) {
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        RoutingState::Link link;
        link.index = static_cast<unsigned>(info->ifi_index);
        link.up = (info->ifi_flags & IFF_UP) != 0;
        link.running = (info->ifi_flags & IFF_RUNNING) != 0;
        link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
        int attrLength = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLength); a = RTA_NEXT(a, attrLength)) {
          if (a->rta_type == IFLA_IFNAME) {
            // Bounded by the payload, so a name without a terminator is not read past its
            // attribute.
            link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                             strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
          }
        }
        state.links.push_back(std::move(link));
      } else if (h->nlmsg_type == RTM_NEWADDR) {
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        const int family = info->ifa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        RoutingState::Address address;
        address.linkIndex = info->ifa_index;
        address.prefixLength = info->ifa_prefixlen;
        // The header has room for eight flag bits; IFA_FLAGS, when present, replaces them with the
        // full 32.
        uint32_t flags = info->ifa_flags;
        bool found = false;
        int attrLength = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(info); RTA_OK(a, attrLength); a = RTA_NEXT(a, attrLength)) {
          // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer on
          // point-to-point links and the same as IFA_LOCAL elsewhere (IPv6 gives only it).
          if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !found)) {
            if (auto parsed = addressFromAttribute(family, a)) {
              address.address = *parsed;
              found = true;
            }
          } else if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4) {
            std::memcpy(&flags, RTA_DATA(a), 4);
          }
        }
        // An IPv6 address found to be a duplicate is not in use, nor is one still being checked
        // for duplicates, unless it was made optimistic: the kernel takes connections to that
        // one while the check runs.
        if ((flags & IFA_F_DADFAILED) ||
            ((flags & IFA_F_TENTATIVE) && !(flags & IFA_F_OPTIMISTIC))) {
          continue;
        }
        if (found) state.addresses.push_back(address);
      } else if (h->nlmsg_type == RTM_NEWROUTE) {
        auto* info = static_cast<rtmsg*>(NLMSG_DATA(h));
        if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6) continue;
        // Local routes go to their own list, used for telling this host's addresses, and never
        // take part in the route choice of `reachabilityFlags`.
        if (info->rtm_type == RTN_LOCAL) {
          addLocalRoute(info, RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(h)), state.localRoutes);
          continue;
        }
        if (info->rtm_type != RTN_UNICAST) continue;
        uint32_t table = info->rtm_table;
        addRoute(info, RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(h)), state.routes, table);
      }
    }
  }
}

// Opens a route netlink socket, subscribed to `groups` (0 for plain requests). Returns -1 with
// errno set on failure; otherwise the caller owns the descriptor.
int openNetlink(uint32_t groups, int extraFlags) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extraFlags, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // close() may change errno, and callers build their error from it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

bool inPrefix(const SocketAddress& address, const SocketAddress& network, unsigned prefixLength) {
  if (address.family() != network.family()) return false;
  const unsigned bits = address.isIPv4() ? 32 : 128;
  // Capping the length keeps the byte comparison below within the address, whatever the caller
  // passes.
  prefixLength = std::min(prefixLength, bits);
  const auto& a = address.bytes();
  const auto& n = network.bytes();
  const unsigned whole = prefixLength / 8;
  if (std::memcmp(a.data(), n.data(), whole) != 0) return false;
  const unsigned rest = prefixLength % 8;
  // Besides saving work, this keeps a full-length prefix from indexing past the address: for 128
  // bits `whole` is 16, one beyond the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFFu << (8 - rest));
  return (a[whole] & mask) == (n[whole] & mask);
}

// The pointer leads into `links` and lasts only while that vector is unchanged. Null when no link
// has the index.
const RoutingState::Link* RoutingState::link(unsigned index) const {
  for (const Link& l : links) {
    if (l.index == index) return &l;
  }
  return nullptr;
}

// Goes by the name's beginning alone, so a "ppp" link counts as cellular whatever carries it.
bool isCellularLinkName(const std::string& name) {
  return name.starts_with("wwan") || name.starts_with("ppp");
}

// Returns 0 for unreachable. The special targets are handled first, since the route search at the
// end would treat them as ordinary destinations.
uint32_t reachabilityFlags(const RoutingState& state, const SocketAddress& target) {
  // A link must be both enabled (up) and operational (running). Null also covers an index that is
  // not among the links read.
  auto usable = [&](unsigned index) -> const RoutingState::Link* {
    const RoutingState::Link* l = state.link(index);
    return l != nullptr && l->up && l->running ? l : nullptr;
  };

  if (target.isAny()) {
    // Both families' default routes; on equal metrics the first read (IPv4's) is taken.
    const RoutingState::Route* best = nullptr;
    for (const auto& route : state.routes) {
      const RoutingState::Link* l = usable(route.linkIndex);
      if (route.prefixLength != 0 || l == nullptr || l->loopback) continue;
      if (best == nullptr || route.priority < best->priority) best = &route;
    }
    if (best == nullptr) return 0;
    uint32_t flags = kReachabilityFlagsReachable;
    // The link cannot be null here: `best` is set only after `usable` found it.
    if (isCellularLinkName(state.link(best->linkIndex)->name)) flags |= kReachabilityFlagsIsWWAN;
    return flags;
  }

  if (target == localWiFiReachabilityAddress()) {
    // One address on one suitable link is enough. The test excludes loopback and cellular links
    // rather than asking for wireless, so wired Ethernet counts as well.
    for (const auto& a : state.addresses) {
      const RoutingState::Link* l = usable(a.linkIndex);
      if (l != nullptr && !l->loopback && !isCellularLinkName(l->name)) {
        return kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
      }
    }
    return 0;
  }

  constexpr uint32_t kLocal =
      kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;
  if (target.isLoopback()) {
    for (const auto& l : state.links) {
      if (l.loopback && l.up) return kLocal;
    }
    return 0;
  }
  // The host's own addresses are matched by family and bytes, leaving port and scope aside. The
  // link has to be up but need not be running, as traffic to an own address does not leave the
  // host.
  for (const auto& a : state.addresses) {
    if (a.address.family() != target.family() || a.address.bytes() != target.bytes()) continue;
    const RoutingState::Link* l = state.link(a.linkIndex);
    return l != nullptr && l->up ? kLocal : 0;
  }

  const RoutingState::Route* best = nullptr;
  for (const auto& route : state.routes) {
    if (usable(route.linkIndex) == nullptr) continue;
    // A scoped target is bound to one link; the same fe80::/64 network on another link must not
    // match it.
    if (target.scopeId() != 0 && route.linkIndex != target.scopeId()) continue;
    if (!inPrefix(target, route.destination, route.prefixLength)) continue;
    if (best == nullptr || route.prefixLength > best->prefixLength ||
        (route.prefixLength == best->prefixLength && route.priority < best->priority)) {
      best = &route;
    }
  }
  if (best == nullptr) return 0;
  uint32_t flags = kReachabilityFlagsReachable;
  // A default route through a point-to-point link has no gateway either, but what lies behind
  // it is not on the link.
  if (!best->hasGateway && best->prefixLength > 0) flags |= kReachabilityFlagsIsDirect;
  if (isCellularLinkName(state.link(best->linkIndex)->name)) flags |= kReachabilityFlagsIsWWAN;
  return flags;
}

base::Result<RoutingState> readRoutingState() {
  int fd = openNetlink(0, 0);
  if (fd < 0) return posixError(errno);
  FdCloser closer{fd};
  RoutingState state;
  // The dumps follow one another and are no snapshot of a single instant: a route may name a link
  // that the first dump did not have. `usable` skips such a route.
  for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
    base::Status status = dump(fd, type, state);
    if (!status.ok()) return status.error();
  }
  return state;
}

// Subscribed to no group, so change events do not mix with the answers. The caller keeps the
// socket for repeated reads and closes it.
base::Result<int> openAddressReader() {
  int fd = openNetlink(0, 0);
  if (fd < 0) return posixError(errno);
  return fd;
}

// Links are not asked for, so the result does not suit `reachabilityFlags`, which would find no
// usable link in it.
base::Result<RoutingState> readOwnAddresses(int reader) {
  RoutingState state;
  PORTICO_TRY(dump(reader, RTM_GETADDR, state));
  PORTICO_TRY(dump(reader, RTM_GETROUTE, state));
  return state;
}

// Non-blocking, because draining reads until the socket reports itself empty; a blocking one would
// hang there. The caller closes the descriptor.
base::Result<int> openRoutingMonitor() {
  int fd = openNetlink(
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE,
      SOCK_NONBLOCK);
  if (fd < 0) return posixError(errno);
  return fd;
}

base::Result<int> openAddressMonitor() {
  int fd =
      openNetlink(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                  SOCK_NONBLOCK);
  if (fd < 0) return posixError(errno);
  return fd;
}

namespace {

// Reads and discards every message waiting on the monitor socket `fd`; sets `news` (when given)
// when one of them is news by `isNews`, when one could not be read whole, or when the kernel
// dropped some (an overrun). False when the socket failed for good.
template <typename IsNews>
bool drainMonitor(int fd, bool* news, IsNews isNews) {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    // With MSG_TRUNC the result is the datagram's real length, even beyond the buffer: 20000
    // against 16384 shows that part of it was cut off, and that counts as news.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
    // Once there is news, messages are no longer examined, but the loop still empties the socket.
    // `news` is never set to false before the first message, so the caller must initialize it.
    if (n > 0 && news != nullptr && !*news) {
      if (static_cast<size_t>(n) > sizeof buffer) {
        *news = true;
      } else {
        int length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length) && !*news;
             h = NLMSG_NEXT(h, length)) {
          *news = isNews(h);
        }
      }
    }
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: events were lost; the caller rereads the whole state anyway.
    if (n < 0 && errno == ENOBUFS && news != nullptr) *news = true;
    // An empty queue is the normal end. After an overrun messages may still be waiting; the next
    // call reads them.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return true;
    return false;
  }
}

}  // namespace

bool drainRoutingMonitor(int fd, bool* news) {
  return drainMonitor(fd, news, [](const nlmsghdr*) { return true; });
}

// Route changes arrive for all kinds of routes, but only local ones alter the table of own
// addresses. A new default route is therefore drained without causing another read.
bool drainAddressMonitor(int fd, bool* news) {
  return drainMonitor(fd, news, [](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) return true;
    if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return false;
    // A message too short to say its type may be a local route's.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return true;
    // The body may be read only after the length test above.
    return static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
  });
}

}  // namespace portico::platform::net::linux_impl
