#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_openapi/KokoOpenApiKitProvider.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"
#include "sdk/koko_openapi/net/APIBase.h"
#include "sdk/koko_openapi/net/KokoOpenApiParts.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"
#include "sdk/koko_openapi/ui/ZZLoginViewKit.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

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
class OpenApi;
class ZZAppidConvert;
class ZZDataReport;
class ZZTallyLink;
class ZZWebViewLoadJs;
class ZuzurivApiInterface;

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
  // Web views for the SDK's own pages (outside the container's navigation policy, inside its host
  // allow-list) and the running application (its key window carries them); without them no page
  // is shown.
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory;
  std::shared_ptr<platform::Application> application;

  // The services of an installed platform set, with the system clock and web views from the SDK
  // factory.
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

// Everything the Koko Open API SDK keeps process-wide, in one object the application makes once
// and tests make per fixture. It builds its parts once, in the order they depend on each other,
// and hands each part only what that part uses:
//   call numbers, unconfigured servers, detached reports, the class registry (the statistics
//   library, the Koko message SDK's registration)
//   → the statistics-library link → the remote configuration → the reporter
//   → the application-id conversion → the content protocol → the app-to-app layer
//   → the shared network status → the token store → what the web view kits, the SDK's screens
//   and the login kit use of the platform → what the SDK offers the Koko message SDK (kit()).
// No part holds the context; the session objects (ZuzurivOAuth), which use nearly every part,
// reach them through the accessors. Main thread only, except callSeq() and toolSeq() (thread-safe).
class KokoOpenApiContext {
 public:
  KokoOpenApiContext(KokoOpenApiServices services, KokoOpenApiSettings settings);
  ~KokoOpenApiContext();
  KokoOpenApiContext(const KokoOpenApiContext&) = delete;
  KokoOpenApiContext& operator=(const KokoOpenApiContext&) = delete;

  const KokoOpenApiServices& services() const { return services_; }
  const KokoOpenApiSettings& settings() const { return settings_; }

  // The Open API call numbers (thread-safe) and what a call uses.
  KokoCallSeq& callSeq() { return callSeq_; }
  const APICallServices& apiCalls() const { return apiCalls_; }
  // The tool sequence (ZzApiTool::seq).
  ZzToolSeq& toolSeq() { return toolSeq_; }
  // The servers found unconfigured (each skip logged once).
  UnconfiguredServers& unconfigured() { return unconfigured_; }
  // Optional classes installed by name: the statistics library ("TallyLib", "TallyLibConfig")
  // and the Koko message SDK's registration ("KokoApi").
  KokoClassRegistry& classes() { return *classes_; }
  // The shared remote configuration.
  ConfigManager& configManager() { return *config_; }
  ZZDataReport& dataReport() { return *dataReport_; }
  ZZAppidConvert& appidConvert() { return *appidConvert_; }
  ZuzurivApiInterface& apiInterface() { return *apiInterface_; }
  // The app-to-app layer with its state (own scheme, authorization state, delegates, pasteboard
  // name).
  OpenApi& openApi() { return *openApi_; }
  // What reachability objects use, and the shared internet object's status.
  const ZZOSDKReachabilityServices& reachabilityServices() const { return reachability_; }
  ZZOSDKInternetStatus& networkStatus() { return *networkStatus_; }
  // The token store.
  ZZWebViewLoadJs& webViewLoadJs() { return *webViewLoadJs_; }
  // What the SDK's web view kits use of the platform.
  const ZZWebViewKitEnvironment& webViewKitEnvironment() const { return webViewKit_; }
  // What the SDK's own screens and its login kit use.
  const ZZUiServices& uiServices() const { return ui_; }
  const ZZLoginViewServices& loginViewServices() const { return loginView_; }

  // What the SDK offers the Koko message SDK.
  KokoOpenApiKit& kit() { return *kit_; }

 private:
  // Declared in construction order; destroyed in reverse, so the parts that hold requests and
  // web views go before the detached reports are cancelled.
  const KokoOpenApiServices services_;
  const KokoOpenApiSettings settings_;
  KokoCallSeq callSeq_;
  ZzToolSeq toolSeq_;
  UnconfiguredServers unconfigured_;
  DetachedRequests detached_;
  std::unique_ptr<KokoClassRegistry> classes_;
  std::unique_ptr<ZZTallyLink> tally_;
  const APICallServices apiCalls_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<ZZDataReport> dataReport_;
  std::unique_ptr<ZZAppidConvert> appidConvert_;
  std::unique_ptr<ZuzurivApiInterface> apiInterface_;
  std::unique_ptr<OpenApi> openApi_;
  const ZZOSDKReachabilityServices reachability_;
  std::unique_ptr<ZZOSDKInternetStatus> networkStatus_;
  std::unique_ptr<ZZWebViewLoadJs> webViewLoadJs_;
  const ZZWebViewKitEnvironment webViewKit_;
  const ZZUiServices ui_;
  const ZZLoginViewServices loginView_;
  std::unique_ptr<KokoOpenApiKitProvider> kit_;
};

}  // namespace portico::sdk::koko_openapi
