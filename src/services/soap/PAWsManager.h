#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/Error.h"
#include "base/Value.h"
#include "container/PTPlugin.h"
#include "services/soap/PAMethodRequestCommonData.h"

namespace portico::platform::net {
class URL;
}  // namespace portico::platform::net

namespace portico::http {
class WireHTTPContext;
class WireHTTPRequest;
struct WireHTTPRequestDelegate;
}  // namespace portico::http

namespace portico::services::soap {

// The SOAP web-service plug-in. Its one action, "call", builds the SOAP 1.1 envelope of the method
// the page names ("methodName") from the bundle's method definitions (PAWsInterface), with the
// call's options as parameter values and "nameSpace"/"proNameSpace" as the request and parameter
// namespaces, posts it to "WSUrl" on the HTTP engine's shared queue and answers the page on the
// main thread: status 1 with the raw response text for every exchange the engine completes (a SOAP
// fault with an HTTP error status included), status 9 with {"domain", "code", "description"} of
// the engine's error otherwise (also for a "WSUrl" that is missing or names no host). An address,
// or a redirect target, that the URL loader's hooks would answer in place of the network (a host
// off the whitelist) is never sent to: the call answers status 9 with code 5 and the whitelist's
// rejection text. Main thread only.
class PAWsManager : public container::PTPlugin {
 public:
  // The plug-in of `context`, whose requests run in the engine context `http`.
  PAWsManager(const container::PluginContext& context, std::shared_ptr<http::WireHTTPContext> http);
  ~PAWsManager() override;

  // The definitions read when the plug-in was made (calls read the file afresh).
  const std::map<std::string, PAMethodRequestCommonData>& methodRequesDictionary() const {
    return methodRequesDictionary_;
  }

  void call(base::Array& arguments, base::Dictionary& options);

  // The engine's answers.
  void requestFinished(http::WireHTTPRequest& request);
  void requestFailed(http::WireHTTPRequest& request);
  // Follows a redirect whose target the loader's hooks let through; ends the call otherwise.
  void requestWillRedirectToURL(http::WireHTTPRequest& request, const platform::net::URL& target);

 private:
  bool isRefused(const platform::net::URL& url) const;
  static base::Error refusalError(const platform::net::URL& url);
  static std::string callbackIdOf(const http::WireHTTPRequest& request);
  void answerError(const base::Error& error, const std::string& callbackId);

  std::map<std::string, PAMethodRequestCommonData> methodRequesDictionary_;
  std::shared_ptr<http::WireHTTPContext> http_;
  std::shared_ptr<http::WireHTTPRequestDelegate> delegate_;
};

}  // namespace portico::services::soap
