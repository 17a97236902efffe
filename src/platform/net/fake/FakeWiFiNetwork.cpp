/*
 * Hands back whatever interface, address answer and network the setters last stored, each set on
 * its own.
 */
#include "platform/net/fake/FakeWiFiNetwork.h"

namespace portico::platform::net {

unsigned FakeWiFiNetwork::interfaceIndex() {
  std::lock_guard lock(mutex_);
  return index_;
}

LinkAddressLookup FakeWiFiNetwork::linkAddress(unsigned index) {
  std::lock_guard lock(mutex_);
  // Index 0 means no interface, so it fails even when index_ is 0 too; an index that is no longer
  // current fails the same way.
  if (index == 0 || index != index_) return {std::nullopt, LinkAddressFailure::kNoInterfaceEntry};
  return lookup_;
}

bool FakeWiFiNetwork::hasIPv4Address() {
  std::lock_guard lock(mutex_);
  // The stored flag shows only while an interface is set.
  return index_ != 0 && hasIPv4_;
}

std::optional<WiFiNetworkInfo> FakeWiFiNetwork::currentNetwork() {
  std::lock_guard lock(mutex_);
  return network_;
}

void FakeWiFiNetwork::setInterface(unsigned index, LinkAddressLookup lookup) {
  std::lock_guard lock(mutex_);
  index_ = index;
  lookup_ = lookup;
}

void FakeWiFiNetwork::setHasIPv4Address(bool has) {
  std::lock_guard lock(mutex_);
  hasIPv4_ = has;
}

void FakeWiFiNetwork::setCurrentNetwork(std::optional<WiFiNetworkInfo> network) {
  std::lock_guard lock(mutex_);
  network_ = std::move(network);
}

}  // namespace portico::platform::net
