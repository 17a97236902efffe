#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform::net {

// What kind of link a network interface is.
enum class InterfaceKind {
  kLoopback,
  kWired,     // Ethernet and every other link that is neither of the ones below
  kWireless,  // Wi-Fi: the interface has a wireless extension or an 802.11 PHY
  kCellular,  // mobile broadband and point-to-point links: names beginning "wwan" or "ppp"
};

// A link-layer (MAC) address.
using HardwareAddress = std::array<uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff" (lower-case hex).
std::string hardwareAddressText(const HardwareAddress& address);
// Parses "aa:bb:cc:dd:ee:ff" (either case); empty when malformed.
std::optional<HardwareAddress> parseHardwareAddress(std::string_view text);

// One address of one interface.
struct InterfaceAddress {
  std::string name;  // "eth0"
  unsigned index = 0;
  SocketAddress address;
  std::optional<SocketAddress> netmask;
  std::optional<SocketAddress> broadcast;  // IPv4 interfaces with a broadcast address
  bool up = false;                         // administratively up
  bool running = false;                    // up with a carrier
  bool loopback = false;
  InterfaceKind kind = InterfaceKind::kWired;
};

// One entry of the neighbour (ARP) table: an IPv4 address on a local link and its MAC address.
struct NeighbourEntry {
  SocketAddress address;
  HardwareAddress hardwareAddress{};
  std::string device;
  bool complete = false;  // the MAC address has been resolved
};

// The default IPv4 route.
struct DefaultGateway {
  std::string device;
  SocketAddress gateway;  // 0.0.0.0 for a device route (point-to-point links)
};

// Read-only views of the host's network configuration. Every call reads the current state; none
// is cached. Thread-safe.
class Interfaces {
 public:
  // The IPv4 and IPv6 addresses of every interface (getifaddrs), in the system's order.
  static base::Result<std::vector<InterfaceAddress>> addresses();

  // The kind of interface `name`, looking for wireless markers under `sysClassNet`.
  static InterfaceKind kindOf(std::string_view name, bool loopback,
                              const std::string& sysClassNet = "/sys/class/net");

  // The MAC address of interface `name`; empty for interfaces without one (loopback, tunnels)
  // or unknown names.
  static std::optional<HardwareAddress> hardwareAddress(std::string_view name);

  // The neighbour table of the kernel (/proc/net/arp). Incomplete entries are included with
  // `complete` false.
  static base::Result<std::vector<NeighbourEntry>> neighbours();
  // Parses the text of /proc/net/arp; malformed lines are skipped.
  static std::vector<NeighbourEntry> parseNeighbourTable(std::string_view text);

  // The default IPv4 route from the routing table (/proc/net/route), the one with the lowest
  // metric when there are several; empty when there is none.
  static base::Result<std::optional<DefaultGateway>> defaultGateway();
  // Parses the text of /proc/net/route; empty when it holds no usable default route.
  static std::optional<DefaultGateway> parseDefaultGateway(std::string_view text);
};

// The addresses at which the kernel delivers connections to this machine itself, as they are at
// each question: those of its interfaces (IPv4 and IPv6, link-local ones included, and an IPv6
// address made optimistic while its duplicate check runs) and those its local routes cover, in
// whichever table (`ip route add local 10.55.0.0/24 dev lo` makes every address of that network
// this machine's without any interface holding it). The kernel's addresses and local routes are
// read once, and again only once the kernel has said that an address or a local route came or
// went (other routes come and go without a read); the kernel says so as it makes the change, so a
// question that finds no news waiting (one system call that does not block) has them as they are.
// Watches the network namespace of the thread that creates it. Thread-safe.
class OwnAddresses {
 public:
  // Reads the addresses and starts watching them. Fails (kPOSIXErrorDomain) when the kernel's
  // tables cannot be read or watched.
  static base::Result<std::unique_ptr<OwnAddresses>> create();
  ~OwnAddresses();
  OwnAddresses(const OwnAddresses&) = delete;
  OwnAddresses& operator=(const OwnAddresses&) = delete;

  // Whether `address` (its port and scope aside; an IPv4-mapped IPv6 address as the IPv4 address
  // it maps) leads to this machine now. When the kernel's tables can no longer be read, every
  // address is taken for one: a caller that keeps connections off this machine then opens none.
  bool contains(const SocketAddress& address);

 private:
  OwnAddresses(int monitor, int reader);
  // Reads the addresses anew; fails when they cannot be read.
  base::Status read();

  // A network of this machine: an interface's address (the whole address) or a local route's.
  struct Network {
    SocketAddress address;  // port 0, scope 0; IPv4 ones as IPv4
    unsigned prefixLength = 0;
  };

  std::mutex mutex_;  // guards everything below
  int monitor_;       // owned; the kernel's news of address and route changes
  int reader_;        // owned; reads the tables of the namespace the object was made in
  bool stale_ = true;
  std::vector<Network> networks_;
};

}  // namespace portico::platform::net
