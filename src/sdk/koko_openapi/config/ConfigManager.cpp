#include "sdk/koko_openapi/config/ConfigManager.h"

#include <chrono>
#include <limits>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/net/APIBase.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/KokoOpenApiParts.h"
#include "sdk/koko_openapi/net/ZZAPIRequest.h"

namespace portico::sdk::koko_openapi {
namespace {

// True when the server at `base` is not configured: no address, or a placeholder under the
// reserved top-level domain "invalid", where no host can ever exist (RFC 6761), so a request
// could only fail.
bool notConfigured(const std::string& base) {
  if (base.empty()) return true;
  std::optional<platform::net::URL> url = platform::net::URL::parse(base);
  std::string host = url ? base::text::toLower(url->host()) : std::string();
  if (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

}  // namespace

ConfigManager::ConfigManager(APICallServices calls, std::shared_ptr<platform::Clock> clock,
                             const platform::Sandbox& sandbox, const KokoOpenApiSettings& settings,
                             UnconfiguredServers& unconfigured, ZZTallyLink& tally)
    : calls_(std::move(calls)),
      clock_(std::move(clock)),
      settings_(settings),
      unconfigured_(unconfigured),
      tally_(tally),
      config_(defaultConfig()),
      iosver_(ZzApiTool::systemVersionString(*calls_.deviceProfile)),
      path_(sandbox.documentsDirectory() / "ZZSdkConfig.plist") {
  loadLocalConfig();
}

ConfigManager::~ConfigManager() = default;

base::DictionaryRef ConfigManager::defaultConfig() {
  return base::Dictionary::make({{"DataReportEnable", true},
                                 {"SafariEnable", true},
                                 {"WebViewEnable", true},
                                 {"ConfigTimeStamp", 0.0},
                                 {"ConfigTimeFrequency", 24.0},
                                 {"CommonSSo", 1},
                                 {"CommonSSoPlazaVersion", "3.5.0"},
                                 {"CommonSSOPlazaSchema", "mkoko"},
                                 {"SDKWebViewKokoShare", 0}});
}

double ConfigManager::now() const {
  auto since = clock_->now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

void ConfigManager::loadLocalConfig() {
  // Only this object writes the file, and it has written nothing yet: what writes cut short by a
  // crash left beside it is garbage, and in Documents the page would list it.
  (void)platform::removeInterruptedWrites(path_);
  // A damaged file is set aside and an unreadable one logged by the store reader; in both cases,
  // and when there is no file yet, the settings in memory stand.
  auto stored = platform::readDictionaryStore(path_);
  fileUnreadable_ = !stored.ok();
  if (stored.ok() && *stored) config_ = (*stored)->copy(base::Mutability::Mutable);
}

void ConfigManager::saveLocalConfig() {
  const double stamp = now();
  config_->set("ConfigTimeStamp", stamp);
  savedStamp_ = SavedStamp{stamp, clock_->bootNow()};
  // The file may hold good settings that could not be read just now: never write over it. The
  // settings in memory hold for this run.
  if (fileUnreadable_) return;
  // A folder made here is on disk before the file in it; a failure fails the write below.
  (void)platform::makeFoldersDurably(path_.parent_path(), 0777);
  auto written = platform::PropertyList::writeFile(path_, base::Value(config_),
                                                   platform::PropertyListFormat::XML);
  // A failed write is not fatal: the settings in memory still hold.
  if (!written.ok()) base::log("ConfigManager: ZZSdkConfig.plist could not be written");
}

void ConfigManager::updateConfig() {
  const double stamp = config_->get("ConfigTimeStamp").doubleValue();
  const double hours = config_->get("ConfigTimeFrequency").doubleValue();
  // The time since the stamp: measured on the boot clock when this run wrote it, so that setting
  // the wall clock neither holds nor hurries the refresh and a night asleep counts; for a stamp an
  // earlier run left, the difference of the dates, where a stamp after now (the clock was set back
  // since) is due.
  double since = now() - stamp;
  if (savedStamp_ && savedStamp_->date == stamp) {
    since = std::chrono::duration<double>(clock_->elapsedSince(savedStamp_->time)).count();
  } else if (since < 0) {
    since = std::numeric_limits<double>::infinity();
  }
  if (since > hours * 3600) {
    (void)requestConfig();  // always true
    (void)requestSDKWebViewConfig();
  }
}

bool ConfigManager::requestConfig() {
  const std::string& base = settings_.connectURL;
  if (notConfigured(base)) {
    unconfigured_.skip("KokoConnectURL");
    return true;
  }
  RequestParams params;
  params.set("client_id", appid_.value_or(""));
  params.set("sdkv", std::string("1.3"));
  params.set("sdkp", std::string("i"));
  params.set("status_os", iosver_);
  params.set("status_version", std::string("6.0"));
  auto call = APIBase::create(
      calls_, [this](const std::shared_ptr<APIResponse>& r) { requestConfigResponse(r); }, "GET");
  apiRequests_[std::to_string(call->seq())] = call;
  call->openUrl(base + "/kokoconnectopen/openapi/policy_conf", std::nullopt, std::nullopt, appid_,
                std::move(params));
  return true;
}

bool ConfigManager::requestSDKWebViewConfig() {
  const std::string& base = settings_.shareURL;
  if (notConfigured(base)) {
    unconfigured_.skip("KokoShareURL");
    return true;
  }
  RequestParams params;
  params.set("appid", appid_.value_or(""));
  auto call = APIBase::create(
      calls_, [this](const std::shared_ptr<APIResponse>& r) { requestSDKWebViewConfigResponse(r); },
      "GET");
  call->setNeedTriedCounts(3);
  apiRequests_[std::to_string(call->seq())] = call;
  call->openUrl(base + "/cgi-bin/kconn_share/check_app_limit.cgi", std::nullopt, std::nullopt,
                appid_, std::move(params));
  return true;
}

void ConfigManager::deleteAPIRequestBySeq(const std::string& key) {
  auto it = apiRequests_.find(key);
  if (it == apiRequests_.end()) return;
  // The answer is delivered from inside the call; it goes once that returns.
  std::shared_ptr<APIBase> call = std::move(it->second);
  apiRequests_.erase(it);
  if (call->cgiRequest()) {
    call->cgiRequest()->setRequestKey(std::nullopt);
    call->cgiRequest()->setZuzurivOAuth({});
  }
}

base::DictionaryRef ConfigManager::acceptedAnswer(const std::shared_ptr<APIResponse>& response) {
  if (!response) return nullptr;
  deleteAPIRequestBySeq(std::to_string(response->seq));
  if (response->retCode != 0) return nullptr;
  base::DictionaryRef json = response->jsonResponse;
  if (!json) return nullptr;
  const base::Value* ret = json->find("ret");
  if (ret && ret->isNumber() && ret->intValue() != 0) return nullptr;
  return json;
}

void ConfigManager::requestConfigResponse(const std::shared_ptr<APIResponse>& response) {
  base::DictionaryRef json = acceptedAnswer(response);
  if (!json) return;
  struct Mapping {
    const char* server;
    const char* setting;
    bool text;
  };
  static constexpr Mapping kMappings[] = {
      {"Common_ta_enable", "DataReportEnable", false},
      {"Common_frequency", "ConfigTimeFrequency", false},
      {"Common_SSO", "CommonSSo", false},
      {"Common_SSO_PlazaVersion", "CommonSSoPlazaVersion", true},
      {"Common_SSO_PlazaSchema", "CommonSSOPlazaSchema", true},
  };
  bool changed = false;
  for (const Mapping& m : kMappings) {
    const base::Value* v = json->find(m.server);
    if (!v || (m.text ? !v->isString() : !v->isNumber())) continue;
    config_->set(m.setting, *v);
    changed = true;
  }
  if (changed) saveLocalConfig();
  tally_.tallySetEnable(isDataReportEnable());
}

void ConfigManager::requestSDKWebViewConfigResponse(const std::shared_ptr<APIResponse>& response) {
  base::DictionaryRef json = acceptedAnswer(response);
  if (!json) return;
  const base::Value* subcode = json->find("subcode");
  if (subcode && subcode->isNumber()) {
    config_->set("SDKWebViewKokoShare", subcode->intValue() == 0 ? 1 : 2);
    saveLocalConfig();
  }
  tally_.tallySetEnable(isDataReportEnable());
}

bool ConfigManager::isDataReportEnable() const {
  const base::Value* v = config_->find("DataReportEnable");
  return v && v->boolValue();
}

int32_t ConfigManager::getServerSDKWebKokoShare() const {
  const base::Value* v = config_->find("SDKWebViewKokoShare");
  return v ? static_cast<int32_t>(v->intValue()) : 0;
}

void ConfigManager::updateServerSDKWebKokoShare(int32_t value) {
  if (value == getServerSDKWebKokoShare()) return;
  config_->set("SDKWebViewKokoShare", value);
  saveLocalConfig();
}

}  // namespace portico::sdk::koko_openapi
