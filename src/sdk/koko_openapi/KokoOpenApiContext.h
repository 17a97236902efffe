#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::platform {
class AppRouter;
class Application;
class WebView;
class Bundle;
class Clock;
class DeviceProfile;
class NotificationCenter;
class PasteboardServer;
class RunLoop;
class Sandbox;
struct Platform;
namespace net {
class ReachabilityProvider;
class URLLoader;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class ConfigManager;

class ZZAppidConvertState;
class ZZOSDKReachability;
class KokoAppIdTable;
struct OpenApiState;
class ZuzurivRequest;
class ZZWebViewLoadJs;
struct ReportState;

// What the Koko Open API SDK uses of the platform. Every member is set (the launcher and tests
// fill it from the installed platform).
struct KokoOpenApiServices {
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::Sandbox> sandbox;
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::AppRouter> appRouter;
  std::shared_ptr<platform::net::ReachabilityProvider> reachability;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  // Web views for the SDK's own pages (outside the container's navigation policy) and the
  // running application (its key window carries them); without them no page is shown.
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory;
  std::shared_ptr<platform::Application> application;

  // The services of an installed platform set, with the system clock and web views from the
  // browser factory.
  static KokoOpenApiServices from(const platform::Platform& platform);
};

// The servers the SDK talks to, from the bundle's "PorticoRegistrations": base URLs (scheme and
// host, optionally a port) to which the SDK appends its fixed paths. An empty base means the
// server is not configured: requests to it are not sent, and the first skip is logged.
struct KokoOpenApiSettings {
  std::string connectURL;      // "KokoConnectURL": the policy configuration
  std::string shareURL;        // "KokoShareURL": the web-share limit check
  std::string statsURL;        // "KokoStatsURL": the statistics CGI reports
  std::string tagReportURL;    // "KokoTagReportURL": the tag reports
  std::string speedReportURL;  // "KokoSpeedReportURL": the check reports
  std::string reportDomain;    // "KokoReportDomain": the "domain" of the check reports
  std::string openApiURL;      // "KokoOpenApiURL": the Open API (https)
  std::string openApiSkeyURL;  // "KokoOpenApiSkeyURL": the Open API's skey route (http)
  std::string webURL;          // "KokoWebURL": the web host (reachability, default redirect)
  std::string webDomain;       // "KokoWebDomain": the domain whose storage keeps the token
  std::string webPageURL;      // "KokoWebPageURL": the origin local pages are shown with
  // "KokoAuthCallbackHost": the host of the browser login's return URL
  // ("zuzuriv<appId>://<host>/…").
  std::string authCallbackHost;
  // "KokoLocalTokenPrefix" / "KokoLocalTokenSuffix": the secret around the local pages' token.
  std::string localTokenPrefix = "plumbed&kit&wrvbn***52813%%";
  std::string localTokenSuffix = "brisk7.2";

  // The settings under their keys of the bundle's "PorticoRegistrations" (`registrations` may be
  // null); a missing or non-text key leaves the setting empty.
  static KokoOpenApiSettings fromRegistrations(const base::DictionaryRef& registrations);
};

// Everything the Koko Open API SDK keeps process-wide (counters, the shared configuration, the
// report probes, the app-to-app state, the converted application id, the shared reachability),
// in one object the application makes once and tests make per fixture. Main thread only, except
// nextApiSeq() (thread-safe) and configManager() (created under a lock). It is also what the SDK
// offers the Koko message SDK (KokoOpenApiKit).
class KokoOpenApiContext : public KokoOpenApiKit {
 public:
  KokoOpenApiContext(KokoOpenApiServices services, KokoOpenApiSettings settings);
  ~KokoOpenApiContext() override;
  KokoOpenApiContext(const KokoOpenApiContext&) = delete;
  KokoOpenApiContext& operator=(const KokoOpenApiContext&) = delete;

  const KokoOpenApiServices& services() const { return services_; }
  const KokoOpenApiSettings& settings() const { return settings_; }
  // Replaces the server settings (the launcher fills them once, before the SDK's first request).
  void setSettings(KokoOpenApiSettings settings) { settings_ = std::move(settings); }

  // The next Open API call number: 1001 first, then one more per call. Thread-safe.
  int32_t nextApiSeq() { return apiSeq_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The next value of the tools' own counter: 1 first. Not atomic (main thread).
  uint32_t nextToolSeq() { return ++toolSeq_; }

  // The shared remote configuration, made on first use (under a lock) and kept for the context's
  // life.
  ConfigManager& configManager();
  // Optional classes installed by name: the statistics library ("TallyLib", "TallyLibConfig")
  // and the Koko message SDK's registration ("KokoApi").
  KokoClassRegistry& classes() override { return *classes_; }
  ReportState& reportState() { return *reportState_; }
  ZZAppidConvertState& appidConvert() { return *appidConvert_; }
  // The token store, made on first use; clearWebViewLoadJs() drops it (and its web view).
  ZZWebViewLoadJs& webViewLoadJs();
  void clearWebViewLoadJs();
  // The app-to-app layer's state (own scheme, authorization state, delegates, pasteboard name).
  OpenApiState& openApiState() { return *openApiState_; }
  // The application-id table, read from the bundle on first use.
  const KokoAppIdTable& appIdTable();

  // The shared internet reachability object (null until the first networkStatus) and its last
  // status.
  std::unique_ptr<ZZOSDKReachability>& sharedInternetReachability() { return sharedInternet_; }
  uint32_t cachedNetworkStatus = 0;

  // Keeps track of a request that runs on its own (a report nobody waits for), so that it is
  // cancelled when the context goes away before it ends.
  void trackDetachedRequest(const std::shared_ptr<ZuzurivRequest>& request);

  // Logs that the setting `what` is empty and its requests are not sent, once per setting.
  void skipUnconfigured(const std::string& what);

  // KokoOpenApiKit: the configuration manager's, the reporter's, the reachability's and the
  // tools' operations, the SDK's web window and its requests.
  int32_t serverSDKWebKokoShare() override;
  int32_t thirdAppSDKWebKokoShare() override;
  void updateServerSDKWebKokoShare(int32_t value) override;
  void cgiStatisticReport(int32_t result, int32_t reporttype) override;
  void cgiShareReport(int32_t result, int32_t type, int32_t totype, int32_t acttype, int32_t touin,
                      int32_t reporttype, int32_t callsource) override;
  void reportCheck(const std::string& cmd, int32_t ret, int32_t code,
                   const std::optional<std::string>& detail) override;
  bool reachableViaWiFi() override;
  base::DictionaryRef sdkInfo(const platform::DeviceProfile& device) override;
  std::optional<std::string> urlWithParams(const std::optional<std::string>& base,
                                           const QueryPairs& params) override;
  bool isSchemeRegistered(const platform::Bundle& bundle,
                          const std::optional<std::string>& scheme) override;
  std::optional<std::string> appDisplayName(const platform::Bundle& bundle) override;
  double systemVersion(const platform::DeviceProfile& device) override;
  std::shared_ptr<KokoWebWindow> makeWebWindow() override;
  std::shared_ptr<KokoRequest> makeRequest(std::shared_ptr<platform::net::URLLoader> loader,
                                           std::vector<std::pair<std::string, base::Bytes>> files,
                                           std::string method, KokoRequestDelegate delegate,
                                           std::string url) override;

 private:
  KokoOpenApiServices services_;
  KokoOpenApiSettings settings_;
  std::atomic<int32_t> apiSeq_{1000};
  uint32_t toolSeq_ = 0;
  std::mutex configMutex_;  // guards the creation of config_
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<KokoClassRegistry> classes_;
  std::unique_ptr<ReportState> reportState_;
  std::unique_ptr<KokoAppIdTable> appIdTable_;
  std::unique_ptr<ZZAppidConvertState> appidConvert_;
  std::unique_ptr<OpenApiState> openApiState_;
  std::unique_ptr<ZZWebViewLoadJs> webViewLoadJs_;
  std::unique_ptr<ZZOSDKReachability> sharedInternet_;
  std::set<std::string> loggedSkips_;
  std::vector<std::weak_ptr<ZuzurivRequest>> detached_;
};

}  // namespace portico::sdk::koko_openapi
