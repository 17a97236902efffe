/*
 * Adapts the Open API SDK to the interface that the Koko message SDK calls. Configuration,
 * reporting and tool calls are forwarded with their arguments unchanged, while the network status
 * is reduced to a yes or no for Wi-Fi. makeRequest does more: it packs the files into request
 * parameters, wraps the caller's callbacks and returns a handle around the SDK's own request. The
 * caller starts that request with connect and gives it up with detach.
 */
#include "sdk/koko_openapi/KokoOpenApiKitProvider.h"

#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/net/RequestParams.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

namespace portico::sdk::koko_openapi {

namespace {

// Keeps ZuzurivRequest out of the caller's sight. The handle shares ownership of the request and
// has no destructor of its own, so dropping it releases that share without calling cancel;
// stopping the request takes a detach.
class KokoRequestHandle : public KokoRequest {
 public:
  explicit KokoRequestHandle(std::shared_ptr<ZuzurivRequest> request)
      : request_(std::move(request)) {}
  void connect() override { request_->connect(); }
  void detach() override {
    // The empty delegate goes in before the cancel, so that a callback raised by cancelling does
    // not reach a caller who has already let go.
    request_->setDelegate({});
    request_->cancel();
  }

 private:
  std::shared_ptr<ZuzurivRequest> request_;
};

}  // namespace

int32_t KokoOpenApiKitProvider::serverSDKWebKokoShare() {
  return config_.getServerSDKWebKokoShare();
}

int32_t KokoOpenApiKitProvider::thirdAppSDKWebKokoShare() {
  return config_.getThirdAppSDKWebKokoShare();
}

void KokoOpenApiKitProvider::updateServerSDKWebKokoShare(int32_t value) {
  config_.updateServerSDKWebKokoShare(value);
}

void KokoOpenApiKitProvider::cgiStatisticReport(int32_t result, int32_t reporttype) {
  report_.cgiStatisticReport(result, reporttype);
}

void KokoOpenApiKitProvider::cgiShareReport(int32_t result, int32_t type, int32_t totype,
                                            int32_t acttype, int32_t touin, int32_t reporttype,
                                            int32_t callsource) {
  report_.cgiShareReport(result, type, totype, acttype, touin, reporttype, callsource);
}

void KokoOpenApiKitProvider::reportCheck(const std::string& cmd, int32_t ret, int32_t code,
                                         const std::optional<std::string>& detail) {
  report_.reportCheck(cmd, ret, code, detail);
}

bool KokoOpenApiKitProvider::reachableViaWiFi() {
  // A WWAN link gives false here, just as no network does.
  return internet_.status() == kZZOSDKReachableViaWiFi;
}

base::DictionaryRef KokoOpenApiKitProvider::sdkInfo(const platform::DeviceProfile& device) {
  return ZzApiTool::SDKInfo(device);
}

std::optional<std::string> KokoOpenApiKitProvider::urlWithParams(
    const std::optional<std::string>& base, const QueryPairs& params) {
  return ZzApiTool::GetURLWithParam(base, params);
}

bool KokoOpenApiKitProvider::isSchemeRegistered(const platform::Bundle& bundle,
                                                const std::optional<std::string>& scheme) {
  return ZzApiTool::isRegistSchemeInfoPlistFile(bundle, scheme);
}

std::optional<std::string> KokoOpenApiKitProvider::appDisplayName(const platform::Bundle& bundle) {
  return ZzApiTool::getAppDisplayName(bundle);
}

double KokoOpenApiKitProvider::systemVersion(const platform::DeviceProfile& device) {
  return ZzApiTool::systemVersion(device);
}

std::shared_ptr<KokoWebWindow> KokoOpenApiKitProvider::makeWebWindow() {
  return ZZWebViewKit::make(webViewKit_);
}

std::shared_ptr<KokoRequest> KokoOpenApiKitProvider::makeRequest(
    std::shared_ptr<platform::net::URLLoader> loader,
    std::vector<std::pair<std::string, base::Bytes>> files, std::string method,
    KokoRequestDelegate delegate, std::string url) {
  RequestParams params;
  // The list was taken by value, so its bytes can be moved out without touching the caller's own
  // copy.
  for (auto& [key, data] : files) params.set(key, std::move(data));
  ZuzurivRequestDelegate own;
  // A wrapper is installed only for a callback the caller supplied, because calling an empty
  // std::function throws; the other slots stay empty. Each wrapper owns the moved callback and
  // drops the ZuzurivRequest argument, which the Koko callbacks do not take.
  if (delegate.didLoad) {
    own.didLoad = [f = std::move(delegate.didLoad)](ZuzurivRequest&, const base::Value& result,
                                                    const base::Bytes& body) { f(result, body); };
  }
  if (delegate.didLoadRawResponse) {
    own.didLoadRawResponse = [f = std::move(delegate.didLoadRawResponse)](
                                 ZuzurivRequest&, const base::Bytes& body) { f(body); };
  }
  if (delegate.didFailWithError) {
    own.didFailWithError = [f = std::move(delegate.didFailWithError)](
                               ZuzurivRequest&, const base::Error& error) { f(error); };
  }
  return std::make_shared<KokoRequestHandle>(ZuzurivRequest::getRequestWithParams(
      std::move(loader), params, std::move(method), std::move(own), std::move(url)));
}

}  // namespace portico::sdk::koko_openapi
