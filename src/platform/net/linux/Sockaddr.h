#pragma once

#include <sys/socket.h>

#include <optional>

#include "platform/net/SocketAddress.h"

namespace portico::platform::net::linux_impl {

// Conversions between SocketAddress and the kernel's socket address structures. Internal to the
// networking implementation. Any thread.

// Fills `storage` with `address`; returns the length to pass to the socket call.
socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage);

// The address held by `sa` (AF_INET or AF_INET6); empty for other families or short lengths.
std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, socklen_t length);

}  // namespace portico::platform::net::linux_impl
