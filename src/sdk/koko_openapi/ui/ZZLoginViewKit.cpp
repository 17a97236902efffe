/*
 * Runs an OAuth token login either in the web view kit's page or by handing the authorize URL to a
 * browser application. The page's answer is caught by shouldStartLoad as a navigation, while a
 * browser's answer comes in through handleOpenURL, which matches it by serial to a pending entry
 * in loginDict_. Both leave the token, open id and expiry in the same fields; the login delegate
 * is then told by didFinishedWithError for the page and by handleOpenURL for the browser.
 * isUseSafari_ links the two ways: while it is set, the end of the web view is not reported as a
 * failed login. A browser login needs setSerial() first.
 */
#include "sdk/koko_openapi/ui/ZZLoginViewKit.h"

#include <chrono>

#include "base/Log.h"
#include "platform/ipc/AppRouter.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

namespace portico::sdk::koko_openapi {

namespace {

constexpr const char* kNewBrowser = "mkokobrowser://";
constexpr const char* kOldBrowser = "mkokolitebrowser://";

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clips at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The callback of a page that asked for a browser login: an identifier or a dotted path of them,
// so that the return URL (which any application can open) can name a function but never carry
// script of its own.
bool isIdentifierPath(std::string_view text) {
  if (text.empty()) return false;
  // True wherever a new identifier has to begin: at the start and after each dot. A digit or
  // another dot is refused there, and so is ending there: "a.b1" passes, while "1a", "a..b" and
  // "a." fail.
  bool atStart = true;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (atStart) return false;
      atStart = true;
    } else if (letter || (digit && !atStart)) {
      atStart = false;
    } else {
      return false;
    }
  }
  return !atStart;
}

// Gives nullopt both for a null dictionary and for an entry that is not text, so callers need no
// null check of their own.
std::optional<std::string> text(const base::DictionaryRef& d, std::string_view key) {
  if (!d) return std::nullopt;
  const base::Value v = d->get(key);
  return v.asString() ? std::optional<std::string>(*v.asString()) : std::nullopt;
}

// Sets the text entries of `d` (null: none) in `params`, in their order.
void addTextEntries(RequestParams& params, const base::DictionaryRef& d) {
  if (!d) return;
  d->forEach([&params](const std::string& key, const base::Value& v) {
    // Entries that are not text are skipped, so a number or a nested dictionary does not reach the
    // query.
    if (v.asString()) params.set(key, std::string(*v.asString()));
    return true;
  });
}

// Joins the permissions with commas, so "a" and "b" give the scope "a,b". With no permissions the
// entry is left out rather than sent empty.
void addScope(RequestParams& params, const std::vector<std::string>& permissions) {
  if (permissions.empty()) return;
  std::string scope;
  for (const auto& p : permissions) scope += (scope.empty() ? "" : ",") + p;
  params.set("scope", scope);
}

}  // namespace

// Decoding first keeps an already escaped value from being escaped twice: "a%20b" becomes "a b"
// and then "a%20b" again. Text that cannot be decoded is escaped as it stands.
std::string stringByEncodeUrl(std::string_view s) {
  return URLEncodedString(URLDecodedString(s).value_or(std::string(s)));
}

// The base class takes its copy of the web view environment before `services` is moved into
// login_, because bases are initialised before members. The login delegate is held weakly, so its
// owner must keep it alive.
ZZLoginViewKit::ZZLoginViewKit(ZZLoginViewServices services, std::string appId,
                               std::string redirectURI, std::vector<std::string> permissions,
                               const std::shared_ptr<ZZLoginViewDelegate>& loginDelegate)
    : ZZWebViewKit(services.webViewKit),
      login_(std::move(services)),
      appId_(std::move(appId)),
      redirectURI_(std::move(redirectURI)),
      permissions_(std::move(permissions)),
      loginDelegate_(loginDelegate) {}

ZZLoginViewKit::~ZZLoginViewKit() = default;

std::shared_ptr<ZZLoginViewKit> ZZLoginViewKit::make(
    ZZLoginViewServices services, std::string appId, std::string redirectURI,
    std::vector<std::string> permissions,
    const std::shared_ptr<ZZLoginViewDelegate>& loginDelegate) {
  auto kit = std::make_shared<ZZLoginViewKit>(std::move(services), std::move(appId),
                                              std::move(redirectURI), std::move(permissions),
                                              loginDelegate);
  // Wired here and not in the constructor, because ownDelegate() calls shared_from_this(), which
  // needs a shared_ptr that already owns the kit.
  kit->setDelegate(kit->ownDelegate());
  return kit;
}

// Builds the delegate on first use and returns the same object afterwards. The kit owns it, so its
// callbacks hold the kit weakly; a strong capture would form a cycle that keeps both alive.
std::shared_ptr<ZZWebViewKitDelegate> ZZLoginViewKit::ownDelegate() {
  if (!ownDelegate_) {
    ownDelegate_ = std::make_shared<ZZWebViewKitDelegate>();
    std::weak_ptr<ZZLoginViewKit> weak =
        std::static_pointer_cast<ZZLoginViewKit>(shared_from_this());
    ownDelegate_->webViewKitShouldStartLoadWithRequest =
        [weak](ZZWebViewKit&, const platform::net::URLRequest& request, platform::NavigationType) {
          auto self = weak.lock();
          // Once the kit is gone, no navigation is let through.
          return self ? self->shouldStartLoad(request) : false;
        };
    ownDelegate_->webViewKitDidFinishedWithError = [weak](ZZWebViewKit&,
                                                          const std::optional<base::Error>& e) {
      if (auto self = weak.lock()) self->didFinishedWithError(e);
    };
    ownDelegate_->webViewKitDidLoadWithNetworkError = [weak](ZZWebViewKit&, const base::Error& e) {
      if (auto self = weak.lock()) self->didLoadWithNetworkError(e);
    };
    ownDelegate_->webViewKitShouldAutorotateToInterfaceOrientation =
        [weak](ZZWebViewKit&, platform::InterfaceOrientation o) {
          auto self = weak.lock();
          auto d = self ? self->loginDelegate_.lock() : nullptr;
          // A missing login delegate, or one that leaves this member empty, allows the rotation.
          // The two callbacks below fall back in the same way, to all orientations and to true.
          if (!d || !d->loginViewKitShouldAutorotateToInterfaceOrientation) return true;
          return d->loginViewKitShouldAutorotateToInterfaceOrientation(*self, o);
        };
    ownDelegate_->supportedInterfaceOrientationsWithWebkit = [weak](ZZWebViewKit&) {
      auto self = weak.lock();
      auto d = self ? self->loginDelegate_.lock() : nullptr;
      if (!d || !d->supportedInterfaceOrientationsWithLoginWebkit) {
        return platform::kInterfaceOrientationMaskAll;
      }
      return d->supportedInterfaceOrientationsWithLoginWebkit(*self);
    };
    ownDelegate_->shouldAutorotateWithWebkit = [weak](ZZWebViewKit&) {
      auto self = weak.lock();
      auto d = self ? self->loginDelegate_.lock() : nullptr;
      if (!d || !d->shouldAutorotateWithLoginWebkit) return true;
      return d->shouldAutorotateWithLoginWebkit(*self);
    };
  }
  return ownDelegate_;
}

std::string ZZLoginViewKit::authorizeBase() const {
  return login_.openApiURL + "/oauth2.0/m_authorize";
}

std::string ZZLoginViewKit::reducedRedirectURI() const {
  std::string uri = redirectURI_.empty() ? login_.webURL : redirectURI_;
  if (size_t at = uri.find("://"); at != std::string::npos) uri = uri.substr(at + 3);
  return uri;
}

std::string ZZLoginViewKit::callbackPrefix() const {
  return "zuzuriv" + appId_ + "://" + login_.authCallbackHost;
}

std::string ZZLoginViewKit::getOwnBaseUrl() const {
  return "zuzuriv" + appId_ + "://" + redirectURI_;
}

// Only the values are escaped, the keys go in as they are: base "b" with a=1 and c="x y" gives
// "b?a=1&c=x%20y". A value without a text form leaves "key=" with nothing after it.
std::string ZZLoginViewKit::generateUrlString(const std::string& base,
                                              const RequestParams* params) {
  if (!params) return base;
  std::string query;
  for (const auto& [key, value] : params->entries()) {
    if (!query.empty()) query += "&";
    query += key + "=" + stringByEncodeUrl(RequestParams::textForm(value).value_or(""));
  }
  return base + "?" + query;
}

bool ZZLoginViewKit::isNewKokoBrowserInstall() const {
  return login_.appRouter->canOpenURL(kNewBrowser);
}

bool ZZLoginViewKit::isOldKokoBrowserInstall() const {
  return login_.appRouter->canOpenURL(kOldBrowser);
}

bool ZZLoginViewKit::openWithExtraParams(const base::DictionaryRef& extraParams) {
  // Cleared so that a browser attempt made earlier does not silence the outcome of this web view
  // login.
  isUseSafari_ = false;
  if (appId_.empty()) {
    isBrowserError_ = false;
    return false;
  }
  redirectURI_ = reducedRedirectURI();
  RequestParams params{
      {"response_type", "token"}, {"client_id", appId_}, {"redirect_uri", "auth://" + redirectURI_},
      {"display", "mobile"},      {"state", "test"},     {"switch", "1"}};
  addTextEntries(params, ZzApiTool::SDKInfo(*login_.webViewKit.deviceProfile));
  addTextEntries(params, extraParams);
  addScope(params, permissions_);
  // shouldStartLoad sets this flag when no browser could be opened and the login falls back to the
  // page. It is sent with one request and cleared below.
  if (isBrowserError_) params.set("browser_error", std::string("1"));
  const std::string url = generateUrlString(authorizeBase(), &params);
  loadReqURL(url, "");
  isBrowserError_ = false;
  return true;
}

// Hides the base class's method in order to pass the kit's own delegate, without which the
// navigations would not reach shouldStartLoad.
void ZZLoginViewKit::loadReqURL(const std::string& url, const std::string& title) {
  ZZWebViewKit::loadReqURL(url, title, ownDelegate());
}

bool ZZLoginViewKit::openWithSafariAndExtraParams(const base::DictionaryRef& extraParams) {
  if (appId_.empty()) return false;
  const std::string tokenKey = ZzApiTool::random16Str();
  // The serial is the key of the pending entry, so without one the return URL could not be matched
  // to this login.
  if (serial_.empty()) return false;
  // handleOpenURL finds this entry by the serial in the return URL and decodes the token with its
  // key. Starting another login under the same serial replaces the key, after which an answer
  // coded with the former one no longer fits.
  loginDict_[serial_] = BrowserLogin{tokenKey, newloginDelegate_};
  redirectURI_ = reducedRedirectURI();
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(login_.clock->now().time_since_epoch())
          .count();
  RequestParams params{{"response_type", "token"},
                       {"client_id", appId_},
                       {"redirect_uri", "auth://" + redirectURI_},
                       {"display", "mobile"},
                       {"state", "test"},
                       {"browser", "1"},
                       {"switch", "1"}};
  params.set("b_time", std::to_string(static_cast<uint64_t>(nowMs)));
  params.set("token_key", tokenKey);
  params.set("serial", serial_);
  addTextEntries(params, ZzApiTool::SDKInfo(*login_.webViewKit.deviceProfile));
  addTextEntries(params, extraParams);
  addScope(params, permissions_);
  // The browser comes back through the scheme "zuzuriv<appId>", so nothing is opened unless the
  // bundle registers it.
  if (!ZzApiTool::isRegistSchemeInfoPlistFile(*login_.webViewKit.bundle, "zuzuriv" + appId_)) {
    return false;
  }
  params.set("redirect_uri", getOwnBaseUrl());
  const std::string url = ZuzurivRequest::serializeURL(authorizeBase(), params);
  platform::AppRouter& router = *login_.appRouter;
  if (isNewKokoBrowserInstall())
    isUseSafari_ = router.openURL(std::string(kNewBrowser) + "url=" + url);
  if (isOldKokoBrowserInstall() &&
      ZzApiTool::systemVersion(*login_.webViewKit.deviceProfile) >= 6.0) {
    isUseSafari_ = router.openURL(std::string(kOldBrowser) + "url=" + url);
  }
  // The plain URL is the last resort. A true flag makes didFinishedWithError and
  // didLoadWithNetworkError hold back failures, since the answer is then expected through
  // handleOpenURL.
  if (!isUseSafari_ && router.canOpenURL(url)) isUseSafari_ = router.openURL(url);
  return isUseSafari_;
}

// Accepts the callback host form as well as the redirect form, which is the one
// openWithSafariAndExtraParams sends as redirect_uri.
bool ZZLoginViewKit::canHandleOpenURL(std::string_view url) const {
  return startsWith(url, callbackPrefix()) || startsWith(url, getOwnBaseUrl());
}

// First serves the page, by running its callback or closing the window, and then settles the
// pending login that the serial names. With no login pending the URL is refused before anything is
// touched.
bool ZZLoginViewKit::handleOpenURL(std::string_view url) {
  if (!canHandleOpenURL(url) || loginDict_.empty()) return false;
  auto parsed = platform::net::URL::parse(url);
  if (!parsed) return false;
  // The fragment wins over the query when the URL has both.
  base::DictionaryRef params =
      ZuzurivOAuth::parseURLParams(parsed->hasFragment() ? parsed->fragment() : parsed->query());
  if (!params) return false;
  if (std::optional<std::string> cb = text(params, "cb")) {
    auto json = platform::JSONSerialization::stringWithJSONObject(
        base::Value(params), platform::JSONWritingOptions{.prettyPrinted = true});
    if (isIdentifierPath(*cb) && json.ok()) {
      // The function gets all the parameters as one JSON object, so the callback "a.b" is run as
      // a.b({…}).
      const std::string script = *cb + "(" + *json + ")";
      std::weak_ptr<ZZLoginViewKit> weak =
          std::static_pointer_cast<ZZLoginViewKit>(shared_from_this());
      // Posted rather than called, so the script runs and the window closes after this method has
      // settled the login. The weak pointer covers a kit released in between.
      login_.webViewKit.mainRunLoop->post([weak, script] {
        if (auto self = weak.lock()) self->doJsFun(script);
      });
    } else {
      base::log("ZZLoginViewKit: the return URL's callback is not a function name; not run");
      doClose();
    }
  } else {
    doClose();
  }
  const std::optional<std::string> serial = text(params, "serial");
  auto entry = serial ? loginDict_.find(*serial) : loginDict_.end();
  // No pending login has this serial, so none is reported, although the page has already had its
  // callback or been closed.
  if (entry == loginDict_.end()) return false;
  // Copied because erasing destroys the entry. Erasing before the delegate is called makes a
  // serial good for one answer and lets the delegate start a new login under the same serial.
  const BrowserLogin login = entry->second;
  loginDict_.erase(entry);
  auto delegate = loginDelegate_.lock();
  const std::optional<std::string> token = text(params, "access_token");
  if (token) {
    accessToken_ = ZzApiTool::decodeAccessToken(token, login.tokenKey);
    if (auto id = text(params, "openid")) openId_ = id;
    // atoll gives 0 for text that is not a number, and then the expiry is left as it was. "7200"
    // puts it two hours from now.
    if (auto expires = text(params, "expires_in"); expires && std::atoll(expires->c_str()) != 0) {
      expirationDate_ = login_.clock->now() + std::chrono::seconds(std::atoll(expires->c_str()));
    }
    // Success is reported only with both a decoded token and an expiry at hand.
    if (accessToken_ && expirationDate_ && delegate && delegate->loginViewKitDidSucceedLogin) {
      delegate->loginViewKitDidSucceedLogin(*this, *serial);
    }
    return true;
  }
  const std::optional<std::string> error = text(params, "error");
  const std::optional<std::string> code = text(params, "error_code");
  // This error starts the browser login anew under the kit's current serial, so the delegate is
  // not told of a failure here.
  if (error == "service_disabled_use_browser") {
    openWithSafari();
  } else if (!code && (!error || error == "access_denied")) {
    if (delegate && delegate->loginViewKitDidFailuredWithError) {
      delegate->loginViewKitDidFailuredWithError(*this, std::nullopt, *serial);
    }
  } else if (delegate && delegate->loginViewKitDidFailuredWithError) {
    delegate->loginViewKitDidFailuredWithError(*this, base::Error(), *serial);
  }
  return true;
}

// The script has to run before the close, while the page is still there. The window is closed even
// when there is no page to run it in.
void ZZLoginViewKit::doJsFun(const std::string& script) {
  if (webViewController() && webViewController()->webview()) {
    (void)webViewController()->webview()->stringByEvaluatingJavaScriptFromString(script);
  }
  doClose();
}

void ZZLoginViewKit::takeRedirectFields(std::string_view url) {
  // The fragment is read first, and the query only when that yields nothing. Unlike in
  // handleOpenURL, the token is taken as it stands, without decoding.
  base::DictionaryRef fields = OpenApi::dictionaryByParseUrlFromSeparator(url, "#");
  if (!fields || fields->empty()) fields = OpenApi::dictionaryByParseUrlFromSeparator(url, "?");
  accessToken_ = text(fields, "access_token");
  openId_ = text(fields, "openid");
  const std::optional<std::string> expires = text(fields, "expires_in");
  // Without "expires_in" the expiry becomes the current time rather than nullopt, so
  // didFinishedWithError still counts the token as a success.
  expirationDate_ =
      login_.clock->now() + std::chrono::seconds(expires ? std::atoll(expires->c_str()) : 0);
  encryToken_ = text(fields, "encrytoken");
  payToken_ = text(fields, "pay_token");
  // Collects what the login does not use itself, in a copy so that the parsed fields stay whole.
  // "pay_token" is not among the keys removed, so it is found both here and in payToken_.
  auto rest = base::Dictionary::make(base::Mutability::Mutable);
  fields->forEach([&rest](const std::string& key, const base::Value& v) {
    rest->set(key, v);
    return true;
  });
  for (const char* key :
       {"access_token", "openid", "expires_in", "encrytoken", "page_type", "auth_time", "state"}) {
    rest->remove(key);
  }
  passData_ = rest;
}

// True lets the page load; false means that the kit has dealt with the address itself. The answers
// to a login are tested first, the page's request for a browser last.
bool ZZLoginViewKit::shouldStartLoad(const platform::net::URLRequest& request) {
  const std::string& u = request.url().absoluteString();
  if (u.empty()) return false;
  if (u == requestUrl()) return true;
  // Only an address that begins with the redirect (or the callback) is the login's answer: a page
  // whose address merely mentions it loads like any other.
  if (startsWith(u, "auth://" + redirectURI_)) {
    // The fields must be taken before the window closes, because didFinishedWithError tells
    // success from failure by accessToken_.
    if (u.find("access_token") != std::string::npos) takeRedirectFields(u);
    doClose();
    return false;
  }
  // The return URL a browser would open can also turn up inside the page. It is handled in the
  // same way and never loaded, whatever handleOpenURL returns.
  if (startsWith(u, callbackPrefix() + "/")) {
    handleOpenURL(u);
    return false;
  }
  if (u == "zuzuriv" + appId_ + "://cancel") {
    // With isUseSafari_ cleared the end of the window is reported again, and isUserCancel_ turns
    // that report into a cancel.
    isUseSafari_ = false;
    isUserCancel_ = true;
    doClose();
    return false;
  }
  if (u.find("auth://browser") == std::string::npos) return true;
  base::DictionaryRef params = OpenApi::dictionaryByParseUrlFromSeparator(u, "?");
  if (u.find("redir") != std::string::npos) errorUrl_ = text(params, "redir");
  if (openWithSafariAndExtraParams(extraParams_)) return true;
  // No browser took the login. With fall_to_wv=1 the authorize page is loaded again in this web
  // view, carrying browser_error; otherwise the page from "redir" is shown if one is known.
  if (text(params, "fall_to_wv") == "1") {
    isBrowserError_ = true;
    openWithExtraParams(extraParams_);
    return false;
  }
  if (errorUrl_) {
    loadReqURL(*errorUrl_, "错误");
    return false;
  }
  return true;
}

void ZZLoginViewKit::didFinishedWithError(const std::optional<base::Error>& error) {
  // The delegate may release its last reference to the kit when told of the outcome, so this one
  // keeps the kit alive until the doClose() at the end.
  auto keep = shared_from_this();
  auto delegate = loginDelegate_.lock();
  if (accessToken_ && !accessToken_->empty() && expirationDate_) {
    // A token that came by way of a browser is reported by handleOpenURL, so here only the flag is
    // reset and success is not announced twice.
    if (isUseSafari_) {
      isUseSafari_ = false;
      return;
    }
    if (delegate && delegate->loginViewKitDidSucceedLogin) {
      delegate->loginViewKitDidSucceedLogin(*this, serial_);
    }
  } else if (!isUseSafari_) {
    // Reached only when no browser has the login in hand. A cancel in the page overrides whatever
    // error came along, and its flag is used up.
    std::optional<base::Error> reported = error;
    if (isUserCancel_) {
      isUserCancel_ = false;
      reported.reset();
    }
    if (delegate && delegate->loginViewKitDidFailuredWithError) {
      delegate->loginViewKitDidFailuredWithError(*this, reported, serial_);
    }
  }
  doClose();
}

void ZZLoginViewKit::didLoadWithNetworkError(const base::Error& error) {
  // While a browser has the login, a page that fails to load says nothing about its outcome.
  // Otherwise the failure is reported and the window is left open.
  if (isUseSafari_) return;
  auto delegate = loginDelegate_.lock();
  if (delegate && delegate->loginViewKitDidFailuredWithError) {
    delegate->loginViewKitDidFailuredWithError(*this, error, serial_);
  }
}

// The expected return prefixes are built from these fields at each check, so changing them during
// a login changes which answers are recognised.
void ZZLoginViewKit::setAuthorData(std::string appId, std::string redirectURI,
                                   std::vector<std::string> permissions) {
  appId_ = std::move(appId);
  redirectURI_ = std::move(redirectURI);
  permissions_ = std::move(permissions);
}

// Keeps the application id and the pending browser logins. With the redirect emptied, the next
// login falls back to the web URL unless setAuthorData() is called first.
void ZZLoginViewKit::clearData() {
  accessToken_.reset();
  openId_.reset();
  errorUrl_.reset();
  expirationDate_.reset();
  newloginDelegate_.reset();
  permissions_.clear();
  redirectURI_.clear();
}

// Drops only the login result and keeps the request data, so the same login can be run again. A
// token left in place would make didFinishedWithError report success.
void ZZLoginViewKit::cleanUp() {
  accessToken_.reset();
  openId_.reset();
  expirationDate_.reset();
}

}  // namespace portico::sdk::koko_openapi
