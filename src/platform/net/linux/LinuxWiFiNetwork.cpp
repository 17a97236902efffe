// <net/if.h> first: it tells the kernel headers that the C library defines the interface types.
#include <net/if.h>
// clang-format off
#include <linux/wireless.h>
// clang-format on
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/WiFiNetwork.h"

namespace portico::platform::net {
namespace {

// The first wireless interface by name, or empty.
std::optional<std::string> wifiInterfaceName() {
  // Directory entries come in no set order, so the names are collected and sorted before one is
  // picked: with wireless wlan0 and wlan1 both present, the answer is wlan0 however the directory
  // lists them.
  std::vector<std::string> names;
  std::error_code ec;
  // A failure to open or advance the iterator lands in `ec` and ends the loop instead of throwing;
  // the names read up to then are still considered.
  for (std::filesystem::directory_iterator it("/sys/class/net", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (Interfaces::kindOf(name, false) == InterfaceKind::kWireless) return name;
  }
  return std::nullopt;
}

// A datagram socket for interface requests, closed on destruction.
class RequestSocket {
 public:
  RequestSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RequestSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor and close it a second time.
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Keeps no state: the interface is looked up again when a query needs it, so one that appears or
// goes away between two calls is noticed.
class LinuxWiFiNetwork final : public WiFiNetwork {
 public:
  unsigned interfaceIndex() override {
    auto name = wifiInterfaceName();
    // if_nametoindex() also gives 0 when the interface vanished after the lookup, so 0 covers both
    // cases.
    return name ? if_nametoindex(name->c_str()) : 0;
  }

  LinkAddressLookup linkAddress(unsigned index) override {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || !if_indextoname(index, name)) {
      return {std::nullopt, LinkAddressFailure::kNoInterfaceEntry};
    }
    auto address = Interfaces::hardwareAddress(name);
    if (!address) return {std::nullopt, LinkAddressFailure::kNoLinkAddress};
    // The failure value means nothing beside an address. It equals the one returned just above, so
    // callers must test the address first.
    return {address, LinkAddressFailure::kNoLinkAddress};
  }

  bool hasIPv4Address() override {
    auto name = wifiInterfaceName();
    if (!name) return false;
    auto addresses = Interfaces::addresses();
    if (!addresses.ok()) return false;
    return std::any_of(addresses->begin(), addresses->end(), [&](const InterfaceAddress& a) {
      return a.name == *name && !a.loopback && a.address.isIPv4();
    });
  }

  std::optional<WiFiNetworkInfo> currentNetwork() override {
    auto name = wifiInterfaceName();
    // The name must fit the request with its terminator, at most 15 characters for an IFNAMSIZ of
    // 16; a name cut short by strncpy() could ask about another interface.
    if (!name || name->size() >= IFNAMSIZ) return std::nullopt;
    RequestSocket socket;
    if (socket.fd() < 0) return std::nullopt;

    WiFiNetworkInfo info;
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    struct iwreq request {};
    std::strncpy(request.ifr_name, name->c_str(), IFNAMSIZ - 1);
    request.u.essid.pointer = essid;
    // The length goes in as the room in `essid` and comes back as the length of the network's
    // name.
    request.u.essid.length = IW_ESSID_MAX_SIZE;
    if (::ioctl(socket.fd(), SIOCGIWESSID, &request) == 0) {
      // A network name is raw bytes and may contain zeros, so the string is built from the
      // reported length, capped at the buffer's. Length 0 leaves the name unset.
      size_t length = std::min<size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE);
      if (length > 0) info.ssid = std::string(essid, length);
    }

    // A fresh request, because `u` is a union: the name's pointer and length share their bytes
    // with the access point address.
    struct iwreq apRequest {};
    std::strncpy(apRequest.ifr_name, name->c_str(), IFNAMSIZ - 1);
    if (::ioctl(socket.fd(), SIOCGIWAP, &apRequest) == 0) {
      HardwareAddress bssid{};
      std::memcpy(bssid.data(), apRequest.u.ap_addr.sa_data, bssid.size());
      // An all-zero (or broadcast) access point address means "not associated".
      if (bssid != HardwareAddress{} &&
          bssid != HardwareAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) {
        info.bssid = hardwareAddressText(bssid);
      }
    }
    if (!info.ssid && !info.bssid) return std::nullopt;
    return info;
  }
};

}  // namespace

std::shared_ptr<WiFiNetwork> WiFiNetwork::create() { return std::make_shared<LinuxWiFiNetwork>(); }

}  // namespace portico::platform::net
