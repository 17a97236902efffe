#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/koko_openapi/api/KokoOpenApiKit.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

namespace portico::sdk::koko_openapi {

class ConfigManager;
class ZZDataReport;
class ZZOSDKInternetStatus;

// What the Open API SDK offers the Koko message SDK: each operation hands over to the part that
// owns it (the configuration, the reporter, the shared network status, the tools), web windows
// are the SDK's web view kits on `webViewKit`, requests its ZuzurivRequests. One per SDK context;
// the parts outlive it. Main thread only.
class KokoOpenApiKitProvider : public KokoOpenApiKit {
 public:
  KokoOpenApiKitProvider(KokoClassRegistry& classes, ConfigManager& config, ZZDataReport& report,
                         ZZOSDKInternetStatus& internet, ZZWebViewKitEnvironment webViewKit)
      : classes_(classes),
        config_(config),
        report_(report),
        internet_(internet),
        webViewKit_(std::move(webViewKit)) {}
  KokoOpenApiKitProvider(const KokoOpenApiKitProvider&) = delete;
  KokoOpenApiKitProvider& operator=(const KokoOpenApiKitProvider&) = delete;

  KokoClassRegistry& classes() override { return classes_; }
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
  KokoClassRegistry& classes_;
  ConfigManager& config_;
  ZZDataReport& report_;
  ZZOSDKInternetStatus& internet_;
  const ZZWebViewKitEnvironment webViewKit_;
};

}  // namespace portico::sdk::koko_openapi
