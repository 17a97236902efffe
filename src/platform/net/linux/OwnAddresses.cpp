#include <unistd.h>

#include <algorithm>

#include "platform/net/Interfaces.h"
#include "platform/net/linux/RoutingState.h"

namespace portico::platform::net {
namespace {

// `address` without port and scope, an IPv4-mapped IPv6 address turned into the IPv4 address it
// maps: the form the table is kept and asked in.
SocketAddress plain(const SocketAddress& address) {
  const std::array<uint8_t, 16>& b = address.bytes();
  if (address.isIPv4()) return SocketAddress::ipv4(b[0], b[1], b[2], b[3]);
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return SocketAddress::ipv4(b[12], b[13], b[14], b[15]);
  return SocketAddress::ipv6(b);
}

}  // namespace

base::Result<std::unique_ptr<OwnAddresses>> OwnAddresses::create() {
  // Watching first, then reading: a change between the two is news, and the tables are read again.
  PORTICO_TRY_ASSIGN(int monitor, linux_impl::openAddressMonitor());
  base::Result<int> reader = linux_impl::openAddressReader();
  if (!reader.ok()) {
    ::close(monitor);
    return reader.error();
  }
  std::unique_ptr<OwnAddresses> own(new OwnAddresses(monitor, *reader));
  std::lock_guard lock(own->mutex_);
  PORTICO_TRY(own->read());
  return own;
}

OwnAddresses::OwnAddresses(int monitor, int reader) : monitor_(monitor), reader_(reader) {}

OwnAddresses::~OwnAddresses() {
  ::close(monitor_);
  ::close(reader_);
}

base::Status OwnAddresses::read() {
  base::Result<linux_impl::RoutingState> read = linux_impl::readOwnAddresses(reader_);
  stale_ = !read.ok();
  if (stale_) return read.error();
  networks_.clear();
  for (const linux_impl::RoutingState::Address& entry : read->addresses) {
    const SocketAddress address = plain(entry.address);
    networks_.push_back({address, address.isIPv4() ? 32u : 128u});
  }
  for (const linux_impl::RoutingState::Route& route : read->localRoutes) {
    // As the kernel routes it: an IPv4-mapped IPv6 network is no IPv4 one.
    networks_.push_back({route.destination, route.prefixLength});
  }
  return {};
}

bool OwnAddresses::contains(const SocketAddress& address) {
  std::lock_guard lock(mutex_);
  bool news = false;
  if (!linux_impl::drainAddressMonitor(monitor_, &news)) news = true;
  // Tables that cannot be read leave every address in doubt.
  if ((news || stale_) && !read().ok()) return true;
  const SocketAddress asked = plain(address);
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
    return linux_impl::inPrefix(asked, network.address, network.prefixLength);
  });
}

}  // namespace portico::platform::net
