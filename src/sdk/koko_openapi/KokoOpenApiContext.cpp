#include "sdk/koko_openapi/KokoOpenApiContext.h"

#include "base/Log.h"
#include "sdk/koko_openapi/ConfigManager.h"
#include "sdk/koko_openapi/OpenApi.h"
#include "sdk/koko_openapi/ZZAppidConvert.h"
#include "sdk/koko_openapi/ZZDataReport.h"
#include "sdk/koko_openapi/ZZOSDKReachability.h"
#include "sdk/koko_openapi/ZZWebViewLoadJs.h"
#include "sdk/koko_openapi/ZuzurivRequest.h"

namespace portico::sdk::koko_openapi {

KokoOpenApiSettings KokoOpenApiSettings::fromRegistrations(
    const base::DictionaryRef& registrations) {
  auto text = [&](const char* key) {
    const base::Value v = registrations ? registrations->get(key) : base::Value();
    return v.asString() ? std::string(*v.asString()) : std::string();
  };
  KokoOpenApiSettings s;
  s.connectURL = text("KokoConnectURL");
  s.shareURL = text("KokoShareURL");
  s.statsURL = text("KokoStatsURL");
  s.tagReportURL = text("KokoTagReportURL");
  s.speedReportURL = text("KokoSpeedReportURL");
  s.reportDomain = text("KokoReportDomain");
  s.openApiURL = text("KokoOpenApiURL");
  s.openApiSkeyURL = text("KokoOpenApiSkeyURL");
  s.webURL = text("KokoWebURL");
  s.webDomain = text("KokoWebDomain");
  s.webPageURL = text("KokoWebPageURL");
  s.authCallbackHost = text("KokoAuthCallbackHost");
  if (std::string prefix = text("KokoLocalTokenPrefix"); !prefix.empty())
    s.localTokenPrefix = prefix;
  if (std::string suffix = text("KokoLocalTokenSuffix"); !suffix.empty())
    s.localTokenSuffix = suffix;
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
