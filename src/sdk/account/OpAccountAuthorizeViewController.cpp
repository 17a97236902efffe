#include "sdk/account/OpAccountAuthorizeViewController.h"

#include "base/Log.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/View.h"
#include "platform/webview/WebView.h"
#include "sdk/account/EncryptorXXTEA.h"
#include "sdk/account/OpAccountRequest.h"
#include "sdk/account/OpAccountUtil.h"
#include "sdk/account/api/OpAccountFacade.h"

namespace portico::sdk::account {

OpAccountAuthorizeViewController::OpAccountAuthorizeViewController(
    base::DictionaryRef authParams,
    std::function<std::shared_ptr<platform::WebView>()> webViewFactory, std::string loginPageURL,
    std::string callbackPageURL)
    : authParams_(authParams ? authParams->copy(base::Mutability::Immutable)
                             : base::Dictionary::make()),
      webViewFactory_(std::move(webViewFactory)),
      loginPageURL_(std::move(loginPageURL)),
      callbackPageURL_(std::move(callbackPageURL)) {
  setTitle(customTitle_);
}

OpAccountAuthorizeViewController::~OpAccountAuthorizeViewController() {
  if (webView_) {
    webView_->stopLoading();
    webView_->setDelegate({});
  }
}

base::DictionaryRef OpAccountAuthorizeViewController::handleRequestParams(
    const base::Dictionary& params) const {
  return OpAccountRequest::signedParams(params, appId_, appSecret_, kOpAccountWebClientType,
                                        kOpAccountWebFormat);
}

std::string OpAccountAuthorizeViewController::getParams() const {
  // The query of a URL without a path of its own: the serializer's text after its "?".
  std::string url = OpAccountRequest::serializeURL("", *handleRequestParams(*authParams_));
  return url.substr(1);
}

std::string OpAccountAuthorizeViewController::loginURL() const {
  return loginPageURL_ + "?" + getParams();
}

void OpAccountAuthorizeViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  std::weak_ptr<OpAccountAuthorizeViewController> weak =
      std::static_pointer_cast<OpAccountAuthorizeViewController>(shared_from_this());
  // The bar's buttons are drawn as text; the images and colours of the button descriptions have
  // no place in the platform's bar.
  navigationItem().leftBarButtonItem = std::make_shared<platform::BarButtonItem>(
      "返回", platform::BarButtonItemStyle::Bordered, [weak] {
        if (auto self = weak.lock()) self->onButtonBack();
      });
  navigationItem().rightBarButtonItem = std::make_shared<platform::BarButtonItem>(
      "取消", platform::BarButtonItemStyle::Bordered, [weak] {
        if (auto self = weak.lock()) self->onButtonCancel();
      });
  webView_ = webViewFactory_ ? webViewFactory_() : nullptr;
  if (!webView_) {
    base::log("OpAccountAuthorizeViewController: no web view can be made for the login page.");
    return;
  }
  const std::shared_ptr<platform::View>& own = view();
  webView_->setFrame(own->bounds());
  webView_->setScalesPageToFit(true);
  own->addWebView(webView_);
  platform::WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                               platform::NavigationType) {
    auto self = weak.lock();
    if (!self) return true;
    self->inLoadDecision_ = true;
    bool allow = self->shouldStartLoad(request.url().absoluteString());
    self->inLoadDecision_ = false;
    return allow;
  };
  delegate.webViewDidFinishLoad = [weak] {
    auto self = weak.lock();
    if (self && !self->closed_) self->didFinishLoad();
  };
  delegate.didFailLoadWithError = [weak](const base::Error& error) {
    // WebKit cancels a load that a newer navigation replaces: the login goes on, nothing failed.
    if (error.domain() == platform::net::kURLErrorDomain &&
        error.code() == platform::net::kURLErrorCancelled) {
      return;
    }
    auto self = weak.lock();
    if (self && !self->closed_ && self->delegate_.authorizeViewDidFailWithErrorInfo) {
      self->delegate_.authorizeViewDidFailWithErrorInfo(error);
    }
  };
  webView_->setDelegate(std::move(delegate));
  std::optional<platform::net::URL> url = platform::net::URL::parse(loginURL());
  if (!url) {
    base::log("OpAccountAuthorizeViewController: the login page address is not a URL.");
    return;
  }
  webView_->loadRequest(platform::net::URLRequest(
      *url, platform::net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData, 30.0));
}

void OpAccountAuthorizeViewController::didFinishLoad() {
  std::string title = webView_->stringByEvaluatingJavaScriptFromString("document.title");
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dash = title.find('-', start);
    parts.emplace_back(
        title.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() >= 2) {
    setTitle(parts[1]);
  } else {
    setTitle(title.empty() ? customTitle_ : title);
  }
}

bool OpAccountAuthorizeViewController::shouldStartLoad(const std::string& url) {
  if (closed_ || url.compare(0, callbackPageURL_.size(), callbackPageURL_) != 0) return true;
  std::string query;
  if (size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  }
  // The callback's query reads like a record: the first "=" of a piece separates key and value,
  // pieces without a value are skipped and a later key replaces an earlier one.
  base::Value parasValue = OpAccountUtil::getParamValueFromUrl(query)->get("paras");
  std::optional<std::string> paras;
  if (std::optional<std::string_view> text = parasValue.asString()) paras = std::string(*text);
  std::optional<std::string> plain =
      paras ? EncryptorXXTEA::XXTEADEncryptStr(*paras, appSecret_) : std::nullopt;
  base::DictionaryRef record = plain ? OpAccountUtil::getParamValueFromUrl(*plain) : nullptr;
  if (!record || record->empty()) {
    // A callback without a readable record is no login: it is reported as a failure.
    OpAccountAuthorizeViewDelegate delegate = delegate_;
    close();
    if (delegate.authorizeViewDidFailWithErrorInfo) {
      delegate.authorizeViewDidFailWithErrorInfo(base::Error::withDescription(
          kOpAccountErrorDomain, kOpAccountUnreadableCallbackCode,
          "The login page's callback carried no readable authorization record."));
    }
    return true;
  }
  record_ = record->copy(base::Mutability::Mutable);
  dismissViewControllerWhenSuccess();
  return true;
}

void OpAccountAuthorizeViewController::close() {
  closed_ = true;
  if (auto navigation = navigationController()) {
    navigation->dismissModalViewControllerAnimated(true);
  } else {
    dismissModalViewControllerAnimated(true);
  }
  // Once closed the screen reports nothing more (closed_ guards the web view's callbacks; the
  // delegate is cleared when the screen goes, never from inside one of its own callbacks).
  if (webView_ && !inLoadDecision_) webView_->stopLoading();
}

void OpAccountAuthorizeViewController::dismissViewControllerWhenSuccess() {
  if (closed_) return;
  OpAccountAuthorizeViewDelegate delegate = delegate_;
  base::DictionaryRef record = record_;
  close();
  if (delegate.authorizeViewDidRecieveAuthorizationInfor) {
    delegate.authorizeViewDidRecieveAuthorizationInfor(record);
  }
}

void OpAccountAuthorizeViewController::dismissViewControllerWhenCancel() {
  if (closed_) return;
  OpAccountAuthorizeViewDelegate delegate = delegate_;
  close();
  if (delegate.authorizeViewDidCancel) delegate.authorizeViewDidCancel();
}

void OpAccountAuthorizeViewController::onButtonBack() {
  if (webView_ && webView_->canGoBack()) {
    webView_->goBack();
  } else {
    dismissViewControllerWhenCancel();
  }
}

void OpAccountAuthorizeViewController::onButtonCancel() { dismissViewControllerWhenCancel(); }

}  // namespace portico::sdk::account
