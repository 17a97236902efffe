/*
 * Drives a modal web authorization. beginWapAuth stores the request, id and reply callback,
 * presents the screen and loads the mobile-check page after a short delay; a wapoauth URL given to
 * handleWapOAuthOpenUrl then moves the same screen to the SMS page. The screen hands navigations
 * on the application's scheme to the router and reports button changes and an ended page process
 * through callbacks. Flows close in endWapAuth, which sends no reply itself: cancelling and a page
 * end send theirs around it, and a successful answer leaves through the router.
 */
#include "sdk/parley/WapAuthHandler.h"

#include <cstdlib>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/View.h"
#include "platform/webview/WebView.h"
#include "sdk/parley/PYApi.h"

namespace portico::sdk::parley {

PYUIWebViewControll::PYUIWebViewControll(
    PYUIWebViewControllDelegate delegate,
    std::function<std::shared_ptr<platform::WebView>()> webViewFactory,
    std::shared_ptr<platform::AppRouter> appRouter, std::string appScheme)
    : delegate_(std::move(delegate)),
      webViewFactory_(std::move(webViewFactory)),
      appRouter_(std::move(appRouter)),
      appScheme_(std::move(appScheme)) {}

PYUIWebViewControll::~PYUIWebViewControll() {
  // The web view is shared and may outlive this screen, so its callbacks are taken away.
  if (webView_) webView_->setDelegate({});
}

void PYUIWebViewControll::viewDidLoad() {
  ViewController::viewDidLoad();
  webView_ = webViewFactory_ ? webViewFactory_() : nullptr;
  if (!webView_) {
    base::log("PYUIWebViewControll: no web view can be made for the authorization pages.");
    return;
  }
  const std::shared_ptr<platform::View>& own = view();
  webView_->setFrame(own->bounds());
  own->addWebView(webView_);
  // The screen owns the web view, which holds these callbacks; a strong pointer in them would keep
  // both alive forever.
  std::weak_ptr<PYUIWebViewControll> weak =
      std::static_pointer_cast<PYUIWebViewControll>(shared_from_this());
  platform::WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                               platform::NavigationType) {
    auto self = weak.lock();
    if (!self) return false;
    std::string url = request.url().absoluteString();
    // Decided before the scheme test, so navigations that are not loaded also switch the button.
    if (url.find("#hide") != std::string::npos) {
      if (self->delegate_.onHiddenLeftBar) self->delegate_.onHiddenLeftBar();
    } else if (self->delegate_.onShowLeftBar) {
      self->delegate_.onShowLeftBar();
    }
    // The pages answer on the application's own scheme: that URL is the application's to open,
    // not the web view's to load.
    if (!self->appScheme_.empty() &&
        platform::urlScheme(url) == base::text::toLower(self->appScheme_)) {
      if (self->appRouter_) self->appRouter_->openURL(url);
      return false;
    }
    return true;
  };
  delegate.webContentProcessDidTerminate = [weak](platform::WebProcessEnd) {
    auto self = weak.lock();
    if (self && self->delegate_.onPageEnded) self->delegate_.onPageEnded();
  };
  webView_->setDelegate(std::move(delegate));
}

void PYUIWebViewControll::refresh(const std::string& url) {
  view();  // the web view exists once the view has loaded
  auto parsed = platform::net::URL::parse(url);
  if (!webView_ || !parsed) return;
  webView_->loadRequest(platform::net::URLRequest(*parsed));
}

WapAuthHandler::WapAuthHandler(Services services) : services_(std::move(services)) {}

WapAuthHandler::~WapAuthHandler() { alive_.invalidate(); }

std::shared_ptr<PYUIWebViewControll> WapAuthHandler::getWebViewController() {
  if (screen_) return screen_;
  PYUIWebViewControllDelegate delegate;
  // The screen can outlive the handler while it is still presented, so each callback tests this
  // before using the handler.
  std::weak_ptr<WapAuthHandler> alive = alive_.weak();
  delegate.onShowLeftBar = [this, alive] {
    if (!alive.expired()) onShowLeftBar();
  };
  delegate.onHiddenLeftBar = [this, alive] {
    if (!alive.expired()) onHiddenLeftBar();
  };
  delegate.onPageEnded = [this, alive] {
    if (!alive.expired()) onPageEnded();
  };
  screen_ = std::make_shared<PYUIWebViewControll>(std::move(delegate), services_.webViewFactory,
                                                  services_.appRouter, appId_);
  // Needs screen_ to be assigned already, since onShowLeftBar does nothing without a screen.
  onShowLeftBar();
  screen_->setTitle("畅聊登录");
  return screen_;
}

void WapAuthHandler::onShowLeftBar() {
  if (!screen_) return;
  std::weak_ptr<WapAuthHandler> alive = alive_.weak();
  screen_->navigationItem().leftBarButtonItem = std::make_shared<platform::BarButtonItem>(
      "取消", platform::BarButtonItemStyle::Bordered, [this, alive] {
        if (!alive.expired()) cancelWapOAuth();
      });
}

void WapAuthHandler::onHiddenLeftBar() {
  if (screen_) screen_->navigationItem().leftBarButtonItem = nullptr;
}

// The uid is the flow's random number, and the SMS page address repeats it, so both pages of one
// flow carry the same value.
std::string WapAuthHandler::getMobileCheckUrl() const {
  return services_.webAuthURL.value_or("") + "/connect/mobilecheck?appid=" + appId_ +
         "&uid=" + std::to_string(timeStamp_);
}

bool WapAuthHandler::beginWapAuth(const message::SendAuthReq& request,
                                  std::shared_ptr<platform::ViewController> currentVC,
                                  const std::string& appId, const PYApiInternalDelegate* delegate) {
  if (!services_.webAuthURL || services_.webAuthURL->empty()) {
    base::log("PYApi: no web authorization page is configured (ParleyWebAuthURL).");
    return false;
  }
  if (!currentVC) return false;
  // Must precede the assignments below, which overwrite the earlier flow's state while its screen
  // still has to be dismissed.
  endWapAuth();
  // Only the reply function is copied, so the delegate itself need not outlive this call.
  onResp_ = delegate ? delegate->onResp : nullptr;
  running_ = true;
  timeStamp_ = static_cast<uint64_t>(random());
  request_ = request;
  appId_ = appId;
  screen_.reset();  // a new flow, a new screen for this id
  // The id must be set and the old screen dropped by now: getWebViewController returns an existing
  // screen as it is, and gives a new one appId_ as the scheme to intercept.
  auto navigation = platform::NavigationController::make(getWebViewController());
  currentVC->presentViewController(navigation, true);
  std::weak_ptr<WapAuthHandler> alive = alive_.weak();
  if (services_.mainRunLoop) {
    firstLoad_ = services_.mainRunLoop->postDelayed(platform::seconds(0.1), [this, alive] {
      // The screen is looked up when the delay ends, so a flow closed in the meantime loads
      // nothing.
      if (!alive.expired() && screen_) screen_->refresh(getMobileCheckUrl());
    });
  }
  return true;
}

bool WapAuthHandler::handleWapOAuthOpenUrl(std::string_view url) {
  if (!running_) return false;
  std::string prefix = appId_ + "://wapoauth?";
  if (!url.starts_with(prefix) || url.size() == prefix.size()) return false;
  std::string rest(url.substr(prefix.size()));
  // The escaped part decodes to "://", making the redirect the id followed by "://oauth". A
  // missing scope or state is sent as the text "(null)".
  std::string page =
      services_.webAuthURL.value_or("") + "/connect/smsauthorize?appid=" + appId_ +
      "&redirect_uri=" + appId_ +
      "%3A%2F%2Foauth&response_type=code&scope=" + request_.scope.value_or("(null)") +
      "&state=" + request_.state.value_or("(null)") + "&uid=" + std::to_string(timeStamp_) + "&" +
      rest;
  if (screen_) screen_->refresh(page);
  return true;
}

bool WapAuthHandler::endWapAuth() {
  if (!running_) return false;
  // Cleared first, so a nested call during the dismissal returns at once.
  running_ = false;
  firstLoad_.reset();
  std::shared_ptr<platform::ViewController> navigation;
  if (screen_) {
    navigation = screen_->navigationController();
    if (navigation) navigation->dismissModalViewControllerAnimated(true);
  }
  // The end may come from the screen's own cancel button: the screen goes after that call.
  if (services_.mainRunLoop) {
    // The posted task does nothing; its captures keep the screen and its navigation controller
    // alive until the run loop drops it.
    services_.mainRunLoop->post([screen = std::move(screen_), navigation] {});
  }
  screen_.reset();
  return true;
}

void WapAuthHandler::onPageEnded() {
  if (!running_) return;
  // Copied and called after the end, so the receiver can begin a new flow, which replaces onResp_,
  // without that flow being closed here.
  std::function<void(const message::BaseResp&)> onResp = onResp_;
  endWapAuth();
  if (onResp) {
    message::SendAuthResp response;
    response.errCode = -1;
    response.errStr = std::string(kPageEndedErrStr);
    onResp(response);
  }
}

void WapAuthHandler::cancelWapOAuth() {
  // Unlike a page end, the reply goes out while the flow still counts as running and its screen is
  // up.
  if (onResp_) {
    message::SendAuthResp response;
    response.errCode = -2;
    onResp_(response);
  }
  endWapAuth();
}

}  // namespace portico::sdk::parley
