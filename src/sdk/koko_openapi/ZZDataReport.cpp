/*
 * Builds the SDK's usage reports and drives the optional statistics library. Tag, statistics and
 * check reports each become a URL or parameter set, are dropped if their base URL is not
 * configured, and otherwise leave through send. The open id and app id come from the Koko API
 * registration in the context's class registry, looked up anew for each report. Calls to the
 * statistics library go through checkHasTallyLib, whose answer is kept in the context and so is
 * shared by every reporter over that context.
 */
#include "sdk/koko_openapi/ZZDataReport.h"

#include <cmath>

#include "platform/device/DeviceProfile.h"
#include "platform/storage/Bundle.h"
#include "sdk/koko_openapi/ConfigManager.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZuzurivRequest.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"

namespace portico::sdk::koko_openapi {

namespace {
// Sent as "qver" when the caller gives no version.
constexpr const char* kDefaultTagVersion = "ios.SDK.1.8";
}

// Common last step of the tag, statistics and check reports. The request is handed to the context
// before connect, so it is already registered should it end during that call.
void ZZDataReport::send(const std::shared_ptr<ZuzurivRequest>& request) {
  // Nobody reads a report's answer; the request runs on its own until it ends.
  context_.trackDetachedRequest(request);
  request->connect();
}

bool ZZDataReport::reportData(int32_t skip, const std::optional<std::string>& action,
                              const std::optional<std::string>& appid,
                              const std::optional<std::string>& ver) {
  // The skip test comes before the action test, so a skipped report without an action still
  // returns true.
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
  // The plain double becomes a filled optional here, so a time of 0 is still reported, as "elt"
  // "0".
  return sendTagReport(action, appid, timeInterval, ver);
}

bool ZZDataReport::sendTagReport(const std::optional<std::string>& action,
                                 const std::optional<std::string>& appid,
                                 const std::optional<double>& timeInterval,
                                 const std::optional<std::string>& ver) {
  // A missing action is the one case that returns false. An empty but present action passes, and
  // true means only that the report was accepted, not that it was delivered.
  if (!action) return false;
  RequestParams params;
  // All the parameters depend on the app id: without one the GET still goes out, but carries none
  // of them.
  if (appid) {
    params.set("strValue", *appid);
    params.set("nValue", *action);
    params.set("qver", ver.value_or(kDefaultTagVersion));
    params.set("tag", std::string("0"));
    if (timeInterval) {
      // Whole seconds, truncated toward zero into 32 bits.
      double t = std::trunc(*timeInterval);
      // The limits are tested before the cast because converting a double outside the int32_t
      // range is undefined. For example 12.9 gives 12, -3.7 gives -3 and 3000000000 is held at
      // 2147483647.
      int32_t seconds = t >= 2147483647.0    ? INT32_MAX
                        : t <= -2147483648.0 ? INT32_MIN
                                             : static_cast<int32_t>(t);
      params.set("elt", std::to_string(seconds));
    }
  }
  const std::string& base = context_.settings().tagReportURL;
  // A missing base URL counts as handled: the context is told which setting is absent and the
  // caller still gets true.
  if (base.empty()) {
    context_.skipUnconfigured("KokoTagReportURL");
    return true;
  }
  send(ZuzurivRequest::getRequestWithParams(context_.services().urlLoader, params, "GET", {},
                                            base + "/report/report"));
  return true;
}

// Gives no value when the Koko API is not registered or its registration has no openId function;
// callers choose their own replacement.
std::optional<std::string> ZZDataReport::storeOpenId() const {
  auto kokoApi = context_.classes().find<KokoApiRegistration>(kKokoApiClassName);
  return kokoApi && kokoApi->openId ? kokoApi->openId() : std::nullopt;
}

std::optional<std::string> ZZDataReport::storeAppId() const {
  auto kokoApi = context_.classes().find<KokoApiRegistration>(kKokoApiClassName);
  return kokoApi && kokoApi->appId ? kokoApi->appId() : std::nullopt;
}

std::string ZZDataReport::commParamValue() const {
  const platform::Bundle& bundle = *context_.services().bundle;
  // A missing or non-text entry becomes the text "(null)", so each field keeps a value. A bundle
  // without CFBundleName ends the result with "&packagename=(null)".
  auto info = [&](const char* key) {
    base::Value v = bundle.objectForInfoDictionaryKey(key);
    return v.asString() ? std::string(*v.asString()) : std::string("(null)");
  };
  return "os_ver=" + ZzApiTool::systemVersionString(*context_.services().deviceProfile) +
         "&sdk_ver=" + kKokoSdkVersion + "&boundid=" + info("CFBundleIdentifier") +
         "&app_ver=" + info("CFBundleVersion") + "&packagename=" + info("CFBundleName");
}

// The query must have no "&" at either end, because it is placed between the "?" and the "&" that
// introduces the common parameters.
void ZZDataReport::sendStatistics(const std::string& query) {
  const std::string& base = context_.settings().statsURL;
  if (base.empty()) {
    context_.skipUnconfigured("KokoStatsURL");
    return;
  }
  send(ZuzurivRequest::getRequestWithParams(
      context_.services().urlLoader, {}, "POST", {},
      base + "/cgi-bin/appstage/mstats_report?" + query + "&" + commParamValue()));
}

void ZZDataReport::cgiLoginReport(int32_t result, int32_t reporttype) {
  // With nothing registered, the literal words "openid" and "appId" fill these fields. The share
  // and statistic reports do the same, whereas reportCheck leaves them empty.
  const std::string openid = storeOpenId().value_or("openid");
  const std::string appId = storeAppId().value_or("appId");
  sendStatistics("platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=" +
                 appId + "&result=" + std::to_string(result) + "&openid=" + openid +
                 "&report_type=" + std::to_string(reporttype));
}

// The fifth argument is unnamed because the query carries to_uin=0 whatever the caller passes.
// Here act_type comes from the caller, while the login report fixes it at 5 and cgiStatisticReport
// at 18.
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

void ZZDataReport::reportCheck(const std::string& cmd, int32_t ret, int32_t code,
                               const std::optional<std::string>& detail) {
  // This is a query of its own that later travels as one value inside the outer URL. With ret 0,
  // code 5 and nothing registered it starts "result=0&code=5&openid=&appid=".
  std::string data = "result=" + std::to_string(ret) + "&code=" + std::to_string(code) +
                     "&openid=" + storeOpenId().value_or("") +
                     "&appid=" + storeAppId().value_or("");
  // The detail must be ready-made "name=value" text without a leading "&", which is added here.
  // Skipping an empty detail avoids a doubled "&".
  if (detail && !detail->empty()) data += "&" + *detail;
  data += "&platform=2&sdk_ver=" + std::string(kKokoSdkVersion) + "&cmd=" + cmd +
          "&os_ver=" + ZzApiTool::systemVersionString(*context_.services().deviceProfile) +
          "&model_Name=" + context_.services().deviceProfile->model();
  const std::string& base = context_.settings().speedReportURL;
  if (base.empty()) {
    context_.skipUnconfigured("KokoSpeedReportURL");
    return;
  }
  // The data text is escaped as a whole so that its own "&" and "=" do not split the outer query.
  // The outer code=0 is a constant; the caller's code is the one inside data.
  const std::string url = base + "/code.cgi?domain=" + context_.settings().reportDomain +
                          "&cgi=opensdk&type=0&code=0&time=100&data=" + URLEncodedString(data);
  send(ZuzurivRequest::getRequestWithParams(context_.services().urlLoader, {}, "GET", {}, url));
}

bool ZZDataReport::checkHasTallyLib() {
  ReportState& state = context_.reportState();
  // The registry is asked once and a negative answer is kept too, so a library registered after
  // the first check is not noticed.
  if (!state.tallyChecked) {
    state.tallyChecked = true;
    auto config = context_.classes().find<TallyLibConfigClass>(kTallyLibConfigClassName);
    state.tallyPresent = config && config->getInstance;
  }
  return state.tallyPresent;
}

// Looks the class up on each call instead of relying on the stored probe, and can return null even
// after a positive check; callers must test the result.
std::shared_ptr<TallyLibConfigObject> ZZDataReport::getTallyLibConfigInstance() {
  auto config = context_.classes().find<TallyLibConfigClass>(kTallyLibConfigClassName);
  return config && config->getInstance ? config->getInstance() : nullptr;
}

void ZZDataReport::tallyStart(const std::string& appId) {
  if (context_.configManager().isDataReportEnable()) start4KokoConnect(appId);
}

// The period (1440 minutes, one day), strategy and channel are set before startWithAppkey, so that
// they are in place when the library starts. Each function is optional and skipped if absent.
void ZZDataReport::start4KokoConnect(const std::string& appId) {
  if (!checkHasTallyLib()) return;
  std::shared_ptr<TallyLibConfigObject> settings = getTallyLibConfigInstance();
  if (!settings) return;
  if (settings->setSendPeriodMinutes) settings->setSendPeriodMinutes(1440);
  if (settings->setReportStrategy) settings->setReportStrategy(5);
  if (settings->setChannel) settings->setChannel("KokoConnect");
  auto lib = context_.classes().find<TallyLibClass>(kTallyLibClassName);
  // The library's key is the app id with a fixed prefix: app id "100" gives "Iqc100".
  if (lib && lib->startWithAppkey) lib->startWithAppkey("Iqc" + appId);
}

// Does not ask isDataReportEnable, unlike the other calls that reach the library from outside, so
// the switch gets through even while reporting is disabled.
void ZZDataReport::tallySetEnable(bool enable) {
  if (!checkHasTallyLib()) return;
  std::shared_ptr<TallyLibConfigObject> settings = getTallyLibConfigInstance();
  if (settings && settings->setStatEnable) settings->setStatEnable(enable);
}

void ZZDataReport::tallyReportApi(const std::string& apiName) {
  ConfigManager& config = context_.configManager();
  // Comes before the enable test so that the test follows the update; it runs even when the event
  // is then dropped.
  config.updateConfig();
  if (!config.isDataReportEnable() || !checkHasTallyLib()) return;
  auto lib = context_.classes().find<TallyLibClass>(kTallyLibClassName);
  if (lib && lib->trackCustomEvent) lib->trackCustomEvent("requireApi", {apiName});
}

// Uses the same two conditions as tallyReportApi, but without updating the configuration first.
void ZZDataReport::tallySetAccount(const std::string& account) {
  if (!context_.configManager().isDataReportEnable() || !checkHasTallyLib()) return;
  auto lib = context_.classes().find<TallyLibClass>(kTallyLibClassName);
  if (lib && lib->reportKoko) lib->reportKoko(account);
}

}  // namespace portico::sdk::koko_openapi
