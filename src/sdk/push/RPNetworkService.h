#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform::net {
class ReachabilityProvider;
class ReachabilityTarget;
class SocketAddress;
}  // namespace portico::platform::net

namespace portico::sdk::push {

class RPClient;
class RPSession;

// Posted on the client's private notification center when the watched network changes.
inline constexpr const char* kRPNetworkReachabilityChangedNotification =
    "kNetworkReachabilityChangedNotification";

// A watched reachability target: the internet connection or the local Wi-Fi. Thread rule: the
// thread that starts its notifier (the push worker).
class RPReachability {
 public:
  // Network status: 0 not reachable, 1 Wi-Fi, 2 cellular.
  static int networkStatusForFlags(uint32_t flags);
  static int localWiFiStatusForFlags(uint32_t flags);

  // The target forms; each is null when the platform cannot make it. A host name is not resolved.
  static std::unique_ptr<RPReachability> reachabilityWithHostName(
      platform::net::ReachabilityProvider& provider, std::string_view hostName);
  static std::unique_ptr<RPReachability> reachabilityWithAddress(
      platform::net::ReachabilityProvider& provider, const platform::net::SocketAddress& address);
  // The internet connection (0.0.0.0).
  static std::unique_ptr<RPReachability> reachabilityForInternetConnection(
      platform::net::ReachabilityProvider& provider);
  // The local Wi-Fi (169.254.0.0): its status is 1 only when the target is reachable directly.
  static std::unique_ptr<RPReachability> reachabilityForLocalWiFi(
      platform::net::ReachabilityProvider& provider);
  ~RPReachability();

  // Starts watching on the current loop; each change posts the notification on `center`.
  bool startNotifier(platform::RunLoop& loop, platform::NotificationCenter& center);
  void stopNotifier();
  int currentReachabilityStatus();
  // Whether a connection must be set up first (false when the flags cannot be read).
  bool connectionRequired();

 private:
  explicit RPReachability(std::unique_ptr<platform::net::ReachabilityTarget> target);
  std::unique_ptr<platform::net::ReachabilityTarget> target_;
  bool localWiFi_ = false;
};

// Owns the session and starts it when the device has a token for its device id and the network
// is up; tears it down and starts it again on every reachability change. Worker thread only.
class RPNetworkService {
 public:
  explicit RPNetworkService(RPClient& client);
  ~RPNetworkService();

  int currentNetworkStatus();
  void trySetupSession();
  void reachabilityChanged();
  RPSession& clientSession() { return *session_; }

 private:
  RPClient& client_;
  std::unique_ptr<RPSession> session_;
  std::unique_ptr<RPReachability> internetReachability_;
  platform::ObserverToken observer_;
};

}  // namespace portico::sdk::push
