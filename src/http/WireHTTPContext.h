#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "http/WireBandwidthThrottle.h"
#include "platform/net/CookieStorage.h"

namespace portico::platform {
class Application;
class RunLoop;
class Timer;
class RunLoopThread;
class Bundle;
class DeviceProfile;
class URLCredentialStorage;
class NotificationCenter;
struct Platform;
namespace net {
class HTTPConnectionPool;
class ReachabilityProvider;
class ReachabilityTarget;
class ProxySettings;
}  // namespace net
}  // namespace portico::platform

namespace portico::http {

class WireHTTPRequest;
class WireRequestQueue;

// The reachability change notification (posted by every reachability notifier of the process).
inline constexpr const char* kWireReachabilityChangedNotification =
    "kNetworkReachabilityChangedNotification";
struct WireSessionCredentials;
struct WireConnectionRecord;

// A download cache, as the engine sees one. No cache class exists in this system: an embedding
// application may set its own as the default cache. Thread-safe.
class WireCacheDelegate {
 public:
  virtual ~WireCacheDelegate() = default;
  // Forgets the responses stored with storage policy `policy` (0: kept for the session only).
  virtual void clearCachedResponsesForStoragePolicy(int32_t policy) = 0;
};

// Everything the HTTP engine shares between its requests: the shared queue, the network thread,
// the pool of kept-alive connections with its numbering (and the parked connections and TLS
// contexts of its streams), the running-request count, the session cookies, the default
// User-Agent and time-out, and the class locks that guard them. Nothing of it is process-wide:
// contexts side by side share nothing. The
// application makes one at start and installs it; tests make one per fixture. A request keeps the
// context that was installed when it was made, so a context lives until its last request is gone;
// the network thread stops then.
//
// The class methods of WireHTTPRequest (sharedQueue(), setDefaultTimeOutSeconds(),
// sessionCookies(), ...) work on the installed context.
//
// Thread rule: install() and installed() are main-thread calls made before or after requests run;
// every other member is thread-safe under the lock its comment names.
class WireHTTPContext : public std::enable_shared_from_this<WireHTTPContext> {
 public:
  // The platform services the engine uses. `mainRunLoop` is required (it is the thread every
  // callback runs on); a null cookie storage means no cookies are read or stored; a null bundle
  // or device profile leaves the default User-Agent without those parts.
  struct Services {
    std::shared_ptr<platform::RunLoop> mainRunLoop;
    std::shared_ptr<platform::net::CookieStorage> cookieStorage;
    std::shared_ptr<platform::Bundle> bundle;
    std::shared_ptr<platform::DeviceProfile> deviceProfile;
    // Where requests with useKeychainPersistence save credentials, and proxy searches look; null
    // keeps nothing.
    std::shared_ptr<platform::URLCredentialStorage> credentialStorage;
    // The WWAN rule of the bandwidth throttle watches reachability and the reachability change
    // notifications of the process; without them the device never counts as on WWAN.
    std::shared_ptr<platform::net::ReachabilityProvider> reachability;
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    // The throttle's clock (the steady clock when empty).
    WireBandwidthThrottle::Now now;
    // Where requests without a proxy of their own learn theirs (the system's by default); null
    // connects them directly.
    std::shared_ptr<platform::net::ProxySettings> proxySettings;
    // Whose network activity indicator the running requests show; null shows none (the count
    // and its rules stay).
    std::shared_ptr<platform::Application> application;
    // Where the engine's own files go (bodies streamed from disk, downloads before they reach
    // their destination): the application's temporary folder, which no other user can reach.
    // Empty: the system's temporary folder.
    std::filesystem::path temporaryFolder;
  };
  // Puts up the login sheet for a request (main thread).
  using AuthenticationDialogPresenter = std::function<void(std::shared_ptr<WireHTTPRequest>)>;

  // The services of an installed platform set.
  static Services servicesFrom(const platform::Platform& platform);

  // A new context. The network thread starts on first use.
  static std::shared_ptr<WireHTTPContext> create(Services services);
  // Closes every connection the context keeps and stops the network thread after the work already
  // posted to it, which no longer reaches the context. When the last reference goes on the
  // network thread itself, the thread ends on its own once the current callback returns.
  ~WireHTTPContext();
  WireHTTPContext(const WireHTTPContext&) = delete;
  WireHTTPContext& operator=(const WireHTTPContext&) = delete;

  // Makes `context` the one new requests and the class methods use; returns the one installed
  // before (null when none). Installing null uninstalls.
  static std::shared_ptr<WireHTTPContext> install(std::shared_ptr<WireHTTPContext> context);
  // The installed context. Aborts when none is installed: the application installs one at start
  // and every test that makes requests installs its own.
  static std::shared_ptr<WireHTTPContext> installed();

  const Services& services() const { return services_; }

  // The network thread's run loop, started on first call.
  platform::RunLoop& networkLoop();
  // The shared queue (at most 4 requests at once).
  WireRequestQueue& sharedQueue() { return *sharedQueue_; }

  double defaultTimeOutSeconds() const { return defaultTimeOutSeconds_.load(); }
  void setDefaultTimeOutSeconds(double seconds) { defaultTimeOutSeconds_ = seconds; }
  // Built from the bundle and the device on first read; nothing is kept while the bundle names
  // no application, so a later read tries again.
  std::optional<std::string> defaultUserAgentString();
  void setDefaultUserAgentString(std::optional<std::string> agent);

  // --- The network activity indicator. It is shown while any request has its stream scheduled
  // and hidden half a second after the last one ends, unless another has started by then. The
  // application's indicator is set on the main thread whichever thread asks. ---

  // Whether scheduling and unscheduling move the indicator (true by default); the count moves
  // either way.
  void setShouldUpdateNetworkActivityIndicator(bool update);
  bool shouldUpdateNetworkActivityIndicator();
  // Shows / hides the indicator now. Thread-safe.
  void showNetworkActivityIndicator();
  void hideNetworkActivityIndicator();
  // Hides the indicator kHideIndicatorDelaySeconds from now if no request runs then (one pending
  // hide at a time). Main thread only.
  static constexpr double kHideIndicatorDelaySeconds = 0.5;
  void hideNetworkActivityIndicatorAfterDelay();
  // Hides the indicator when no request runs. Thread-safe.
  void hideNetworkActivityIndicatorIfNeeeded();
  // A request's read stream was scheduled / unscheduled: moves the running-request count and,
  // when the flag is set, the indicator (a show is not repeated while this context's last show
  // stands). Any thread (the network thread in practice).
  void readStreamScheduled();
  void readStreamUnscheduled();

  // The cache new requests are given; none unless an embedding application sets one.
  std::shared_ptr<WireCacheDelegate> defaultCache();
  void setDefaultCache(std::shared_ptr<WireCacheDelegate> cache);

  // Whether requests may ask to go on in the background: true when the services name the device
  // (the platform's device answers the query, and a desktop process keeps running in the
  // background); false without one.
  bool isMultitaskingSupported() const;

  // The login sheet requests may put up; without one they never show a sheet.
  void setAuthenticationDialogPresenter(AuthenticationDialogPresenter presenter);
  AuthenticationDialogPresenter authenticationDialogPresenter();

  std::vector<platform::net::HTTPCookie> sessionCookies();
  void setSessionCookies(std::vector<platform::net::HTTPCookie> cookies);
  void addSessionCookie(const platform::net::HTTPCookie& cookie);

  // The bandwidth budget of this context's requests.
  WireBandwidthThrottle& throttle() { return throttle_; }
  // The WWAN rule. With true: the limit becomes kWWANBandwidthLimit and applies only while the
  // device reaches the internet over WWAN; with false: no limit. Main thread (the reachability
  // watch runs on the main loop).
  void setShouldThrottleBandwidthForWWAN(bool throttle);
  void throttleBandwidthForWWANUsingLimit(uint64_t limit);
  // Re-reads reachability into the throttled flag (what the change notification does).
  void reachabilityChanged();
  bool isNetworkReachableViaWWAN();

  // --- Engine-internal state (used by WireHTTPRequest and its queue). ---

  // Guards the pool, the numbering and the running-request count.
  std::recursive_mutex connectionLock;
  // Guards progress bookkeeping shared between a request and its progress delegates.
  std::recursive_mutex progressLock;
  // The persistent-connection pool, oldest first (under connectionLock).
  std::vector<std::shared_ptr<WireConnectionRecord>> connectionPool;
  int32_t nextConnectionNumber = 0;            // under connectionLock
  uint32_t nextRequestNumber = 0;              // under connectionLock
  int32_t runningRequestCount = 0;             // under connectionLock
  bool updateNetworkActivityIndicator = true;  // under connectionLock
  // Guards both session credential stores.
  std::recursive_mutex sessionCredentialLock;
  std::vector<std::shared_ptr<const WireSessionCredentials>> sessionCredentialsStore;
  std::vector<std::shared_ptr<const WireSessionCredentials>> sessionProxyCredentialsStore;
  // Copies of the server (`proxy` false) or proxy session store, oldest entry first.
  std::vector<std::shared_ptr<const WireSessionCredentials>> sessionCredentials(bool proxy);
  // Removes the entry with the same credentials object, then appends `entry`; a Basic entry
  // noted after a pre-emptive header also replaces an older such entry for the same host, port,
  // scheme and realm.
  void storeSessionCredentials(bool proxy, std::shared_ptr<const WireSessionCredentials> entry);
  // Removes the first entry holding this very credentials object, if any.
  void removeSessionCredentials(bool proxy, const base::DictionaryRef& credentials);
  // Held while a request searches its credential sources and decides whom to ask.
  std::recursive_mutex delegateAuthenticationLock;

  // Removes `record` from the pool (under connectionLock).
  void removeFromPool(const std::shared_ptr<WireConnectionRecord>& record);
  // Where this context's streams park their connections and keep their TLS contexts; streams
  // tag their connections with the record's "id", which is unique within the context.
  const std::shared_ptr<platform::net::HTTPConnectionPool>& streamConnections() const {
    return streamConnections_;
  }

 private:
  explicit WireHTTPContext(Services services);

  Services services_;
  std::shared_ptr<platform::net::HTTPConnectionPool> streamConnections_;  // set once
  std::unique_ptr<WireRequestQueue> sharedQueue_;
  std::mutex threadMutex_;  // guards thread_'s creation
  std::unique_ptr<platform::RunLoopThread> thread_;
  std::atomic<double> defaultTimeOutSeconds_{10.0};
  std::mutex userAgentMutex_;  // guards defaultUserAgent_
  std::optional<std::string> defaultUserAgent_;
  std::mutex presenterMutex_;  // guards presenter_
  AuthenticationDialogPresenter presenter_;
  WireBandwidthThrottle throttle_;
  std::unique_ptr<platform::net::ReachabilityTarget> wwanWatch_;  // main thread only
  std::recursive_mutex sessionCookieLock_;                        // guards sessionCookies_
  std::vector<platform::net::HTTPCookie> sessionCookies_;
  std::unique_ptr<platform::Timer> hideIndicatorTimer_;  // main thread only
  // The context's last word on the indicator was "show" (under connectionLock).
  bool indicatorShown_ = false;
  std::mutex cacheMutex_;  // guards defaultCache_
  std::shared_ptr<WireCacheDelegate> defaultCache_;
};

}  // namespace portico::http
