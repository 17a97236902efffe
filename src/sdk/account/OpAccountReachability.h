#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace portico::platform {
class NotificationCenter;
class RunLoop;
namespace net {
class ReachabilityProvider;
class ReachabilityTarget;
class SocketAddress;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::account {

// Posted, with the object as sender, after each change a started notifier sees.
inline constexpr const char* kOpAccountNetworkReachabilityChangedNotification =
    "kOpAccountNetworkReachabilityChangedNotification";

// Whether one target can be reached, and through Wi-Fi or the cellular network (WWAN), from the
// platform's reachability flags. Thread rule: questions from any thread; startNotifier,
// stopNotifier and destruction on the thread that started the notifier.
class OpAccountReachability {
 public:
  enum Status : int32_t { kNotReachable = 0, kReachableViaWiFi = 1, kReachableViaWWAN = 2 };

  // Targets for a host name, an address, any route to the internet (0.0.0.0) and the link-local
  // network (169.254.0.0, answering only "reachable directly"). Null when the provider cannot
  // make the target.
  static std::unique_ptr<OpAccountReachability> reachabilityWithHostName(
      platform::net::ReachabilityProvider& provider, std::string_view hostName);
  static std::unique_ptr<OpAccountReachability> reachabilityWithAddress(
      platform::net::ReachabilityProvider& provider, const platform::net::SocketAddress& address);
  static std::unique_ptr<OpAccountReachability> reachabilityForInternetConnection(
      platform::net::ReachabilityProvider& provider);
  static std::unique_ptr<OpAccountReachability> reachabilityForLocalWiFi(
      platform::net::ReachabilityProvider& provider);

  OpAccountReachability(std::unique_ptr<platform::net::ReachabilityTarget> target, bool localWiFi);
  ~OpAccountReachability();
  OpAccountReachability(const OpAccountReachability&) = delete;
  OpAccountReachability& operator=(const OpAccountReachability&) = delete;

  // Watches the target on `loop` (the calling thread's), posting
  // kOpAccountNetworkReachabilityChangedNotification to `center` after each change. True when
  // the watch started.
  bool startNotifier(platform::RunLoop& loop, std::shared_ptr<platform::NotificationCenter> center);
  void stopNotifier();

  // The status now; 0 when the flags cannot be read.
  Status currentReachabilityStatus() const;
  // The connection-required flag; false when the flags cannot be read.
  bool connectionRequired() const;

  static Status networkStatusForFlags(uint32_t flags);
  static Status localWiFiStatusForFlags(uint32_t flags);
  bool localWiFiRef() const { return localWiFi_; }

 private:
  std::unique_ptr<platform::net::ReachabilityTarget> target_;
  bool localWiFi_ = false;
  bool scheduled_ = false;
};

}  // namespace portico::sdk::account
