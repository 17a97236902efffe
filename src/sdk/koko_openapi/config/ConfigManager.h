#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "platform/runloop/Clock.h"
#include "sdk/koko_openapi/net/APIBase.h"

namespace portico::platform {
class Clock;
class Sandbox;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class APIResponse;
struct KokoOpenApiSettings;
class UnconfiguredServers;
class ZZTallyLink;

// The settings the Koko servers may change (statistics switch, refresh frequency, the Plaza
// single-sign-on scheme, the web-share switch), kept in one dictionary and in Documents/
// "ZZSdkConfig.plist" (XML, written atomically), refreshed with the policy request and the
// web-share limit check. Each answer hands the statistics switch to the statistics library. One per
// SDK context; every reference outlives it. Main thread only.
class ConfigManager {
 public:
  // Sets up the defaults, reads the file (Documents/"ZZSdkConfig.plist" of `sandbox`) when there
  // is one.
  ConfigManager(APICallServices calls, std::shared_ptr<platform::Clock> clock,
                const platform::Sandbox& sandbox, const KokoOpenApiSettings& settings,
                UnconfiguredServers& unconfigured, ZZTallyLink& tally);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // The defaults: "DataReportEnable", "SafariEnable", "WebViewEnable" true; "ConfigTimeStamp" 0.0;
  // "ConfigTimeFrequency" 24.0; "CommonSSo" 1; "CommonSSoPlazaVersion" "3.5.0";
  // "CommonSSOPlazaSchema" "mkoko"; "SDKWebViewKokoShare" 0.
  static base::DictionaryRef defaultConfig();

  // Replaces the settings with the file's dictionary, when the file exists. A file that is not a
  // property list, or whose top level is not a dictionary, leaves the settings as they are and is
  // set aside (logged), so the next save starts a new file. A file that cannot be read leaves
  // them too, and is left alone: no save writes over it until a load reads it.
  void loadLocalConfig();
  // Stamps the settings with now and writes the file (not while it is unreadable, see above).
  void saveLocalConfig();
  // Requests both again when more than "ConfigTimeFrequency" hours passed since the stamp.
  void updateConfig();
  // Sends the policy request / the web-share limit check (three attempts). True always; nothing
  // is sent when the server is not configured.
  bool requestConfig();
  bool requestSDKWebViewConfig();
  // The answers (success and failure alike).
  void requestConfigResponse(const std::shared_ptr<APIResponse>& response);
  void requestSDKWebViewConfigResponse(const std::shared_ptr<APIResponse>& response);
  // Forgets the request filed under `key`.
  void deleteAPIRequestBySeq(const std::string& key);

  bool isDataReportEnable() const;
  int32_t getServerSDKWebKokoShare() const;
  void updateServerSDKWebKokoShare(int32_t value);
  int32_t getThirdAppSDKWebKokoShare() const { return sdkWebViewConfigEnable_; }

  const base::DictionaryRef& config() const { return config_; }
  void setConfig(base::DictionaryRef config) { config_ = std::move(config); }
  const std::optional<std::string>& appid() const { return appid_; }
  void setAppid(std::optional<std::string> appid) { appid_ = std::move(appid); }
  int32_t sdkWebViewConfigEnable() const { return sdkWebViewConfigEnable_; }
  void setSdkWebViewConfigEnable(int32_t v) { sdkWebViewConfigEnable_ = v; }
  const std::filesystem::path& path() const { return path_; }
  // The requests in flight, by the decimal text of their seq.
  size_t requestsInFlight() const { return apiRequests_.size(); }

 private:
  // Steps shared by both answers: forget the request, check retCode and "ret"; the JSON when
  // the answer counts.
  base::DictionaryRef acceptedAnswer(const std::shared_ptr<APIResponse>& response);
  double now() const;

  APICallServices calls_;
  std::shared_ptr<platform::Clock> clock_;
  // The last stamp this run wrote: its date (as in the settings) and its boot time.
  struct SavedStamp {
    double date = 0;
    platform::BootTime time;
  };
  std::optional<SavedStamp> savedStamp_;
  const KokoOpenApiSettings& settings_;
  UnconfiguredServers& unconfigured_;
  ZZTallyLink& tally_;
  base::DictionaryRef config_;
  std::optional<std::string> appid_;
  std::string iosver_;
  std::filesystem::path path_;
  int32_t sdkWebViewConfigEnable_ = 2;
  bool fileUnreadable_ = false;  // the last load could not read the file, which may be good
  std::map<std::string, std::shared_ptr<APIBase>> apiRequests_;
};

}  // namespace portico::sdk::koko_openapi
