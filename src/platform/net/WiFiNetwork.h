#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/Interfaces.h"

namespace portico::platform::net {

// The network a Wi-Fi interface is associated with. A value the system does not report is empty.
struct WiFiNetworkInfo {
  std::optional<std::string> ssid;   // the network name
  std::optional<std::string> bssid;  // the access point's MAC address, "aa:bb:cc:dd:ee:ff"
};

// Why the link-layer address of an interface could not be read, step by step: the interface
// went away between finding it and asking for its entry; no memory for the entry; the entry
// holds no link-layer address.
enum class LinkAddressFailure { kNoInterfaceEntry, kNoBuffer, kNoLinkAddress };

// The result of a link-layer address look-up: the address or the step that failed.
struct LinkAddressLookup {
  std::optional<HardwareAddress> address;
  LinkAddressFailure failure = LinkAddressFailure::kNoLinkAddress;  // when `address` is empty
};

// The device's Wi-Fi interface (the phone's "en0"): where it is, its MAC address, whether it has
// an IPv4 address and which network it is associated with. Every call reads the current state.
// Thread-safe.
class WiFiNetwork {
 public:
  virtual ~WiFiNetwork() = default;

  // The interface index of the Wi-Fi interface, 0 when the device has none.
  virtual unsigned interfaceIndex() = 0;
  // The link-layer address of the interface with index `index`.
  virtual LinkAddressLookup linkAddress(unsigned index) = 0;
  // True when the Wi-Fi interface has an IPv4 address.
  virtual bool hasIPv4Address() = 0;
  // The network the Wi-Fi interface is associated with; empty when there is no Wi-Fi interface
  // or it is not associated.
  virtual std::optional<WiFiNetworkInfo> currentNetwork() = 0;

  // The host's Wi-Fi interface: the first wireless interface by name (Interfaces::kindOf), read
  // through the wireless-extension requests SIOCGIWESSID and SIOCGIWAP.
  static std::shared_ptr<WiFiNetwork> create();
};

}  // namespace portico::platform::net
