/*
 * Translates addresses to and from the system's socket structures, choosing the layout by family.
 * Ports change between host and network byte order on the way; IPv6 bytes and scope ids are copied
 * unchanged.
 */
#include "platform/net/linux/Sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace portico::platform::net::linux_impl {

socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  // Zeroes the fields not set below, such as the IPv6 flow information.
  std::memset(&storage, 0, sizeof storage);
  if (address.isIPv4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port());
    std::memcpy(&in->sin_addr, address.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  // Anything that is not IPv4 is written as IPv6, so 16 address bytes must be there.
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port());
  in6->sin6_scope_id = address.scopeId();
  std::memcpy(&in6->sin6_addr, address.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> fromSockaddr(const sockaddr* sa, socklen_t length) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copying out avoids relying on the alignment of `sa`.
    std::memcpy(&in, sa, sizeof in);
    uint32_t host = ntohl(in.sin_addr.s_addr);
    return SocketAddress::ipv4(host, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return SocketAddress::ipv6(bytes, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace portico::platform::net::linux_impl
