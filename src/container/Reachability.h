#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace portico::platform {
struct Platform;
class NotificationCenter;
namespace net {
class ReachabilityTarget;
class SocketAddress;
}  // namespace net
}  // namespace portico::platform

namespace portico::container {

// How the network can be reached.
enum class NetworkStatus : int { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

// Posted by a Reachability whose notifier runs, with the Reachability as the object, whenever the
// platform reports a change of its target. Observers ask the object for its current status.
inline constexpr const char* kReachabilityChangedNotification =
    "kNetworkReachabilityChangedNotification";

// Network reachability of one target (a host name or an address) on the reachability provider of
// the platform set it was made with, posting in that set's notification center: not reachable,
// through Wi-Fi (any route that needs no connection set-up) or through the cellular network. Can
// watch the target and post kReachabilityChangedNotification on every change. Thread rule: the
// thread that made it (the main thread in this program); notifications arrive on the run loop the
// notifier was started on.
class Reachability {
 public:
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // A Reachability for `hostName` on the services of `platform`; null when the platform gives no
  // target.
  static std::unique_ptr<Reachability> reachabilityWithHostName(const platform::Platform& platform,
                                                                std::string_view hostName);
  // The same for an address.
  static std::unique_ptr<Reachability> reachabilityWithAddress(
      const platform::Platform& platform, const platform::net::SocketAddress& address);
  // Any route to the internet (the address 0.0.0.0).
  static std::unique_ptr<Reachability> reachabilityForInternetConnection(
      const platform::Platform& platform);
  // The local Wi-Fi link (the link-local network 169.254.0.0); its status questions use the local
  // Wi-Fi test.
  static std::unique_ptr<Reachability> reachabilityForLocalWiFi(const platform::Platform& platform);

  // The Reachability posting a change notification whose object is `object`, or null when it is
  // none (any other sender). Main thread only.
  static Reachability* fromNotificationObject(const void* object);

  // Starts posting kReachabilityChangedNotification on the calling thread's run loop whenever the
  // target changes. True when the watch was set up; false (and nothing is posted) when the
  // platform cannot watch the target or the thread runs no loop. Starting again restarts it.
  bool startNotifier();
  // Stops posting. Harmless when not started.
  void stopNotifier();

  // The status now; NotReachable when the flags cannot be read.
  NetworkStatus currentReachabilityStatus();
  // True when the target needs a connection set up first; false when the flags cannot be read.
  bool connectionRequired();

  // The status for a platform flag word (platform::net::ReachabilityFlags bits). Both log the flags
  // as "Reachability Flag Status: ..." first, whatever the logging switch says.
  static NetworkStatus networkStatusForFlags(uint32_t flags);
  // Wi-Fi when the flags say reachable and direct, else not reachable.
  static NetworkStatus localWiFiStatusForFlags(uint32_t flags);

  // The flag line the status tests log, without the date prefix of the log.
  static std::string flagStatusLine(uint32_t flags, std::string_view testName);

  bool alwaysReturnLocalWiFiStatus() const { return alwaysReturnLocalWiFiStatus_; }

 private:
  Reachability(std::unique_ptr<platform::net::ReachabilityTarget> target,
               std::shared_ptr<platform::NotificationCenter> center);

  std::unique_ptr<platform::net::ReachabilityTarget> reachabilityRef_;
  std::shared_ptr<platform::NotificationCenter> center_;
  bool alwaysReturnLocalWiFiStatus_ = false;
  bool scheduled_ = false;
};

}  // namespace portico::container
