#include "sdk/koko_openapi/ui/ZZWebViewLoadJs.h"

#include "base/Log.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"
#include "sdk/koko_openapi/net/KokoOpenApiParts.h"

namespace portico::sdk::koko_openapi {

namespace {

// `text` as a JavaScript string literal: JSON's, with the two line separators JSON leaves as
// they are escaped as well.
std::string literal(const std::string& text) {
  auto json = platform::JSONSerialization::stringWithJSONObject(
      base::Value(text), platform::JSONWritingOptions{.fragmentsAllowed = true});
  std::string out = json.ok() ? std::move(json).value() : std::string("\"\"");
  for (const auto& [raw, escaped] :
       {std::pair<std::string_view, std::string_view>{"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x80\xA9", "\\u2029"}}) {
    for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at)) {
      out.replace(at, raw.size(), escaped);
    }
  }
  return out;
}

}  // namespace

ZZWebViewLoadJs::ZZWebViewLoadJs(std::string webDomain,
                                 std::function<std::shared_ptr<platform::WebView>()> webViewFactory,
                                 std::shared_ptr<platform::Application> application,
                                 UnconfiguredServers& unconfigured)
    : webDomain_(std::move(webDomain)),
      webViewFactory_(std::move(webViewFactory)),
      application_(std::move(application)),
      unconfigured_(unconfigured) {}

ZZWebViewLoadJs::~ZZWebViewLoadJs() { finish(); }

std::string ZZWebViewLoadJs::storeScript(const std::string& domain, const std::string& key,
                                         const std::string& token) {
  return "if(!!window.localStorage){try{document.domain = " + literal(domain) + ";localStorage[" +
         literal(key) + "] = encodeURIComponent(" + literal(token) + ");}catch(e){}}";
}

void ZZWebViewLoadJs::loadJS(const std::optional<std::string>& appId,
                             const std::optional<std::string>& openId,
                             const std::optional<std::string>& token) {
  if (!appId || !openId || !token) return;
  key_ = *token;
  openId_ = *openId;
  appId_ = *appId;
  finish();
  const std::string& domain = webDomain_;
  const auto& factory = webViewFactory_;
  if (domain.empty()) {
    unconfigured_.skip("KokoWebDomain");
    return;
  }
  auto url = platform::net::URL::parse("http://" + domain + "/");
  if (!factory || !url) return;
  // The setting may name a port after the host; the page's domain is the host alone.
  host_ = url->host();
  webView_ = factory();
  if (!webView_) return;
  platform::WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [this](const platform::net::URLRequest& request,
                                               platform::NavigationType) {
    if (request.url().host() == host_ && webView_) {
      webView_->evaluateJavaScript(storeScript(host_, openId_ + "_" + appId_, key_));
    }
    return true;
  };
  // The web view is released from its own callback: keep it until the callback returns.
  delegate.webViewDidFinishLoad = [this] {
    auto keep = webView_;
    // The script handed over as the load starts runs in the page being left, where the domain's
    // storage is out of reach on this engine; the domain's own page, now loaded, stores it.
    auto request = webView_ ? webView_->request() : std::nullopt;
    if (request && request->url().host() == host_) {
      (void)webView_->stringByEvaluatingJavaScriptFromString(
          storeScript(host_, openId_ + "_" + appId_, key_));
    }
    finish();
  };
  delegate.didFailLoadWithError = [this](const base::Error&) {
    auto keep = webView_;
    finish();
  };
  webView_->setDelegate(std::move(delegate));
  webView_->setFrame({});
  holder_ = std::make_shared<platform::View>();
  holder_->addWebView(webView_);
  if (const auto& application = application_) {
    auto window = application->keyWindow();
    if (window && window->rootViewController()) {
      window->rootViewController()->view()->addSubview(holder_);
    }
  }
  webView_->loadRequest(platform::net::URLRequest(*url));
}

void ZZWebViewLoadJs::finish() {
  if (webView_) {
    webView_->setDelegate({});
    webView_->stopLoading();
  }
  if (holder_) holder_->removeFromSuperview();
  holder_.reset();
  webView_.reset();
}

}  // namespace portico::sdk::koko_openapi
