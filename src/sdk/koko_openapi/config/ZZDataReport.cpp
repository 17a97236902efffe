/*
 * Builds report URLs and sends them without waiting for an answer, and drives an optional
 * statistics library found through the class registry. Tag, statistics and check reports each take
 * their server from the settings; an empty server address is noted with unconfigured_ and nothing
 * is sent. Configured reports pass through send(), which hands the request to detached_ before
 * connecting. Calls for the library go through ZZTallyLink, which looks up its classes and tests
 * each function before calling it. Some of the forwarding methods first consult the data-report
 * switch in config_.
 */
#include "sdk/koko_openapi/config/ZZDataReport.h"

#include <cmath>

#include "platform/device/DeviceProfile.h"
#include "platform/storage/Bundle.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/net/KokoOpenApiParts.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

namespace portico::sdk::koko_openapi {

namespace {
constexpr const char* kDefaultTagVersion = "ios.SDK.1.8";
}

ZZDataReport::ZZDataReport(const KokoOpenApiSettings& settings,
                           std::shared_ptr<platform::net::URLLoader> urlLoader,
                           std::shared_ptr<platform::Bundle> bundle,
                           std::shared_ptr<platform::DeviceProfile> deviceProfile,
                           KokoClassRegistry& classes, ZZTallyLink& tally, ConfigManager& config,
                           UnconfiguredServers& unconfigured, DetachedRequests& detached)
    : settings_(settings),
      urlLoader_(std::move(urlLoader)),
      bundle_(std::move(bundle)),
      deviceProfile_(std::move(deviceProfile)),
      classes_(classes),
      tally_(tally),
      config_(config),
      unconfigured_(unconfigured),
      detached_(detached) {}

void ZZDataReport::send(const std::shared_ptr<ZuzurivRequest>& request) {
  // Nobody reads a report's answer; the request runs on its own until it ends.
  detached_.track(request);
  request->connect();
}

// True does not prove that a report went out: a skipped report and one without a configured server
// also return true.
bool ZZDataReport::reportData(int32_t skip, const std::optional<std::string>& action,
                              const std::optional<std::string>& appid,
                              const std::optional<std::string>& ver) {
  if (skip != 0) return true;
  return reportBonuliData(action, appid, ver);
}

bool ZZDataReport::reportDataWithTime(int32_t skip, const std::optional<std::string>& action,
                                      const std::optional<std::string>& appid, double timeInterval,
                                      const std::optional<std::string>& ver) {
  if (skip != 0) return true;
  return reportBonuliDataWithTime(action, appid, timeInterval, ver);
}

bool ZZDataReport::reportBonuliData(const std::optional<std::string>& action,
                                    const std::optional<std::string>& appid,
                                    const std::optional<std::string>& ver) {
  return sendTagReport(action, appid, std::nullopt, ver);
}

bool ZZDataReport::reportBonuliDataWithTime(const std::optional<std::string>& action,
                                            const std::optional<std::string>& appid,
                                            double timeInterval,
                                            const std::optional<std::string>& ver) {
  return sendTagReport(action, appid, timeInterval, ver);
}

// Shared end of the four tag-report methods. Only a missing action gives false. The parameters are
// filled in only when there is an appid, and "elt" only when a time was passed as well.
bool ZZDataReport::sendTagReport(const std::optional<std::string>& action,
                                 const std::optional<std::string>& appid,
                                 const std::optional<double>& timeInterval,
                                 const std::optional<std::string>& ver) {
  if (!action) return false;
  RequestParams params;
  if (appid) {
    params.set("strValue", *appid);
    params.set("nValue", *action);
    params.set("qver", ver.value_or(kDefaultTagVersion));
    params.set("tag", std::string("0"));
    if (timeInterval) {
      // Whole seconds, truncated toward zero into 32 bits.
      double t = std::trunc(*timeInterval);
      // The limits are tested before the cast because converting a double outside the int32_t
      // range is undefined. 2.9 gives "2", -2.9 gives "-2" and 1e12 gives "2147483647".
      int32_t seconds = t >= 2147483647.0    ? INT32_MAX
                        : t <= -2147483648.0 ? INT32_MIN
                                             : static_cast<int32_t>(t);
      params.set("elt", std::to_string(seconds));
    }
  }
  const std::string& base = settings_.tagReportURL;
  if (base.empty()) {
    unconfigured_.skip("KokoTagReportURL");
    return true;
  }
  send(
      ZuzurivRequest::getRequestWithParams(urlLoader_, params, "GET", {}, base + "/report/report"));
  return true;
}

// Asks the registry on every call instead of keeping a copy, so a report carries the open id
// current when it is built. None when the class is not registered or has no openId function.
std::optional<std::string> ZZDataReport::storeOpenId() const {
  auto kokoApi = classes_.find<KokoApiRegistration>(kKokoApiClassName);
  return kokoApi && kokoApi->openId ? kokoApi->openId() : std::nullopt;
}

std::optional<std::string> ZZDataReport::storeAppId() const {
  auto kokoApi = classes_.find<KokoApiRegistration>(kKokoApiClassName);
  return kokoApi && kokoApi->appId ? kokoApi->appId() : std::nullopt;
}

// Common tail that sendStatistics puts behind each query. A bundle key that is absent or not a
// string is written as "(null)", so every field stays present.
std::string ZZDataReport::commParamValue() const {
  const platform::Bundle& bundle = *bundle_;
  auto info = [&](const char* key) {
    base::Value v = bundle.objectForInfoDictionaryKey(key);
    return v.asString() ? std::string(*v.asString()) : std::string("(null)");
  };
  return "os_ver=" + ZzApiTool::systemVersionString(*deviceProfile_) +
         "&sdk_ver=" + kKokoSdkVersion + "&boundid=" + info("CFBundleIdentifier") +
         "&app_ver=" + info("CFBundleVersion") + "&packagename=" + info("CFBundleName");
}

// The query is placed between "?" and "&", so callers pass it without a leading or trailing
// separator.
void ZZDataReport::sendStatistics(const std::string& query) {
  const std::string& base = settings_.statsURL;
  if (base.empty()) {
    unconfigured_.skip("KokoStatsURL");
    return;
  }
  send(ZuzurivRequest::getRequestWithParams(
      urlLoader_, {}, "POST", {},
      base + "/cgi-bin/appstage/mstats_report?" + query + "&" + commParamValue()));
}

void ZZDataReport::cgiLoginReport(int32_t result, int32_t reporttype) {
  // Without a stored login the literal words "openid" and "appId" are sent, so the fields are not
  // empty. With result 0 and reporttype 1 the query then ends in
  // "app_id=appId&result=0&openid=openid&report_type=1".
  const std::string openid = storeOpenId().value_or("openid");
  const std::string appId = storeAppId().value_or("appId");
  sendStatistics("platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=" +
                 appId + "&result=" + std::to_string(result) + "&openid=" + openid +
                 "&report_type=" + std::to_string(reporttype));
}

// Unlike the login and statistic reports, which fix act_type at 5 and 18, this one takes act_type
// from the caller, along with type, totype and call_source.
void ZZDataReport::cgiShareReport(int32_t result, int32_t type, int32_t totype, int32_t acttype,
                                  int32_t, int32_t reporttype, int32_t callsource) {
  const std::string openid = storeOpenId().value_or("openid");
  const std::string appId = storeAppId().value_or("appId");
  sendStatistics("platform=2&type=" + std::to_string(type) + "&totype=" + std::to_string(totype) +
                 "&act_type=" + std::to_string(acttype) +
                 "&via=2&uin=1000&to_uin=0&call_source=" + std::to_string(callsource) +
                 "&app_id=" + appId + "&result=" + std::to_string(result) + "&openid=" + openid +
                 "&report_type=" + std::to_string(reporttype));
}

void ZZDataReport::cgiStatisticReport(int32_t result, int32_t reporttype) {
  const std::string openid = storeOpenId().value_or("openid");
  const std::string appId = storeAppId().value_or("appId");
  sendStatistics("platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=" + appId +
                 "&result=" + std::to_string(result) + "&openid=" + openid +
                 "&report_type=" + std::to_string(reporttype));
}

// Collects the fields as one inner query text, which then travels as the single "data" parameter
// of the outer URL. Missing ids become empty values here, not the placeholder words of the
// statistics reports.
void ZZDataReport::reportCheck(const std::string& cmd, int32_t ret, int32_t code,
                               const std::optional<std::string>& detail) {
  std::string data = "result=" + std::to_string(ret) + "&code=" + std::to_string(code) +
                     "&openid=" + storeOpenId().value_or("") +
                     "&appid=" + storeAppId().value_or("");
  // Joined with "&" as it stands, so detail has to be "key=value" text itself.
  if (detail && !detail->empty()) data += "&" + *detail;
  data += "&platform=2&sdk_ver=" + std::string(kKokoSdkVersion) + "&cmd=" + cmd +
          "&os_ver=" + ZzApiTool::systemVersionString(*deviceProfile_) +
          "&model_Name=" + deviceProfile_->model();
  const std::string& base = settings_.speedReportURL;
  if (base.empty()) {
    unconfigured_.skip("KokoSpeedReportURL");
    return;
  }
  // The inner text is escaped as a whole; otherwise its "&" and "=" would be read as parameters of
  // the outer query.
  const std::string url = base + "/code.cgi?domain=" + settings_.reportDomain +
                          "&cgi=opensdk&type=0&code=0&time=100&data=" + URLEncodedString(data);
  send(ZuzurivRequest::getRequestWithParams(urlLoader_, {}, "GET", {}, url));
}

bool ZZTallyLink::checkHasTallyLib() {
  if (!checked_) {
    // Either outcome is kept, so a library registered after the first call stays unnoticed by this
    // object.
    checked_ = true;
    auto config = classes_.find<TallyLibConfigClass>(kTallyLibConfigClassName);
    present_ = config && config->getInstance;
  }
  return present_;
}

// Looks in the registry each time and ignores the remembered answer of checkHasTallyLib. The
// result can be null, so callers test it.
std::shared_ptr<TallyLibConfigObject> ZZTallyLink::getTallyLibConfigInstance() {
  auto config = classes_.find<TallyLibConfigClass>(kTallyLibConfigClassName);
  return config && config->getInstance ? config->getInstance() : nullptr;
}

// Settings are applied before the library is started. Each function is tested on its own, so a
// library lacking one setter still gets the others and the start. The period of 1440 minutes is 24
// hours, and app id "100" starts the library with "Iqc100".
void ZZTallyLink::start4KokoConnect(const std::string& appId) {
  if (!checkHasTallyLib()) return;
  std::shared_ptr<TallyLibConfigObject> settings = getTallyLibConfigInstance();
  if (!settings) return;
  if (settings->setSendPeriodMinutes) settings->setSendPeriodMinutes(1440);
  if (settings->setReportStrategy) settings->setReportStrategy(5);
  if (settings->setChannel) settings->setChannel("KokoConnect");
  auto lib = classes_.find<TallyLibClass>(kTallyLibClassName);
  if (lib && lib->startWithAppkey) lib->startWithAppkey("Iqc" + appId);
}

void ZZTallyLink::tallySetEnable(bool enable) {
  if (!checkHasTallyLib()) return;
  std::shared_ptr<TallyLibConfigObject> settings = getTallyLibConfigInstance();
  if (settings && settings->setStatEnable) settings->setStatEnable(enable);
}

// The API name is the only argument of the event; the event name is the same for every API.
void ZZTallyLink::trackApi(const std::string& apiName) {
  if (!checkHasTallyLib()) return;
  auto lib = classes_.find<TallyLibClass>(kTallyLibClassName);
  if (lib && lib->trackCustomEvent) lib->trackCustomEvent("requireApi", {apiName});
}

void ZZTallyLink::reportAccount(const std::string& account) {
  if (!checkHasTallyLib()) return;
  auto lib = classes_.find<TallyLibClass>(kTallyLibClassName);
  if (lib && lib->reportKoko) lib->reportKoko(account);
}

bool ZZDataReport::checkHasTallyLib() { return tally_.checkHasTallyLib(); }

std::shared_ptr<TallyLibConfigObject> ZZDataReport::getTallyLibConfigInstance() {
  return tally_.getTallyLibConfigInstance();
}

// Starts the library only when the data-report switch is on. start4KokoConnect below goes straight
// to the library without asking the switch.
void ZZDataReport::tallyStart(const std::string& appId) {
  if (config_.isDataReportEnable()) start4KokoConnect(appId);
}

void ZZDataReport::start4KokoConnect(const std::string& appId) { tally_.start4KokoConnect(appId); }

// Not subject to the configuration's switch: the value is passed on even while data reports are
// disabled.
void ZZDataReport::tallySetEnable(bool enable) { tally_.tallySetEnable(enable); }

void ZZDataReport::tallyReportApi(const std::string& apiName) {
  // Calls for a configuration update before reading the switch; tallyStart and tallySetAccount
  // read the switch as it stands.
  config_.updateConfig();
  if (!config_.isDataReportEnable()) return;
  tally_.trackApi(apiName);
}

void ZZDataReport::tallySetAccount(const std::string& account) {
  if (!config_.isDataReportEnable()) return;
  tally_.reportAccount(account);
}

}  // namespace portico::sdk::koko_openapi
