// The login side of ZuzurivOAuth: single sign-on through Koko, else the login kit's web view or a
// browser; the kit's results; incremental and re-authorization.
#include "base/Log.h"
#include "platform/net/URLError.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZuzurivIncrAuthLogic.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/ui/ZZLoginViewKit.h"

namespace portico::sdk::koko_openapi {

// ZuzurivIncrAuthLogic

ZuzurivIncrAuthLogic::ZuzurivIncrAuthLogic(ZZDataReport& report,
                                           std::weak_ptr<ZuzurivOAuth> zuzurivOAuth)
    : report_(report), zuzurivOAuth_(std::move(zuzurivOAuth)) {
  // The callbacks capture a raw this because they are stored in this same object; a copy or move
  // of the object would leave them pointing at the old one. The login object is held weakly, so an
  // answer that comes after it has gone is dropped.
  zuzurivDidLogin = [this] {
    auto oauth = zuzurivOAuth_.lock();
    if (!oauth) return;
    // An unset action means no report. authorizeWithPermissions clears it when Koko does not take
    // the login, so the "10788" of an incremental authorization is reported for a Koko login and
    // not for a web one.
    if (reportAction_) report_.reportData(0, reportAction_, oauth->appId(), {});
    oauth->zuzurivDidUpdate();
  };
  zuzurivDidNotLogin = [this](bool cancelled) {
    // The failure reaches zuzurivFailedUpdate as a number: 2 for a cancelled login, 1 for other
    // failures, and 3 from the callback below when there is no network.
    if (auto oauth = zuzurivOAuth_.lock()) oauth->zuzurivFailedUpdate(cancelled ? 2 : 1);
  };
  zuzurivDidNotNetWork = [this] {
    if (auto oauth = zuzurivOAuth_.lock()) oauth->zuzurivFailedUpdate(3);
  };
  setReportAction = [this](const std::optional<std::string>& action) { reportAction_ = action; };
}

// ZuzurivOAuth

bool ZuzurivOAuth::authorize(const std::vector<std::string>& permissions, bool inSafari) {
  PORTICO_ASSERT_ON_MAIN_THREAD();  // "ZuzurivOpenApi must be called at main thread"
  return authorize(permissions, std::nullopt, inSafari);
}

bool ZuzurivOAuth::authorize(const std::vector<std::string>& permissions,
                             const std::optional<std::string>& localAppId, bool inSafari) {
  (void)inSafari;  // where the login runs is decided by what is installed and what the page asks
  // The request is remembered before the login starts. The nickname is dropped because another
  // user may log in, and an empty userNick_ makes setUserHeadpic ask for it again.
  localAppId_ = localAppId;
  permissions_ = permissions;
  userNick_.reset();
  return authorizeWithPermissions(permissions, nullptr, loginDelegate(), false);
}

// Koko is tried first and the web login is the fallback. The result is true whichever way it goes,
// even when neither route opened, so a caller must not read it as a started login; outcomes come
// through the delegate.
bool ZuzurivOAuth::authorizeWithPermissions(const std::vector<std::string>& permissions,
                                            const base::DictionaryRef& extraParams,
                                            const std::shared_ptr<ZuzurivLoginDelegate>& delegate,
                                            bool inSafari) {
  std::vector<std::string> asked = permissions;
  // The delegate may swap the permission list just before it is used. No value keeps the caller's
  // list, while a returned empty list replaces it.
  if (delegate && delegate->getAuthorizedPermissions) {
    if (auto replaced = delegate->getAuthorizedPermissions(permissions, extraParams)) {
      asked = *replaced;
    }
  }
  OpenApi& api = context_.openApi();
  const base::Value plaza = context_.configManager().config()
                                ? context_.configManager().config()->get("CommonSSOPlazaSchema")
                                : base::Value();
  if (std::optional<std::string_view> schema = plaza.asString()) {
    // Asks the system about Plaza's scheme; the answer is not needed here.
    (void)api.canParseURL(std::string(*schema) + "://sdk");
  }
  ZZDataReport& report = context_.dataReport();
  if (api.authorizeWithPermission(asked, delegate, 1)) {
    report.reportData(0, "10786", appId_, {});
    report.cgiLoginReport(0, 0);
    api.setZuzurivAuthorizeState(kZuzurivAuthorizeKoko);
  } else {
    if (delegate && delegate->setReportAction) delegate->setReportAction(std::nullopt);
    // The browser state and its login report are set once the web login has really opened; after a
    // failed start the authorize state stays as it was.
    if (authorizeWithZuzurivAppAuthInSafari(inSafari, asked, extraParams, delegate)) {
      report.cgiLoginReport(0, 1);
      api.setZuzurivAuthorizeState(kZuzurivAuthorizeBrowser);
    }
  }
  report.reportCheck("LOGIN_CHECK_SDK", 0, 0, std::nullopt);
  return true;
}

// Checks come before any state is touched: first the app's own URL scheme, then the network. After
// that the kit is made or refilled, given a fresh serial and opened. False means that no login
// view was opened.
bool ZuzurivOAuth::authorizeWithZuzurivAppAuthInSafari(
    bool inSafari, const std::vector<std::string>& permissions,
    const base::DictionaryRef& extraParams, const std::shared_ptr<ZuzurivLoginDelegate>& delegate) {
  (void)inSafari;
  // The scheme to be registered is the prefix joined to the app id, so app id 1234 needs
  // zuzuriv1234. A missing app id leaves the bare prefix.
  if (!ZzApiTool::isRegistSchemeInfoPlistFile(*context_.services().bundle,
                                              "zuzuriv" + appId_.value_or(""))) {
    showAlert("配置错误", "应用工程配置错误，scheme没有配置，请参考SDK使用文档", "我知道啦");
    return false;
  }
  // The network watch starts before the kit opens and is stopped by either of the kit's result
  // callbacks, so both must keep calling StopNotifyNetWork first.
  if (!StartNotifyNetWork()) {
    if (delegate && delegate->zuzurivDidNotNetWork) delegate->zuzurivDidNotNetWork();
    return false;
  }
  // The delegate is built once and reused by later logins. This object owns it, so the callbacks
  // hold a weak pointer; a strong one would form a cycle and neither would be freed.
  if (!loginViewDelegate_) {
    loginViewDelegate_ = std::make_shared<ZZLoginViewDelegate>();
    std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
    loginViewDelegate_->loginViewKitDidSucceedLogin = [weak](ZZLoginViewKit& kit,
                                                             const std::string& serial) {
      if (auto self = weak.lock()) self->loginViewKitDidSucceedLogin(kit, serial);
    };
    loginViewDelegate_->loginViewKitDidFailuredWithError =
        [weak](ZZLoginViewKit& kit, const std::optional<base::Error>& error,
               const std::string& serial) {
          if (auto self = weak.lock()) self->loginViewKitDidFailuredWithError(kit, error, serial);
        };
    loginViewDelegate_->loginViewKitShouldAutorotateToInterfaceOrientation =
        [weak](ZZLoginViewKit&, platform::InterfaceOrientation o) {
          auto self = weak.lock();
          auto d = self ? self->sessionDelegate() : nullptr;
          // Without a session delegate, or without its callback, rotation is allowed; the two
          // callbacks below fall back in the same way, to the full orientation mask and to true.
          if (!d || !d->zuzurivWebViewShouldAutorotateToInterfaceOrientation) return true;
          return d->zuzurivWebViewShouldAutorotateToInterfaceOrientation(static_cast<int>(o));
        };
    loginViewDelegate_->supportedInterfaceOrientationsWithLoginWebkit = [weak](ZZLoginViewKit&) {
      auto self = weak.lock();
      auto d = self ? self->sessionDelegate() : nullptr;
      if (!d || !d->zuzurivWebViewSupportedInterfaceOrientationsWithWebkit) {
        return platform::kInterfaceOrientationMaskAll;
      }
      return d->zuzurivWebViewSupportedInterfaceOrientationsWithWebkit();
    };
    loginViewDelegate_->shouldAutorotateWithLoginWebkit = [weak](ZZLoginViewKit&) {
      auto self = weak.lock();
      auto d = self ? self->sessionDelegate() : nullptr;
      if (!d || !d->zuzurivWebViewShouldAutorotateWithWebkit) return true;
      return d->zuzurivWebViewShouldAutorotateWithWebkit();
    };
  }
  if (!loginViewKit_) {
    loginViewKit_ = ZZLoginViewKit::make(context_.loginViewServices(), appId_.value_or(""),
                                         redirectURI_, permissions, loginViewDelegate_);
  } else {
    // An existing kit is emptied and refilled instead of replaced. Its address therefore stays the
    // same from one login to the next, and the serial is what tells their answers apart.
    loginViewKit_->clearData();
    loginViewKit_->setAuthorData(appId_.value_or(""), redirectURI_, permissions);
  }
  // The serial is the next call number as text, for example 7 becomes "7". It is the key in
  // loginDict_ that links the kit's answer to its delegate, so it has to be set before the kit
  // opens.
  const std::string serial = std::to_string(context_.callSeq().next());
  loginViewKit_->setSerial(serial);
  loginViewKit_->setNewloginDelegate(delegate);
  loginViewKit_->setExtraParams(extraParams);
  const bool opened = loginViewKit_->openWithExtraParams(extraParams);
  // The pending entry does not keep the delegate alive; its owner must, which is why
  // incrAuthLogic_ is a member. A login without a delegate gets no entry, and its answer is then
  // ignored.
  if (opened && delegate) addPendingLogin(serial, delegate);
  return opened;
}

void ZuzurivOAuth::loginViewKitDidSucceedLogin(ZZLoginViewKit& kit, const std::string& serial) {
  StopNotifyNetWork();
  // An answer is taken when it comes from the current kit and its serial is still pending.
  // Anything else returns before the stored tokens are touched.
  if (serial.empty() || &kit != loginViewKit_.get()) return;
  auto it = loginDict_.find(serial);
  if (it == loginDict_.end()) return;
  // The open id goes with the tokens: a login whose answer has none drops the one before (the
  // previous user's) until the server names this user's, so that no token, and no encrypted token
  // in its store, is ever kept under another user's id.
  const bool hasOpenId = kit.openId() && !kit.openId()->empty();
  setOpenIdValue(hasOpenId ? kit.openId() : std::nullopt);
  setAccessToken(kit.accessToken());
  expirationDate_ = kit.expirationDate();
  // A missing encrypted token is stored as an empty value, so the one from the previous login does
  // not survive next to the new access token.
  setEncryToken(kit.encryToken() ? base::Value(*kit.encryToken()) : base::Value());
  passData_ = kit.passData();
  if (hasOpenId) {
    if (auto delegate = it->second.lock(); delegate && delegate->zuzurivDidLogin) {
      delegate->zuzurivDidLogin();
    }
  } else if (!getOpenId(serial)) {
    // The open id cannot be asked for (no Open API address, or a token that has already
    // expired): no answer will come, so the login ends here as failed.
    auto pending = loginDict_.find(serial);
    // The entry is looked up afresh, since getOpenId has run in between and the earlier iterator
    // should not be relied on. If it is gone, nobody is left to tell.
    if (pending == loginDict_.end()) return;
    std::shared_ptr<ZuzurivLoginDelegate> delegate = pending->second.lock();
    loginDict_.erase(pending);
    if (delegate && delegate->zuzurivDidNotLogin) delegate->zuzurivDidNotLogin(false);
  }
  // Otherwise the open id's answer reports to the pending login.
}

void ZuzurivOAuth::loginViewKitDidFailuredWithError(ZZLoginViewKit& kit,
                                                    const std::optional<base::Error>& error,
                                                    const std::string& serial) {
  StopNotifyNetWork();
  if (serial.empty()) return;
  auto it = loginDict_.find(serial);
  if (it == loginDict_.end()) return;
  std::shared_ptr<ZuzurivLoginDelegate> delegate = it->second.lock();
  // The entry is removed before any callback runs, so a delegate may start a new login from inside
  // it and each failure is reported at most once. The local shared pointer keeps the delegate
  // alive until the end.
  loginDict_.erase(it);
  if (&kit != loginViewKit_.get() || !delegate) return;
  // No error object means that the user cancelled, reported as true; an error other than the
  // missing connection is reported as false.
  if (!error) {
    if (delegate->zuzurivDidNotLogin) delegate->zuzurivDidNotLogin(true);
  } else if (error->code() == platform::net::kURLErrorNotConnectedToInternet) {
    if (delegate->zuzurivDidNotNetWork) {
      delegate->zuzurivDidNotNetWork();
      showNetworkAlert();
    }
  } else if (delegate->zuzurivDidNotLogin) {
    delegate->zuzurivDidNotLogin(false);
  }
}

// The answer is always a definite true or false here; without a kit it is false.
std::optional<bool> ZuzurivOAuth::oldCanhandleOpenURL(std::string_view url) {
  return loginViewKit_ && loginViewKit_->canHandleOpenURL(url);
}

// Adding permissions needs an existing access token, which travels with the request beside the
// isadd flag. Past that check the result is true. Unlike reauthorizeWithPermissions, this leaves
// permissions_ and the nickname alone.
bool ZuzurivOAuth::incrAuthWithPermissions(const std::vector<std::string>& permissions) {
  if (permissions.empty() || !accessToken_ || accessToken_->empty()) return false;
  incrAuthLogic_ = std::make_shared<ZuzurivIncrAuthLogic>(context_.dataReport(), weak_from_this());
  incrAuthLogic_->setReportAction("10788");
  auto extra = base::Dictionary::make({{"isadd", "1"}, {"access_token", *accessToken_}});
  return authorizeWithPermissions(permissions, extra, incrAuthLogic_, false);
}

bool ZuzurivOAuth::reauthorizeWithPermissions(const std::vector<std::string>& permissions) {
  permissions_ = permissions;
  userNick_.reset();
  // No report action is set for a re-authorization. The new logic object replaces the one of any
  // earlier attempt, whose pending entry can then no longer reach a delegate unless something else
  // holds it.
  incrAuthLogic_ = std::make_shared<ZuzurivIncrAuthLogic>(context_.dataReport(), weak_from_this());
  return authorizeWithPermissions(permissions, nullptr, incrAuthLogic_, false);
}

}  // namespace portico::sdk::koko_openapi
