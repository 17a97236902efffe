#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace portico::platform {
class Application;
class View;
class WebView;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class UnconfiguredServers;

// Puts the logged-in user's encrypted token into the local storage of the SDK's web domain
// ("KokoWebDomain", a host with an optional ":port"), so that the SDK's pages served from there
// find it: a hidden, zero-size web view under the key window's root view loads "http://<domain>/"
// and, when that page starts loading on the domain's host, runs a script that stores
// encodeURIComponent(token) under
// "<openId>_<appId>". Key, token and domain enter the script as JavaScript string literals, so no
// text of theirs can run as script. Web views come from `webViewFactory`; an empty domain is
// reported to `unconfigured` (which outlives this). One per SDK context; main thread only.
class ZZWebViewLoadJs {
 public:
  ZZWebViewLoadJs(std::string webDomain,
                  std::function<std::shared_ptr<platform::WebView>()> webViewFactory,
                  std::shared_ptr<platform::Application> application,
                  UnconfiguredServers& unconfigured);
  ~ZZWebViewLoadJs();
  ZZWebViewLoadJs(const ZZWebViewLoadJs&) = delete;
  ZZWebViewLoadJs& operator=(const ZZWebViewLoadJs&) = delete;

  // Starts a store; nothing when an argument is missing. A store still loading is dropped first.
  void loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
              const std::optional<std::string>& token);
  // The script that stores `token` under `key` in the page of `domain`.
  static std::string storeScript(const std::string& domain, const std::string& key,
                                 const std::string& token);
  // Drops a store in progress with its web view.
  void cancel() { finish(); }
  // The hidden web view of a store in progress, or null.
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }

 private:
  void finish();

  std::string webDomain_;
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory_;
  std::shared_ptr<platform::Application> application_;
  UnconfiguredServers& unconfigured_;
  std::string key_, openId_, appId_;
  std::string host_;  // the web domain's host
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::View> holder_;  // the zero-size view that carries the web view
};

}  // namespace portico::sdk::koko_openapi
