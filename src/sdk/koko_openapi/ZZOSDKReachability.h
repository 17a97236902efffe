#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform::net {
class ReachabilityTarget;
}

namespace portico::sdk::koko_openapi {

class KokoOpenApiContext;

// Posted (object: the ZZOSDKReachability) when the flags of a watched target change; the shared
// internet object posts the public name instead, after updating the cached status.
inline constexpr const char* kZZOSDKReachabilityChangedNotification =
    "ZZOSDKReachabilityChangedNotification";
inline constexpr const char* kZZOSDKPublicReachabilityChangedNotification =
    "ZZOSDKPublicReachabilityChangedNotification";

// The SDK's own status numbering (the reverse of the container's for 1 and 2).
enum ZZOSDKNetworkStatus : uint32_t {
  kZZOSDKNotReachable = 0,
  kZZOSDKReachableViaWWAN = 1,
  kZZOSDKReachableViaWiFi = 2,
};

// Whether a host, an address, the internet or the local Wi-Fi can be reached, and how, over the
// platform's reachability targets; changes become notifications on the context's notification
// center. Main thread only.
class ZZOSDKReachability {
 public:
  ~ZZOSDKReachability();
  ZZOSDKReachability(const ZZOSDKReachability&) = delete;
  ZZOSDKReachability& operator=(const ZZOSDKReachability&) = delete;

  // The cached status of the shared internet object: the first call makes the object, starts its
  // notifier and reads the status now; later calls return the cached value (updated by change
  // callbacks). 0 when the object cannot be made (the next call tries again).
  static uint32_t networkStatus(KokoOpenApiContext& context);
  // Objects for a host name, an IPv4 address (network byte order), the internet and the local
  // Wi-Fi; null when the platform gives no target.
  static std::unique_ptr<ZZOSDKReachability> reachabilityWithHostName(KokoOpenApiContext& context,
                                                                      std::string_view hostName);
  static std::unique_ptr<ZZOSDKReachability> reachabilityWithAddress(KokoOpenApiContext& context,
                                                                     uint32_t address);
  static std::unique_ptr<ZZOSDKReachability> reachabilityForInternetConnection(
      KokoOpenApiContext& context);
  static std::unique_ptr<ZZOSDKReachability> reachabilityForLocalWiFi(KokoOpenApiContext& context);
  // "%d.%d.%d.%d" of an address in network byte order, its first byte first.
  static std::string makeAddressKey(uint32_t address);

  // Watches the target on the main run loop; false when that fails.
  bool startNotifier();
  void stopNotifier();
  bool isEqual(const ZZOSDKReachability& other) const { return key_ == other.key_; }

  uint32_t networkStatusForFlags(uint32_t flags) const;
  // The status now (0 when the flags cannot be read).
  uint32_t currentReachabilityStatus();
  bool isReachable() { return currentReachabilityStatus() != kZZOSDKNotReachable; }
  bool isReachableViaWWAN() { return currentReachabilityStatus() == kZZOSDKReachableViaWWAN; }
  bool isReachableViaWiFi() { return currentReachabilityStatus() == kZZOSDKReachableViaWiFi; }
  bool isConnectionRequired();
  bool connectionRequired() { return isConnectionRequired(); }
  bool isConnectionOnDemand();
  bool isInterventionRequired();
  // The flags now; 0 when they cannot be read.
  uint32_t reachabilityFlags();

  const std::string& key() const { return key_; }
  void setKey(std::string key) { key_ = std::move(key); }

 private:
  ZZOSDKReachability(KokoOpenApiContext& context,
                     std::unique_ptr<platform::net::ReachabilityTarget> target);
  void flagsChanged(uint32_t flags);

  KokoOpenApiContext& context_;
  std::string key_;
  std::unique_ptr<platform::net::ReachabilityTarget> reachabilityRef_;
};

}  // namespace portico::sdk::koko_openapi
