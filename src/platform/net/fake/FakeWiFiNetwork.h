#pragma once

#include <mutex>
#include <optional>

#include "platform/net/WiFiNetwork.h"

namespace portico::platform::net {

// A scripted Wi-Fi interface for tests: by default none (index 0, no network). Thread-safe.
class FakeWiFiNetwork final : public WiFiNetwork {
 public:
  unsigned interfaceIndex() override;
  LinkAddressLookup linkAddress(unsigned index) override;
  bool hasIPv4Address() override;
  std::optional<WiFiNetworkInfo> currentNetwork() override;

  // A Wi-Fi interface with index `index` (0: none) and the answer of its address look-up.
  void setInterface(unsigned index, LinkAddressLookup lookup);
  void setHasIPv4Address(bool has);
  void setCurrentNetwork(std::optional<WiFiNetworkInfo> network);

 private:
  std::mutex mutex_;  // guards everything below
  unsigned index_ = 0;
  LinkAddressLookup lookup_;
  bool hasIPv4_ = false;
  std::optional<WiFiNetworkInfo> network_;
};

}  // namespace portico::platform::net
