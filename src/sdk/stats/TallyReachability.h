#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace portico::platform {
class NotificationCenter;
class RunLoop;
class RunLoopThread;
namespace net {
class ReachabilityProvider;
class ReachabilityTarget;
class SocketAddress;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::stats {

// Posted on the main loop after each change the watch sees; the object is the TallyReachability.
inline constexpr const char* kReachabilityChangedNotification = "kReachabilityChangedNotification";

// Whether the network can be reached, and whether over Wi-Fi or the cellular network, for one
// reachability target. The SDK asks a fresh object for the internet connection each time.
// Thread rule: questions from any thread; startNotifier/stopNotifier and destruction on one
// thread.
class TallyReachability {
 public:
  enum Status { kNotReachable = 0, kReachableViaWWAN = 1, kReachableViaWiFi = 2 };

  // Where a watch delivers: the notification center and the main loop it posts on.
  struct WatchServices {
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    std::shared_ptr<platform::RunLoop> mainRunLoop;
  };

  // Targets for a host name, an address, any route to the internet (0.0.0.0) and the link-local
  // network (169.254.0.0). Null when the provider cannot make the target.
  static std::unique_ptr<TallyReachability> reachabilityWithHostname(
      platform::net::ReachabilityProvider& provider, const std::string& hostName);
  static std::unique_ptr<TallyReachability> reachabilityWithAddress(
      platform::net::ReachabilityProvider& provider, const platform::net::SocketAddress& address);
  static std::unique_ptr<TallyReachability> reachabilityForInternetConnection(
      platform::net::ReachabilityProvider& provider);
  static std::unique_ptr<TallyReachability> reachabilityForLocalWiFi(
      platform::net::ReachabilityProvider& provider);

  // Takes ownership of `target`; `reachableOnWWAN` starts true.
  explicit TallyReachability(std::unique_ptr<platform::net::ReachabilityTarget> target);
  // Stops a running watch.
  ~TallyReachability();
  TallyReachability(const TallyReachability&) = delete;
  TallyReachability& operator=(const TallyReachability&) = delete;

  bool reachableOnWWAN() const { return reachableOnWWAN_; }
  void setReachableOnWWAN(bool v) { reachableOnWWAN_ = v; }

  // Every question reads the current flags; flags that cannot be read answer no (0).
  bool isReachableWithFlags(uint32_t flags) const;
  bool isReachable() const;
  bool isReachableViaWWAN() const;
  bool isReachableViaWiFi() const;
  bool connectionRequired() const;
  bool isConnectionRequired() const { return connectionRequired(); }
  bool isConnectionOnDemand() const;
  bool isInterventionRequired() const;
  Status currentReachabilityStatus() const;
  uint32_t reachabilityFlags() const;
  // "Cellular", "WiFi" or "No Connection".
  std::string currentReachabilityString() const;
  // "WR cticDld"-style text of the current flags ("-" for a clear bit).
  std::string currentReachabilityFlags() const;
  static std::string flagsText(uint32_t flags);

  // Run on the watch's thread after a change that leaves the target reachable / unreachable.
  std::function<void(TallyReachability&)> reachableBlock;
  std::function<void(TallyReachability&)> unreachableBlock;

  // Watches the target on a thread of its own named "StatReachability": each change runs the
  // matching block there and then posts kReachabilityChangedNotification on the main loop.
  // False (nothing watched) when the target cannot be watched.
  bool startNotifier(WatchServices services);
  // Stops the watch; no block runs and nothing is posted afterwards. Harmless when not watching.
  void stopNotifier();
  // One change with `flags` (what the watch calls).
  void reachabilityChanged(uint32_t flags);

 private:
  struct Watch;

  std::unique_ptr<platform::net::ReachabilityTarget> target_;
  bool reachableOnWWAN_ = true;
  std::unique_ptr<Watch> watch_;
};

}  // namespace portico::sdk::stats
