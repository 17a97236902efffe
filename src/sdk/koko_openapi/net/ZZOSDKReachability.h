#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform {
class NotificationCenter;
class RunLoop;
namespace net {
class ReachabilityProvider;
class ReachabilityTarget;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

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

// What reachability objects use: the platform's targets, the loop they are watched on and the
// notification center their changes are posted on.
struct ZZOSDKReachabilityServices {
  std::shared_ptr<platform::net::ReachabilityProvider> reachability;
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
};

// Whether a host, an address, the internet or the local Wi-Fi can be reached, and how, over the
// platform's reachability targets; changes become notifications on the notification center.
// Main thread only.
class ZZOSDKReachability {
 public:
  ~ZZOSDKReachability();
  ZZOSDKReachability(const ZZOSDKReachability&) = delete;
  ZZOSDKReachability& operator=(const ZZOSDKReachability&) = delete;

  // Objects for a host name, an IPv4 address (network byte order), the internet and the local
  // Wi-Fi; null when the platform gives no target.
  static std::unique_ptr<ZZOSDKReachability> reachabilityWithHostName(
      const ZZOSDKReachabilityServices& services, std::string_view hostName);
  static std::unique_ptr<ZZOSDKReachability> reachabilityWithAddress(
      const ZZOSDKReachabilityServices& services, uint32_t address);
  static std::unique_ptr<ZZOSDKReachability> reachabilityForInternetConnection(
      const ZZOSDKReachabilityServices& services);
  static std::unique_ptr<ZZOSDKReachability> reachabilityForLocalWiFi(
      const ZZOSDKReachabilityServices& services);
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
  friend class ZZOSDKInternetStatus;

  ZZOSDKReachability(const ZZOSDKReachabilityServices& services,
                     std::unique_ptr<platform::net::ReachabilityTarget> target);
  void flagsChanged(uint32_t flags);

  ZZOSDKReachabilityServices services_;
  // Set on the shared internet object: takes each new status before the public notification.
  std::function<void(uint32_t status)> sharedStatusChanged_;
  std::string key_;
  std::unique_ptr<platform::net::ReachabilityTarget> reachabilityRef_;
};

// The shared internet object and its last status, one per SDK context. Main thread only.
class ZZOSDKInternetStatus {
 public:
  explicit ZZOSDKInternetStatus(ZZOSDKReachabilityServices services)
      : services_(std::move(services)) {}
  ZZOSDKInternetStatus(const ZZOSDKInternetStatus&) = delete;
  ZZOSDKInternetStatus& operator=(const ZZOSDKInternetStatus&) = delete;

  // The cached status of the shared internet object: the first call makes the object, starts its
  // notifier and reads the status now; later calls return the cached value (updated by change
  // callbacks, which post kZZOSDKPublicReachabilityChangedNotification). 0 when the object cannot
  // be made (the next call tries again).
  uint32_t status();
  // The shared object; null before the first status().
  const ZZOSDKReachability* shared() const { return shared_.get(); }

 private:
  ZZOSDKReachabilityServices services_;
  std::unique_ptr<ZZOSDKReachability> shared_;
  uint32_t cached_ = kZZOSDKNotReachable;
};

}  // namespace portico::sdk::koko_openapi
