#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace portico::sdk::koko_openapi {

class KokoOpenApiContext;
struct TallyLibConfigObject;
class ZuzurivRequest;

// The probe flags of the statistics library, set by the first checkHasTallyLib.
struct ReportState {
  bool tallyChecked = false;
  bool tallyPresent = false;
};

// The SDK's reporter: fire-and-forget tag, statistics-CGI and check reports over ZuzurivRequest
// (nobody reads their answers), and the optional statistics library found by name
// ("TallyLib", "TallyLibConfig"). A light handle over the context; main thread only.
class ZZDataReport {
 public:
  explicit ZZDataReport(KokoOpenApiContext& context) : context_(context) {}

  // Tag reports: YES without sending when `skip` is not 0; otherwise reportBonuliData.
  bool reportData(int32_t skip, const std::optional<std::string>& action,
                  const std::optional<std::string>& appid, const std::optional<std::string>& ver);
  bool reportDataWithTime(int32_t skip, const std::optional<std::string>& action,
                          const std::optional<std::string>& appid, double timeInterval,
                          const std::optional<std::string>& ver);
  // GET of the tag-report CGI with "strValue" (app id), "nValue" (action), "qver" (default
  // "ios.SDK.1.8"), "tag" "0" and, with a time, "elt" (whole seconds). NO for no action.
  bool reportBonuliData(const std::optional<std::string>& action,
                        const std::optional<std::string>& appid,
                        const std::optional<std::string>& ver);
  bool reportBonuliDataWithTime(const std::optional<std::string>& action,
                                const std::optional<std::string>& appid, double timeInterval,
                                const std::optional<std::string>& ver);

  // Statistics-CGI reports (POST with an empty body; the query carries everything).
  void cgiLoginReport(int32_t result, int32_t reporttype);
  void cgiShareReport(int32_t result, int32_t type, int32_t totype, int32_t acttype, int32_t touin,
                      int32_t reporttype, int32_t callsource);
  void cgiStatisticReport(int32_t result, int32_t reporttype);
  // "os_ver=…&sdk_ver=2.8&boundid=…&app_ver=…&packagename=…".
  std::string commParamValue() const;

  // The check report: GET of the check CGI with the escaped data text.
  void reportCheck(const std::string& cmd, int32_t ret, int32_t code,
                   const std::optional<std::string>& detail);

  // The statistics library.
  bool checkHasTallyLib();
  std::shared_ptr<TallyLibConfigObject> getTallyLibConfigInstance();
  void tallyStart(const std::string& appId);
  void start4KokoConnect(const std::string& appId);
  void tallySetEnable(bool enable);
  void tallyReportApi(const std::string& apiName);
  void tallySetAccount(const std::string& account);

 private:
  bool sendTagReport(const std::optional<std::string>& action,
                     const std::optional<std::string>& appid,
                     const std::optional<double>& timeInterval,
                     const std::optional<std::string>& ver);
  void sendStatistics(const std::string& query);
  void send(const std::shared_ptr<ZuzurivRequest>& request);
  std::optional<std::string> storeOpenId() const;
  std::optional<std::string> storeAppId() const;

  KokoOpenApiContext& context_;
};

}  // namespace portico::sdk::koko_openapi
