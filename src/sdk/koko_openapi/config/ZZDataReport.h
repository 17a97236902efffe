#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace portico::platform {
class Bundle;
class DeviceProfile;
namespace net {
class URLLoader;
}
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class ConfigManager;
class DetachedRequests;
class KokoClassRegistry;
struct KokoOpenApiSettings;
struct TallyLibConfigObject;
class UnconfiguredServers;
class ZuzurivRequest;

// The optional statistics library, found by name in the class registry ("TallyLib",
// "TallyLibConfig"). Whether it is installed is asked once, at the first checkHasTallyLib. Main
// thread only.
class ZZTallyLink {
 public:
  explicit ZZTallyLink(KokoClassRegistry& classes) : classes_(classes) {}
  ZZTallyLink(const ZZTallyLink&) = delete;
  ZZTallyLink& operator=(const ZZTallyLink&) = delete;

  bool checkHasTallyLib();
  std::shared_ptr<TallyLibConfigObject> getTallyLibConfigInstance();
  // Starts the library for Koko Connect ("Iqc" + app id; daily sending, strategy 5).
  void start4KokoConnect(const std::string& appId);
  void tallySetEnable(bool enable);
  // The library's "requireApi" event / account report, when it is installed.
  void trackApi(const std::string& apiName);
  void reportAccount(const std::string& account);

 private:
  KokoClassRegistry& classes_;
  bool checked_ = false;
  bool present_ = false;
};

// The SDK's reporter: fire-and-forget tag, statistics-CGI and check reports over ZuzurivRequest
// (nobody reads their answers; the detached requests are cancelled when the SDK goes), and the
// statistics library under the configuration's switch. The registry gives the Koko message SDK's
// login (open id, app id). Every reference outlives the reporter. Main thread only.
class ZZDataReport {
 public:
  ZZDataReport(const KokoOpenApiSettings& settings,
               std::shared_ptr<platform::net::URLLoader> urlLoader,
               std::shared_ptr<platform::Bundle> bundle,
               std::shared_ptr<platform::DeviceProfile> deviceProfile, KokoClassRegistry& classes,
               ZZTallyLink& tally, ConfigManager& config, UnconfiguredServers& unconfigured,
               DetachedRequests& detached);
  ZZDataReport(const ZZDataReport&) = delete;
  ZZDataReport& operator=(const ZZDataReport&) = delete;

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

  const KokoOpenApiSettings& settings_;
  std::shared_ptr<platform::net::URLLoader> urlLoader_;
  std::shared_ptr<platform::Bundle> bundle_;
  std::shared_ptr<platform::DeviceProfile> deviceProfile_;
  KokoClassRegistry& classes_;
  ZZTallyLink& tally_;
  ConfigManager& config_;
  UnconfiguredServers& unconfigured_;
  DetachedRequests& detached_;
};

}  // namespace portico::sdk::koko_openapi
