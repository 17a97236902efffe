/*
 * Reports the host's interfaces, hardware addresses, IPv4 neighbours and default gateway from
 * system calls and the text files under /proc and /sys. For the neighbour and route tables,
 * reading is separate from parsing, so the parsers work on any text in the same layout. The
 * parsers skip rows they cannot understand, so one odd row does not lose the rest.
 */
#include "platform/net/Interfaces.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/FileStream.h"
#include "platform/net/Socket.h"
#include "platform/net/linux/Sockaddr.h"

namespace portico::platform::net {
namespace {

base::Result<std::string> readFile(const char* path) {
  InputFileStream in(path);
  // If the stream failed without setting errno, ENOENT stands in, so the error never carries code
  // 0.
  if (!in) return posixError(errno != 0 ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits text into lines of whitespace-separated fields. A blank line gives an empty row, so
// callers check a row's size before indexing it.
std::vector<std::vector<std::string>> splitLines(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string field;
    while (fields >> field) row.push_back(field);
    lines.push_back(std::move(row));
  }
  return lines;
}

// Accepts one to eight hexadecimal digits and nothing else, so the value fits 32 bits and stoul
// cannot throw. A sign or a "0x" prefix is refused; callers strip the prefix first.
std::optional<uint32_t> parseHex32(const std::string& s) {
  if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != s.npos) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

// The routing table prints each IPv4 address as the hexadecimal of its 32 bits in memory: the
// network-order bytes read as a native integer.
SocketAddress addressFromRouteHex(uint32_t raw) {
  // Copying the memory undoes the printing whatever the byte order: on a little-endian machine
  // 04030201 is stored as the bytes 1, 2, 3, 4.
  uint8_t b[4];
  std::memcpy(b, &raw, 4);
  return SocketAddress::ipv4(b[0], b[1], b[2], b[3]);
}

}  // namespace

std::string hardwareAddressText(const HardwareAddress& address) {
  // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return buf;
}

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  HardwareAddress out{};
  for (size_t i = 0; i < 6; ++i) {
    // Byte i starts at i * 3, with its colon just before: for i = 2 the digits are at 6 and 7 and
    // the colon at 5.
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    auto byte = parseHex32(std::string(text.substr(i * 3, 2)));
    if (!byte) return std::nullopt;
    out[i] = static_cast<uint8_t>(*byte);
  }
  return out;
}

// Gives one entry per IPv4 or IPv6 address, so an interface with several addresses appears several
// times and one with none is left out.
base::Result<std::vector<InterfaceAddress>> Interfaces::addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return posixError(errno);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto address = linux_impl::fromSockaddr(ifa->ifa_addr, length);
    if (!address) continue;
    InterfaceAddress entry;
    entry.name = ifa->ifa_name;
    entry.index = if_nametoindex(ifa->ifa_name);
    entry.address = *address;
    entry.netmask = linux_impl::fromSockaddr(ifa->ifa_netmask, length);
    // The broadcast address shares its storage with the peer address of point-to-point links, so
    // the flag must be checked before reading it.
    if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && family == AF_INET) {
      entry.broadcast = linux_impl::fromSockaddr(ifa->ifa_broadaddr, length);
    }
    entry.up = (ifa->ifa_flags & IFF_UP) != 0;
    entry.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    entry.kind = kindOf(entry.name, entry.loopback);
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

// Decides by the loopback flag, then the name prefix, then the wireless entries in sysfs. Whatever
// matches none of these counts as wired, including a name with no directory there.
InterfaceKind Interfaces::kindOf(std::string_view name, bool loopback,
                                 const std::string& sysClassNet) {
  if (loopback) return InterfaceKind::kLoopback;
  if (name.starts_with("wwan") || name.starts_with("ppp")) return InterfaceKind::kCellular;
  // With an error code, a failed lookup counts as not found instead of throwing.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(sysClassNet) / std::string(name);
  if (std::filesystem::exists(dir / "wireless", ec) ||
      std::filesystem::exists(dir / "phy80211", ec)) {
    return InterfaceKind::kWireless;
  }
  return InterfaceKind::kWired;
}

std::optional<HardwareAddress> Interfaces::hardwareAddress(std::string_view name) {
  // The name becomes part of a path below, so names that would lead to another directory are
  // refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  // Asked of the calling thread's network namespace first: /sys/class/net shows the namespace
  // sysfs was mounted in, which is another one inside a container or a test namespace.
  if (name.size() < IFNAMSIZ) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      ifreq request{};
      std::memcpy(request.ifr_name, name.data(), name.size());
      bool ok = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
      // Saved before close(), which may overwrite errno.
      int error = errno;
      ::close(fd);
      if (ok) {
        if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return std::nullopt;
        HardwareAddress address{};
        std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
        // All zeros is treated as having no address, here and in the sysfs path below.
        if (address == HardwareAddress{}) return std::nullopt;
        return address;
      }
      // The device is not in this namespace, so sysfs is not asked: it might describe another
      // namespace's device of the same name. Other failures do fall through to it.
      if (error == ENODEV) return std::nullopt;
    }
  }
  std::string path = "/sys/class/net/" + std::string(name) + "/address";
  auto text = readFile(path.c_str());
  if (!text.ok()) return std::nullopt;
  // The file's text ends in a newline, which would fail the exact length check in
  // parseHardwareAddress().
  std::string value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  auto address = parseHardwareAddress(value);
  if (!address || *address == HardwareAddress{}) return std::nullopt;
  return address;
}

base::Result<std::vector<NeighbourEntry>> Interfaces::neighbours() {
  auto text = readFile("/proc/net/arp");
  if (!text.ok()) return text.error();
  return parseNeighbourTable(*text);
}

// Unresolved entries are kept, with complete set to false, so callers must check that before
// relying on the hardware address.
std::vector<NeighbourEntry> Interfaces::parseNeighbourTable(std::string_view text) {
  // "IP address  HW type  Flags  HW address  Mask  Device", one header line.
  constexpr uint32_t kComplete = 0x2;
  std::vector<NeighbourEntry> out;
  auto lines = splitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto& f = lines[i];
    if (f.size() < 6) continue;
    auto address = SocketAddress::parse(f[0]);
    auto mac = parseHardwareAddress(f[3]);
    if (!address || !address->isIPv4() || !mac || f[2].size() < 3 || !f[2].starts_with("0x")) {
      continue;
    }
    // Skips the "0x", which parseHex32() would refuse.
    auto flags = parseHex32(f[2].substr(2));
    if (!flags) continue;
    NeighbourEntry entry;
    entry.address = *address;
    entry.hardwareAddress = *mac;
    entry.device = f[5];
    entry.complete = (*flags & kComplete) != 0;
    out.push_back(std::move(entry));
  }
  return out;
}

// An unreadable table is an error, while a readable one with no default route is a success holding
// no value.
base::Result<std::optional<DefaultGateway>> Interfaces::defaultGateway() {
  auto text = readFile("/proc/net/route");
  if (!text.ok()) return text.error();
  return parseDefaultGateway(*text);
}

// Picks the usable default route with the lowest metric; on a tie the earlier row stays. Metrics
// 100, 50 and 50 select the second route.
std::optional<DefaultGateway> Interfaces::parseDefaultGateway(std::string_view text) {
  // "Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT", one header line.
  constexpr uint32_t kRouteUp = 0x1;
  std::optional<DefaultGateway> best;
  unsigned long bestMetric = 0;
  auto lines = splitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto& f = lines[i];
    if (f.size() < 8) continue;
    auto destination = parseHex32(f[1]);
    auto gateway = parseHex32(f[2]);
    auto flags = parseHex32(f[3]);
    auto mask = parseHex32(f[7]);
    if (!destination || !gateway || !flags || !mask) continue;
    // A default route matches every destination, so both its address and its mask are zero; it
    // must also be up.
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    // Digits only, because stoul would throw on letters and accept a minus sign.
    if (f[6].find_first_not_of("0123456789") != std::string::npos || f[6].size() > 10) continue;
    unsigned long metric = std::stoul(f[6]);
    if (best && metric >= bestMetric) continue;
    best = DefaultGateway{f[0], addressFromRouteHex(*gateway)};
    bestMetric = metric;
  }
  return best;
}

}  // namespace portico::platform::net
