#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/WebView.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/api/KokoURLCoding.h"

namespace portico::platform {
class Bundle;
class DeviceProfile;
namespace net {
class URLLoader;
class URLRequest;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

// What the Koko Open API SDK offers the Koko message SDK: its web window, its requests, its
// reports, its remote configuration, its reachability, its tools and its class registry. The
// Open API SDK's context implements it; the message SDK is handed it through its services.
// Header only. Main thread only (the Koko SDKs require it).

// What a web window tells its delegate. Optional members; the delegate is not owned (the window
// behaves as without one once it is gone).
struct KokoWebWindowDelegate {
  // The page was closed (once per shown page), with the last load error.
  std::function<void(const std::optional<base::Error>& lastError)> didFinishWithError;
  // A load was cancelled (URL error -999).
  std::function<void(const base::Error& error)> didLoadWithContentError;
  // Any other load failure except WebKit's frame-load interruption (102).
  std::function<void(const base::Error& error)> didLoadWithNetworkError;
  // Asked for every navigation that is not a window command; empty allows it.
  std::function<bool(const platform::net::URLRequest& request, platform::NavigationType type)>
      shouldStartLoadWithRequest;
  std::function<bool(platform::InterfaceOrientation orientation)>
      shouldAutorotateToInterfaceOrientation;
  std::function<unsigned()> supportedInterfaceOrientations;
  std::function<bool()> shouldAutorotate;
};

// The SDK's web window: one page in a window of its own over the application. Whoever opens one
// keeps it while its page is shown; a window that goes away closes at once.
class KokoWebWindow {
 public:
  virtual ~KokoWebWindow() = default;
  // Stores the URL, the title and the delegate and opens the window (an open window is closed at
  // once first).
  virtual void openPage(std::string url, std::optional<std::string> title,
                        const std::shared_ptr<KokoWebWindowDelegate>& delegate) = 0;
  // Starts the slide out; nothing without a window or while a close is under way.
  virtual void doClose() = 0;
  // The web view of the page shown, or null.
  virtual std::shared_ptr<platform::WebView> pageWebView() const = 0;
};

// What a request tells its owner. Optional members.
struct KokoRequestDelegate {
  // The parsed answer (a dictionary, an array, or null for a body that is not JSON) and the body.
  std::function<void(const base::Value& result, const base::Bytes& body)> didLoad;
  std::function<void(const base::Bytes& body)> didLoadRawResponse;
  std::function<void(const base::Error& error)> didFailWithError;
};

// A request; once connected it keeps itself alive until its load ends or it is detached.
class KokoRequest {
 public:
  virtual ~KokoRequest() = default;
  // Builds the HTTP request and starts it.
  virtual void connect() = 0;
  // Forgets the delegate and cancels the load.
  virtual void detach() = 0;
};

class KokoOpenApiKit {
 public:
  virtual ~KokoOpenApiKit() = default;

  // Optional classes installed by name (the message SDK installs its "KokoApi" registration).
  virtual KokoClassRegistry& classes() = 0;

  // The remote configuration's web-share switches: the server's (0 while it has said nothing, 1
  // on, 2 off) and the application's.
  virtual int32_t serverSDKWebKokoShare() = 0;
  virtual int32_t thirdAppSDKWebKokoShare() = 0;
  virtual void updateServerSDKWebKokoShare(int32_t value) = 0;

  // Fire-and-forget reports.
  virtual void cgiStatisticReport(int32_t result, int32_t reporttype) = 0;
  virtual void cgiShareReport(int32_t result, int32_t type, int32_t totype, int32_t acttype,
                              int32_t touin, int32_t reporttype, int32_t callsource) = 0;
  virtual void reportCheck(const std::string& cmd, int32_t ret, int32_t code,
                           const std::optional<std::string>& detail) = 0;

  // True when the internet is reached over Wi-Fi.
  virtual bool reachableViaWiFi() = 0;

  // The tools.
  // The SDK description sent with every Open API request (a new dictionary on every call).
  virtual base::DictionaryRef sdkInfo(const platform::DeviceProfile& device) = 0;
  // `base` with the pairs as its query (keys unescaped, values escaped); none without a base.
  virtual std::optional<std::string> urlWithParams(const std::optional<std::string>& base,
                                                   const QueryPairs& params) = 0;
  // True when the bundle registers `scheme` (exact, case-sensitive).
  virtual bool isSchemeRegistered(const platform::Bundle& bundle,
                                  const std::optional<std::string>& scheme) = 0;
  // The application's display name, else its name; none when neither.
  virtual std::optional<std::string> appDisplayName(const platform::Bundle& bundle) = 0;
  // The OS version as a number (7.1 for "7.1.2").
  virtual double systemVersion(const platform::DeviceProfile& device) = 0;

  // A closed web window with nothing set.
  virtual std::shared_ptr<KokoWebWindow> makeWebWindow() = 0;
  // A request of `url` over `loader` with `files` as its data parameters, not yet connected.
  virtual std::shared_ptr<KokoRequest> makeRequest(
      std::shared_ptr<platform::net::URLLoader> loader,
      std::vector<std::pair<std::string, base::Bytes>> files, std::string method,
      KokoRequestDelegate delegate, std::string url) = 0;
};

}  // namespace portico::sdk::koko_openapi
