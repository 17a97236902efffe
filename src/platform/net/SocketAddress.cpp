#include "platform/net/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace portico::platform::net {

SocketAddress SocketAddress::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddress s;
  s.bytes_[0] = a;
  s.bytes_[1] = b;
  s.bytes_[2] = c;
  s.bytes_[3] = d;
  s.port_ = port;
  return s;
}

SocketAddress SocketAddress::ipv4(uint32_t hostOrder, uint16_t port) {
  return ipv4(static_cast<uint8_t>(hostOrder >> 24), static_cast<uint8_t>(hostOrder >> 16),
              static_cast<uint8_t>(hostOrder >> 8), static_cast<uint8_t>(hostOrder), port);
}

SocketAddress SocketAddress::ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port,
                                  uint32_t scopeId) {
  SocketAddress s;
  s.family_ = Family::kIPv6;
  s.bytes_ = bytes;
  s.port_ = port;
  s.scopeId_ = scopeId;
  return s;
}

SocketAddress SocketAddress::loopback(uint16_t port) { return ipv4(127, 0, 0, 1, port); }

std::optional<SocketAddress> SocketAddress::parse(std::string_view text, uint16_t port) {
  std::string s(text);
  SocketAddress out;
  out.port_ = port;
  if (inet_pton(AF_INET, s.c_str(), out.bytes_.data()) == 1) return out;
  uint32_t scope = 0;
  if (size_t percent = s.find('%'); percent != std::string::npos) {
    std::string zone = s.substr(percent + 1);
    s.resize(percent);
    if (zone.empty()) return std::nullopt;
    if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() < 10) {
      scope = static_cast<uint32_t>(std::stoul(zone));
    } else {
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return std::nullopt;
    }
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes_.data()) == 1) {
    out.family_ = Family::kIPv6;
    out.scopeId_ = scope;
    return out;
  }
  return std::nullopt;
}

uint32_t SocketAddress::ipv4HostOrder() const {
  if (!isIPv4()) return 0;
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) |
         uint32_t{bytes_[3]};
}

bool SocketAddress::isAny() const {
  size_t n = isIPv4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool SocketAddress::isLoopback() const {
  if (isIPv4()) return bytes_[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string SocketAddress::addressText() const {
  char buf[INET6_ADDRSTRLEN + 16] = {};
  inet_ntop(isIPv4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string text(buf);
  if (isIPv6() && scopeId_ != 0) text += "%" + std::to_string(scopeId_);
  return text;
}

std::string SocketAddress::toString() const {
  if (isIPv4()) return addressText() + ":" + std::to_string(port_);
  return "[" + addressText() + "]:" + std::to_string(port_);
}

}  // namespace portico::platform::net
