#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform::net {

// An IPv4 or IPv6 address with a port: what a socket connects to, binds to or hears from. A small
// value type so that public headers need no system socket headers. A default-constructed address
// is the IPv4 address 0.0.0.0, port 0. Any thread.
class SocketAddress {
 public:
  enum class Family { kIPv4, kIPv6 };

  SocketAddress() = default;

  // The IPv4 address a.b.c.d with `port`.
  static SocketAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0);
  // The IPv4 address whose 32 bits, most significant first, are `hostOrder`.
  static SocketAddress ipv4(uint32_t hostOrder, uint16_t port = 0);
  // The IPv6 address of the 16 bytes `bytes` (network order) with `port` and scope id.
  static SocketAddress ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port = 0,
                            uint32_t scopeId = 0);
  // 127.0.0.1 with `port`.
  static SocketAddress loopback(uint16_t port = 0);

  // Parses a numeric address text ("192.168.1.1", "::1", "fe80::1%2"); no name resolution.
  // Empty when the text is not an address.
  static std::optional<SocketAddress> parse(std::string_view text, uint16_t port = 0);

  Family family() const { return family_; }
  bool isIPv4() const { return family_ == Family::kIPv4; }
  bool isIPv6() const { return family_ == Family::kIPv6; }
  uint16_t port() const { return port_; }
  void setPort(uint16_t port) { port_ = port; }
  uint32_t scopeId() const { return scopeId_; }

  // The address bytes in network order: 4 used for IPv4, 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The IPv4 address as a number, most significant byte first (0 for IPv6).
  uint32_t ipv4HostOrder() const;

  // True for 0.0.0.0 and ::.
  bool isAny() const;
  // True for 127.0.0.0/8 and ::1.
  bool isLoopback() const;

  // The address in its usual text form, without port: "10.0.0.1", "fe80::1".
  std::string addressText() const;
  // The address and port: "10.0.0.1:80", "[::1]:80".
  std::string toString() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) = default;

 private:
  Family family_ = Family::kIPv4;
  std::array<uint8_t, 16> bytes_{};
  uint16_t port_ = 0;
  uint32_t scopeId_ = 0;
};

}  // namespace portico::platform::net
