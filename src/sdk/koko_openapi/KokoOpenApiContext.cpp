#include "sdk/koko_openapi/KokoOpenApiContext.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/runloop/Clock.h"
#include "sdk/common/Registrations.h"
#include "sdk/koko_openapi/ConfigManager.h"
#include "sdk/koko_openapi/OpenApi.h"
#include "sdk/koko_openapi/ZZAppidConvert.h"
#include "sdk/koko_openapi/ZZDataReport.h"
#include "sdk/koko_openapi/ZZOSDKReachability.h"
#include "sdk/koko_openapi/ZZWebViewLoadJs.h"
#include "sdk/koko_openapi/ZuzurivRequest.h"

namespace portico::sdk::koko_openapi {

KokoOpenApiServices KokoOpenApiServices::from(const platform::Platform& platform) {
  KokoOpenApiServices services;
  services.mainRunLoop = platform.mainRunLoop;
  services.urlLoader = platform.urlLoader;
  services.clock = platform::Clock::system();
  services.deviceProfile = platform.deviceProfile;
  services.bundle = platform.bundle;
  services.sandbox = platform.sandbox;
  services.pasteboards = platform.pasteboards;
  services.appRouter = platform.appRouter;
  services.reachability = platform.reachability;
  services.notificationCenter = platform.notificationCenter;
  services.webViewFactory = platform.browserWebViewFactory;
  services.application = platform.application;
  return services;
}

KokoOpenApiSettings KokoOpenApiSettings::fromRegistrations(
    const base::DictionaryRef& registrations) {
  KokoOpenApiSettings s;
  auto read = [&](const char* key, std::string& into) {
    common::readRegisteredText(registrations, key, into);
  };
  read("KokoConnectURL", s.connectURL);
  read("KokoShareURL", s.shareURL);
  read("KokoStatsURL", s.statsURL);
  read("KokoTagReportURL", s.tagReportURL);
  read("KokoSpeedReportURL", s.speedReportURL);
  read("KokoReportDomain", s.reportDomain);
  read("KokoOpenApiURL", s.openApiURL);
  read("KokoOpenApiSkeyURL", s.openApiSkeyURL);
  read("KokoWebURL", s.webURL);
  read("KokoWebDomain", s.webDomain);
  read("KokoWebPageURL", s.webPageURL);
  read("KokoAuthCallbackHost", s.authCallbackHost);
  read("KokoLocalTokenPrefix", s.localTokenPrefix);
  read("KokoLocalTokenSuffix", s.localTokenSuffix);
  return s;
}

KokoOpenApiContext::KokoOpenApiContext(KokoOpenApiServices services, KokoOpenApiSettings settings)
    : services_(std::move(services)),
      settings_(std::move(settings)),
      classes_(std::make_unique<KokoClassRegistry>()),
      reportState_(std::make_unique<ReportState>()),
      appidConvert_(std::make_unique<ZZAppidConvertState>()),
      openApiState_(std::make_unique<OpenApiState>()) {}

KokoOpenApiContext::~KokoOpenApiContext() {
  // Calls still running hold references to this context; they go first.
  webViewLoadJs_.reset();
  config_.reset();
  sharedInternet_.reset();
  for (const auto& weak : detached_) {
    if (auto request = weak.lock()) request->cancel();
  }
}

void KokoOpenApiContext::trackDetachedRequest(const std::shared_ptr<ZuzurivRequest>& request) {
  std::erase_if(detached_, [](const auto& weak) { return weak.expired(); });
  detached_.push_back(request);
}

ConfigManager& KokoOpenApiContext::configManager() {
  std::lock_guard lock(configMutex_);
  if (!config_) config_ = std::make_unique<ConfigManager>(*this);
  return *config_;
}

const KokoAppIdTable& KokoOpenApiContext::appIdTable() {
  if (!appIdTable_) {
    appIdTable_ = std::make_unique<KokoAppIdTable>(KokoAppIdTable::load(*services_.bundle));
  }
  return *appIdTable_;
}

ZZWebViewLoadJs& KokoOpenApiContext::webViewLoadJs() {
  if (!webViewLoadJs_) webViewLoadJs_ = std::make_unique<ZZWebViewLoadJs>(*this);
  return *webViewLoadJs_;
}

void KokoOpenApiContext::clearWebViewLoadJs() { webViewLoadJs_.reset(); }

void KokoOpenApiContext::skipUnconfigured(const std::string& what) {
  if (loggedSkips_.insert(what).second) {
    base::logf("Koko Open API: \"%s\" is not configured; its requests are not sent", what.c_str());
  }
}

}  // namespace portico::sdk::koko_openapi
