#include "sdk/account/OpAccountAuthorizeViewController.h"

#include <cstdlib>

#include "base/Log.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/View.h"
#include "platform/webview/WebView.h"
#include "sdk/account/EncryptorXXTEA.h"
#include "sdk/account/OpAccountRequest.h"
#include "sdk/account/OpAccountUtil.h"
#include "sdk/account/api/OpAccountFacade.h"

namespace portico::sdk::account {
namespace {

// The text under `key` of a button description, when it is a text.
std::optional<std::string> descriptionText(const base::DictionaryRef& infos, std::string_view key) {
  const base::Value* value = infos ? infos->find(key) : nullptr;
  std::optional<std::string_view> text = value ? value->asString() : std::nullopt;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The size of a rectangle text as the platform writes one ("{{x, y}, {w, h}}"): its third and
// fourth numbers; none when it holds fewer than four.
std::optional<platform::Size> rectangleSize(std::string_view text) {
  std::vector<double> numbers;
  while (!text.empty() && numbers.size() < 4) {
    size_t length = 0;
    if (std::optional<double> number = base::parseLeadingReal(text, &length)) {
      numbers.push_back(*number);
      text.remove_prefix(length);
    } else {
      text.remove_prefix(1);
    }
  }
  if (numbers.size() < 4) return std::nullopt;
  return platform::Size{numbers[2], numbers[3]};
}

}  // namespace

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
  navigationItem().leftBarButtonItem = backButtonItem();
  navigationItem().rightBarButtonItem = cancelButtonItem();
  const std::shared_ptr<platform::View>& own = view();
  activityView_ =
      std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorViewStyle::Gray);
  activityView_->setCenter(own->center());
  webView_ = webViewFactory_ ? webViewFactory_() : nullptr;
  if (!webView_) {
    base::log("OpAccountAuthorizeViewController: no web view can be made for the login page.");
    return;
  }
  webView_->setFrame(own->bounds());
  webView_->setScalesPageToFit(true);
  own->addWebView(webView_);
  // Over the page: the spinner is drawn above the view's web view.
  own->addSubview(activityView_);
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
  delegate.webViewDidStartLoad = [weak] {
    if (auto self = weak.lock()) self->activityView_->startAnimating();
  };
  delegate.webViewDidFinishLoad = [weak] {
    auto self = weak.lock();
    if (self) self->activityView_->stopAnimating();
    if (self && !self->closed_) self->didFinishLoad();
  };
  delegate.didFailLoadWithError = [weak](const base::Error& error) {
    // WebKit cancels a load that a newer navigation replaces: the login goes on, nothing failed.
    if (error.domain() == platform::net::kURLErrorDomain &&
        error.code() == platform::net::kURLErrorCancelled) {
      return;
    }
    auto self = weak.lock();
    if (self) self->activityView_->stopAnimating();
    if (self && !self->closed_ && self->delegate_.authorizeViewDidFailWithErrorInfo) {
      self->delegate_.authorizeViewDidFailWithErrorInfo(error);
    }
  };
  delegate.webContentProcessDidTerminate = [weak](platform::WebProcessEnd) {
    // The login page's state (what the user typed, the signed parameters' session) went with its
    // process: loading it again would leave the login waiting on a page that starts over, so the
    // login ends with an error and the screen closes.
    auto self = weak.lock();
    if (!self || self->closed_) return;
    OpAccountAuthorizeViewDelegate reported = self->delegate_;
    self->activityView_->stopAnimating();
    self->close();
    if (reported.authorizeViewDidFailWithErrorInfo) {
      reported.authorizeViewDidFailWithErrorInfo(
          base::Error::withDescription(kOpAccountErrorDomain, kOpAccountPageEndedCode,
                                       "The login page stopped: its process ended."));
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

std::shared_ptr<platform::BarButtonItem> OpAccountAuthorizeViewController::backButtonItem() {
  std::weak_ptr<OpAccountAuthorizeViewController> weak =
      std::static_pointer_cast<OpAccountAuthorizeViewController>(shared_from_this());
  auto back = [weak] {
    if (auto self = weak.lock()) self->onButtonBack();
  };
  if (!navBackBtnInfos_) {
    return std::make_shared<platform::BarButtonItem>("返回", platform::BarButtonItemStyle::Bordered,
                                                     back);
  }
  // A button of its own: its frame's size and its two images, each when the description gives
  // it; it keeps the name "返回" for those who cannot see the image.
  auto item = std::make_shared<platform::BarButtonItem>(
      std::string(), platform::BarButtonItemStyle::Plain, std::move(back));
  item->setAccessibilityLabel("返回");
  if (std::optional<std::string> rect = descriptionText(navBackBtnInfos_, "rect")) {
    if (std::optional<platform::Size> size = rectangleSize(*rect)) {
      item->setWidth(size->width);
      item->setHeight(size->height);
    }
  }
  item->setImagePath(descriptionText(navBackBtnInfos_, "normalImage"));
  item->setHighlightedImagePath(descriptionText(navBackBtnInfos_, "selectedImage"));
  return item;
}

std::shared_ptr<platform::BarButtonItem> OpAccountAuthorizeViewController::cancelButtonItem() {
  std::weak_ptr<OpAccountAuthorizeViewController> weak =
      std::static_pointer_cast<OpAccountAuthorizeViewController>(shared_from_this());
  auto item = std::make_shared<platform::BarButtonItem>(
      "取消", platform::BarButtonItemStyle::Bordered, [weak] {
        if (auto self = weak.lock()) self->onButtonCancel();
      });
  if (std::optional<std::string> color = descriptionText(navCancelBtnInfos_, "fontColor")) {
    if (auto rgba = OpAccountUtil::colorBytes(*color)) {
      item->setTintColor(platform::Color{(*rgba)[0] / 255.0, (*rgba)[1] / 255.0, (*rgba)[2] / 255.0,
                                         (*rgba)[3] / 255.0});
    }
  }
  return item;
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
