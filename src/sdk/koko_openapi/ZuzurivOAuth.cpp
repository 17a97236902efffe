/*
 * Holds one application's Koko Open API session: its credentials, its running calls and the
 * delegates that hear the results. Registration comes first, since later calls send the
 * application id it stores. Credential setters pass their values on to the message SDK when that
 * is present. A generic CGI call is filed in apiRequests_ under its number, and its answer is
 * matched by that number before the call is taken out again. A login lacking an open id waits in
 * loginDict_ under its serial until "m_me" answers. Callbacks capture the session weakly, so they
 * do nothing once it is gone.
 */
#include "sdk/koko_openapi/ZuzurivOAuth.h"

#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/config/ZZAppidConvert.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZZAPIRequest.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"
#include "sdk/koko_openapi/net/ZZOpenSDKErrorUtil.h"
#include "sdk/koko_openapi/ui/ZZLoginViewKit.h"
#include "sdk/koko_openapi/ui/ZZWebViewLoadJs.h"

namespace portico::sdk::koko_openapi {

namespace {

// Looks the message SDK up by class name on each use. The result may be null and its members may
// be empty, so callers test both before calling.
std::shared_ptr<KokoApiRegistration> kokoApi(KokoOpenApiContext& context) {
  return context.classes().find<KokoApiRegistration>(kKokoApiClassName);
}

}  // namespace

ZuzurivOAuth::ZuzurivOAuth(KokoOpenApiContext& context) : context_(context) {}

std::shared_ptr<ZuzurivOAuth> ZuzurivOAuth::initWithAppId(
    KokoOpenApiContext& context, std::string_view appId,
    const std::shared_ptr<ZuzurivSessionDelegate>& delegate) {
  // Registration has to wait until a shared_ptr owns the object: it reaches shared_from_this and
  // weak_from_this, which do not work inside the constructor.
  std::shared_ptr<ZuzurivOAuth> session(new ZuzurivOAuth(context));
  session->registerWithAppId(appId, delegate);
  return session;
}

// Uses two forms of the id: the session, the app-to-app layer and the message SDK get converted
// ids, while the configuration and the statistics get the text as the application gave it.
void ZuzurivOAuth::registerWithAppId(std::string_view appId,
                                     const std::shared_ptr<ZuzurivSessionDelegate>& delegate) {
  ZZAppidConvert& convert = context_.appidConvert();
  // Leaves before the observer is added, so a session with a refused id does not react to the
  // application becoming active either.
  if (!convert.InitWithAppId(std::string(appId))) return;
  // Must be stored before setSessionDelegate, which registers the delegate under appId_ and would
  // otherwise register it under an empty id.
  appId_ = convert.GetConnectionAppId();
  setSessionDelegate(delegate);
  auto web = platform::net::URL::parse(context_.settings().webURL);
  // The host of the configured web address becomes the part after "://" in getOwnBaseUrl; an
  // address that cannot be parsed leaves it empty.
  redirectURI_ = web ? web->host() : std::string();
  if (auto koko = kokoApi(context_)) {
    if (koko->registerKokoConnectAppId) koko->registerKokoConnectAppId(*appId_);
    if (koko->registerPluginWithId) koko->registerPluginWithId(*convert.GetMKokoAppId());
  }
  ConfigManager& config = context_.configManager();
  config.setAppid(std::string(appId));
  (void)config.requestConfig();  // always true
  (void)config.requestSDKWebViewConfig();
  context_.dataReport().tallyStart(std::string(appId));
  context_.openApi().setZuzurivAuthorizeState(kZuzurivAuthorizeIdle);
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  // The weak capture matters: a strong one would keep the session alive for as long as the
  // observer is registered.
  becomeActive_ = context_.services().notificationCenter->addObserver(
      platform::kApplicationDidBecomeActiveNotification, nullptr,
      [weak](const platform::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        OpenApi& api = self->context_.openApi();
        // A login handed to Koko that comes back without an answer is over.
        if (api.zuzurivAuhorizeState() == kZuzurivAuthorizeKoko) {
          api.setZuzurivAuthorizeState(kZuzurivAuthorizeIdle);
        }
      });
}

ZuzurivOAuth::~ZuzurivOAuth() {
  StopNotifyNetWork();
  // Not through shared_from_this: the object is going; compare by identity instead.
  OpenApiState& state = context_.openApi().state();
  if (auto session = sessionDelegate_.lock(); session && state.sessionDelegate.lock() == session) {
    state.sessionDelegate.reset();
  }
  // Weak references to this object have already expired when its destructor runs, so this drops a
  // reference to this session but leaves one to another living session in place.
  if (state.oldApi.expired()) state.oldApi.reset();
  // Cancelling leaves the calls filed, hence the separate clear that follows.
  cancelAllAPIRequest();
  apiRequests_.clear();
  context_.webViewLoadJs().cancel();
  // openUrl also gave this request to its caller, so it may outlive the session; emptying the
  // delegate releases the callbacks it holds.
  if (request_) request_->setDelegate({});
}

// Class operations

int32_t ZuzurivOAuth::authorizeState(KokoOpenApiContext& context) {
  return context.openApi().zuzurivAuhorizeState();
}

int32_t ZuzurivOAuth::iphoneKokoVersion(KokoOpenApiContext& context) {
  return context.openApi().kokoVersion();
}

bool ZuzurivOAuth::iphoneKokoInstalled(KokoOpenApiContext& context) {
  return context.openApi().kokoVersion() != 0;
}

bool ZuzurivOAuth::iphonePlazaInstalled(KokoOpenApiContext& context) {
  return context.openApi().plazaVersion() != 0;
}

// Needs Koko version 3 or later on system 7.0 and up, version 2 or later below that. Version 2
// therefore passes on system 6.1 but not on 7.0, and 0 (not installed) never passes.
bool ZuzurivOAuth::iphoneKokoSupportSSOLogin(KokoOpenApiContext& context) {
  const bool seven = ZzApiTool::systemVersion(*context.services().deviceProfile) >= 7.0;
  return context.openApi().kokoVersion() > (seven ? 2 : 1);
}

// As for Koko with higher limits: Plaza version 5 or later from system 7.0 on, version 3 or later
// below it.
bool ZuzurivOAuth::iphonePlazaSupportSSOLogin(KokoOpenApiContext& context) {
  const bool seven = ZzApiTool::systemVersion(*context.services().deviceProfile) >= 7.0;
  return context.openApi().plazaVersion() > (seven ? 4 : 2);
}

bool ZuzurivOAuth::HandleOpenURL(KokoOpenApiContext& context, std::string_view url) {
  return context.openApi().handleOpenURL(url);
}

// The content-URL interface is asked first; the app-to-app layer decides only about URLs which
// that one refuses.
bool ZuzurivOAuth::CanHandleOpenURL(KokoOpenApiContext& context, std::string_view url) {
  if (context.apiInterface().canOpenURL(url)) return true;
  return context.openApi().canHandleOpenURL(url);
}

// The result is returned as unsigned, so a negative code would wrap: -1 would reach the caller as
// 4294967295.
uint32_t ZuzurivOAuth::sendRespMessageToZuzurivApp(KokoOpenApiContext& context,
                                                   const std::shared_ptr<ZuzurivApiResp>& r) {
  return static_cast<uint32_t>(context.apiInterface().sendRespMessageToZuzurivApp(r));
}

// Session state

bool ZuzurivOAuth::isSessionValid() const {
  // The skey and uin pair is enough by itself and has no expiry here. A token counts only with an
  // expiry date strictly later than now; at the very second of expiry, or without a date, the
  // session is invalid.
  if (skey_ && uin_) return true;
  return accessToken_ && expirationDate_ && *expirationDate_ > context_.services().clock->now();
}

// True can also mean the skey and uin pair without an open id, so code that reads openId_ must
// still test it, as openUrl does.
bool ZuzurivOAuth::isOpenIdValid() const { return (skey_ && uin_) || openId_.has_value(); }

// None is passed on as well; that is how logout makes the message SDK forget the id.
void ZuzurivOAuth::setOpenIdValue(const std::optional<std::string>& openId) {
  openId_ = openId;
  if (auto koko = kokoApi(context_); koko && koko->registerKokoConnectOpenId) {
    koko->registerKokoConnectOpenId(openId_);
  }
}

// Like the open id, a cleared token is passed on too, so the message SDK does not go on using the
// old one.
void ZuzurivOAuth::setAccessToken(const std::optional<std::string>& token) {
  accessToken_ = token;
  if (auto koko = kokoApi(context_); koko && koko->registerAccessToken) {
    koko->registerAccessToken(token);
  }
}

// Unlike the token and the open id, only a present uin is passed on, because registerKokoUin takes
// a plain text.
void ZuzurivOAuth::setUin(const std::optional<std::string>& uin) {
  uin_ = uin;
  if (auto koko = kokoApi(context_); uin_ && koko && koko->registerKokoUin) {
    koko->registerKokoUin(*uin_);
  }
}

// A value that is not text clears the stored token, and the answer is still true. The open id may
// be unknown at this point; getOpenIdResponse then repeats the load once it has arrived.
bool ZuzurivOAuth::setEncryToken(const base::Value& token) {
  std::optional<std::string_view> text = token.asString();
  encryToken_ = text ? std::optional<std::string>(*text) : std::nullopt;
  if (encryToken_) context_.webViewLoadJs().loadJS(appId_, openId_, encryToken_);
  return true;
}

void ZuzurivOAuth::setSessionDelegate(const std::shared_ptr<ZuzurivSessionDelegate>& delegate) {
  OpenApi& api = context_.openApi();
  if (!delegate) {
    // The old delegate is looked up before the reset, since the app-to-app layer is told which
    // delegate to unregister.
    api.unRegisterAppSessionDelegate(sessionDelegate_.lock());
    sessionDelegate_.reset();
    return;
  }
  // Held weakly, so the application must keep its delegate alive; once it is gone, results are
  // dropped silently.
  sessionDelegate_ = delegate;
  (void)api.registerApp(appId_.value_or(""), delegate, shared_from_this());  // always true
}

void ZuzurivOAuth::logout(const std::shared_ptr<ZuzurivSessionDelegate>& delegate) {
  // The message SDK is told too: its share links and web shares carry the token and open id.
  setAccessToken(std::nullopt);
  setOpenIdValue(std::nullopt);
  expirationDate_.reset();
  permissions_.clear();
  context_.openApi().clearParam();
  // The delegate is told last: it finds the old credentials gone, and a new login it starts from
  // here is not wiped by the steps above.
  auto session = sessionDelegate_.lock();
  if (session && session->zuzurivDidLogout) {
    session->zuzurivDidLogout();
  } else if (delegate && delegate->zuzurivDidLogout) {
    delegate->zuzurivDidLogout();
  }
}

std::optional<bool> ZuzurivOAuth::handleOpenURL(std::string_view url) {
  if (loginViewKit_ && loginViewKit_->handleOpenURL(url)) return true;
  // The local shared_ptr keeps the delegate alive while the interface works with the raw pointer,
  // which is null when there is no delegate.
  auto session = sessionDelegate_.lock();
  return context_.apiInterface().handleOpenURL(url, session.get());
}

// Requests

std::string ZuzurivOAuth::openApiBase() const { return context_.settings().openApiURL; }

// The parameters are taken by value, so the common ones are added to a copy and the caller's set
// stays as it was.
std::shared_ptr<ZuzurivRequest> ZuzurivOAuth::openUrl(const std::string& url, RequestParams params,
                                                      const std::string& httpMethod,
                                                      ZuzurivRequestDelegate delegate) {
  params.set("format", std::string("json"));
  params.set("oauth_consumer_key", appId_.value_or(""));
  // A session can be valid through skey and uin without any token, hence the second test before
  // dereferencing.
  if (isSessionValid() && accessToken_) params.set("access_token", *accessToken_);
  if (isOpenIdValid() && openId_) params.set("openid", *openId_);
  // Only the newest request reports: the previous one loses its delegate here, though it is not
  // cancelled. Callers that need several answers must wait for each before starting the next.
  if (request_) request_->setDelegate({});
  request_ = ZuzurivRequest::getRequestWithParams(context_.services().urlLoader, params, httpMethod,
                                                  std::move(delegate), url);
  request_->connect();
  return request_;
}

// The "method" entry names the operation and becomes the end of the address, always sent as GET.
// Without it, or when it has no text form, no request is made and the result is null.
std::shared_ptr<ZuzurivRequest> ZuzurivOAuth::requestWithParams(RequestParams params,
                                                                ZuzurivRequestDelegate delegate) {
  std::optional<ParamValue> method = params.take("method");
  if (!method) return nullptr;
  std::optional<std::string> name = RequestParams::textForm(*method);
  if (!name) return nullptr;
  return requestWithMethodName(*name, std::move(params), "GET", std::move(delegate));
}

std::shared_ptr<ZuzurivRequest> ZuzurivOAuth::requestWithMethodName(
    const std::string& method, RequestParams params, const std::string& httpMethod,
    ZuzurivRequestDelegate delegate) {
  // Without a configured base address there is nothing to call, so callers must be ready for null.
  if (openApiBase().empty()) {
    context_.unconfigured().skip("KokoOpenApiURL");
    return nullptr;
  }
  return openUrl(openApiBase() + "/" + method, std::move(params), httpMethod, std::move(delegate));
}

std::shared_ptr<ZuzurivRequest> ZuzurivOAuth::requestWithGraphPath(
    const std::string& graphPath, RequestParams params, const std::string& httpMethod,
    ZuzurivRequestDelegate delegate) {
  if (openApiBase().empty()) {
    context_.unconfigured().skip("KokoOpenApiURL");
    return nullptr;
  }
  // Graph paths sit below "/oauth2.0/", unlike method names, which follow the base directly:
  // "m_me" becomes the base plus "/oauth2.0/m_me".
  return openUrl(openApiBase() + "/oauth2.0/" + graphPath, std::move(params), httpMethod,
                 std::move(delegate));
}

void ZuzurivOAuth::zuzurivDialogLogin(const std::string& token, platform::WallTime expirationDate) {
  // Token and expiry are set before the request so that the session already counts as valid when
  // openUrl adds the credentials.
  setAccessToken(token);
  expirationDate_ = expirationDate;
  ZuzurivRequestDelegate d;
  // The session owns the request and the request owns these callbacks; a strong capture would
  // close a cycle.
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  d.didLoad = [weak](ZuzurivRequest&, const base::Value&, const base::Bytes& body) {
    auto self = weak.lock();
    if (!self) return;
    base::DictionaryRef json = jsonObjectOfBody(ZuzurivRequest::bodyText(body));
    auto session = self->sessionDelegate_.lock();
    if (json->empty()) {
      if (session && session->zuzurivDidNotLogin) session->zuzurivDidNotLogin(false);
      return;
    }
    const base::Value openid = json->get("openid");
    self->openId_ =
        openid.asString() ? std::optional<std::string>(*openid.asString()) : std::nullopt;
    if (session && session->zuzurivDidLogin) session->zuzurivDidLogin();
  };
  requestWithGraphPath("m_me", RequestParams{{"access_token", token}}, "GET", std::move(d));
}

std::string ZuzurivOAuth::getOwnBaseUrl() const {
  return "zuzuriv" + appId_.value_or("") + "://" + redirectURI_;
}

// Generic CGI calls and the registry

std::shared_ptr<ZZAPIRequest> ZuzurivOAuth::cgiRequestWithURL(
    const std::string& url, const std::string& method, const RequestParams& params,
    const ZZAPIRequestDelegate& callback) {
  auto request = std::make_shared<ZZAPIRequest>(url, method);
  for (const auto& [key, value] : params.entries()) request->setObject(value, key);
  // The caller gets the request only when its call was started. Null means an invalid session or
  // open id, a refused tryLoad, an empty address or a method other than GET and POST.
  return sendAPIRequest(request, callback) ? request : nullptr;
}

bool ZuzurivOAuth::sendAPIRequest(const std::shared_ptr<ZZAPIRequest>& request,
                                  const ZZAPIRequestDelegate& callback) {
  // Checked before tryLoad, so a call refused for lack of a session leaves the request untouched.
  if (!request || !isSessionValid() || !isOpenIdValid()) return false;
  if (!request->tryLoad()) return false;
  const std::string url = request->apiURL().value_or("");
  // Compared in upper case, so "post" is accepted and sent as "POST".
  const std::string method = base::text::toUpper(request->method().value_or(""));
  if (url.empty() || (method != "GET" && method != "POST")) return false;
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  auto call = APIBase::create(
      context_.apiCalls(),
      [weak](const std::shared_ptr<APIResponse>& r) {
        if (auto self = weak.lock()) self->onCGIRequestDidResponse(r);
      },
      method, request->paramUserData());
  call->setOwner(weak_from_this());
  call->openUrl(url, accessToken_, openId_, appId_, request->params());
  call->setCgiRequest(request);
  // The answer finds its call by this number alone, so the call has to be filed before the answer
  // arrives; an answer with an unknown number is dropped.
  const std::string key = std::to_string(call->seq());
  apiRequests_[key] = call;
  // The key and the link to the session belong to the request only while its call is filed;
  // deleteAPIRequestBySeq takes both back.
  request->setRequestKey(key);
  request->setZuzurivOAuth(weak_from_this());
  request->setCallback(callback);
  return true;
}

void ZuzurivOAuth::onCGIRequestDidResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  // Only an answer with code 0 is converted; one that already carries another code keeps it.
  if (response->retCode == 0) ZZOpenSDKErrorUtil::apiResponseConvert(response);
  const std::string key = std::to_string(response->seq);
  auto it = apiRequests_.find(key);
  if (it == apiRequests_.end()) return;
  // The request's callback may cancel or remove this very call. The copy keeps the call alive
  // meanwhile, and the removal afterwards goes by key because the iterator may no longer be valid.
  std::shared_ptr<APIBase> call = it->second;
  if (auto request = call->cgiRequest()) request->apiBaseDidResponse(*call, response);
  deleteAPIRequestBySeq(key);
}

// Keys are texts, so "first" means text order, not starting order: of calls 9 and 10 with the same
// user data, "10" sorts before "9" and is cancelled. Two separate dictionaries with equal contents
// do not match, while two plain values of 7 do, and a call without user data is never found.
bool ZuzurivOAuth::cancel(const base::Value& userData) {
  for (auto it = apiRequests_.begin(); it != apiRequests_.end(); ++it) {
    const base::Value& held = it->second->userData();
    // Identity: the same shared container, or the same plain value.
    const bool same =
        held.isArray() || held.isDictionary()
            ? (held.peekArray() && held.peekArray() == userData.peekArray()) ||
                  (held.peekDictionary() && held.peekDictionary() == userData.peekDictionary())
            : !held.isNull() && held == userData;
    if (!same) continue;
    std::shared_ptr<APIBase> call = it->second;
    // Taken out before it is cancelled, so that anything cancelling sets off finds the call no
    // longer filed; the local pointer keeps it alive.
    apiRequests_.erase(it);
    call->cancel();
    return true;
  }
  return false;
}

// Leaves the entries in the registry, because erasing inside this loop would invalidate its
// iterator.
void ZuzurivOAuth::cancelAllAPIRequest() {
  for (auto& [key, call] : apiRequests_) call->cancel();
}

void ZuzurivOAuth::addAPIRequest(const std::shared_ptr<APIBase>& call) {
  // With an owner the call can have itself removed through deleteAPIRequestBySeq when it is done.
  call->setOwner(weak_from_this());
  apiRequests_[std::to_string(call->seq())] = call;
}

// An unknown key does nothing, so this may follow a callback that has already removed the call.
void ZuzurivOAuth::deleteAPIRequestBySeq(const std::string& key) {
  auto it = apiRequests_.find(key);
  if (it == apiRequests_.end()) return;
  // The call may be delivering this answer; it keeps itself alive until that returns.
  std::shared_ptr<APIBase> call = std::move(it->second);
  apiRequests_.erase(it);
  if (auto request = call->cgiRequest()) {
    request->setRequestKey(std::nullopt);
    request->setZuzurivOAuth({});
  }
}

void ZuzurivOAuth::cancelWithRequestKey(const std::string& key) {
  auto it = apiRequests_.find(key);
  if (it == apiRequests_.end()) return;
  // Handler and delegate are emptied first so that cancelling cannot deliver a last answer to
  // them.
  it->second->setHandler({});
  it->second->setDelegate({});
  it->second->cancel();
  deleteAPIRequestBySeq(key);
}

bool ZuzurivOAuth::getOpenId(const std::string& serial) {
  // Text that is not a number gives 0 and is refused below.
  const int64_t value = std::atoll(serial.c_str());
  if (!isSessionValid() || value == 0 || openApiBase().empty()) return false;
  RequestParams params;
  params.set("format", std::string("json"));
  params.set("oauth_consumer_key", appId_.value_or(""));
  if (accessToken_) params.set("access_token", *accessToken_);
  if (isOpenIdValid() && openId_) params.set("openid", *openId_);
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  // This key must equal the text addPendingLogin filed the login under, so serials have to be
  // plain decimals within 32 bits: "42" stays "42", but "042" also becomes "42" and would miss its
  // login.
  const std::string key = std::to_string(static_cast<int32_t>(value));
  auto call = APIBase::create(
      context_.apiCalls(),
      [weak, key](const std::shared_ptr<APIResponse>& r) {
        auto self = weak.lock();
        if (!self) return;
        // The answer carries the login serial as its number.
        if (r) r->seq = std::atoi(key.c_str());
        self->getOpenIdResponse(r);
        self->openIdCalls_.erase(key);
      },
      "GET");
  // Filed before the start, so that even an immediate answer finds the entry to erase. The
  // separate map keeps these look-ups out of reach of cancel and cancelAllAPIRequest.
  openIdCalls_[key] = call;
  call->openUrl(openApiBase() + "/oauth2.0/m_me", accessToken_, std::nullopt, appId_,
                std::move(params));
  return true;
}

void ZuzurivOAuth::getOpenIdResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  base::DictionaryRef json = response->jsonResponse;
  // The body may come wrapped in "callback( … );", which is not JSON by itself, so the raw text is
  // unwrapped and parsed here. The result is never null, which the tests below rely on.
  if (!json || json->empty()) json = jsonObjectOfBody(response->message.value_or(""));
  const std::string key = std::to_string(response->seq);
  auto it = loginDict_.find(key);
  if (it == loginDict_.end()) return;
  std::shared_ptr<ZuzurivLoginDelegate> delegate = it->second.lock();
  // Erased before anyone is told: each login ends once, and the delegate may start another from
  // its callback. The delegate can be gone by now; the open id is stored all the same.
  loginDict_.erase(it);
  if (json->empty()) {
    // No JSON at all (a failure or a body that is none): the login still ends for its delegate.
    if (delegate && delegate->zuzurivDidNotLogin) delegate->zuzurivDidNotLogin(false);
    return;
  }
  const base::Value openid = json->get("openid");
  if (openid.asString() && !openid.asString()->empty()) {
    // The login that asked had no open id: the message SDK and the encrypted token's store get
    // this user's now.
    setOpenIdValue(std::string(*openid.asString()));
    if (encryToken_) context_.webViewLoadJs().loadJS(appId_, openId_, encryToken_);
    if (delegate && delegate->zuzurivDidLogin) delegate->zuzurivDidLogin();
  } else if (delegate && delegate->zuzurivDidNotLogin) {
    delegate->zuzurivDidNotLogin(false);
  }
}

// The login is held weakly, so whoever starts it must keep its delegate alive until the answer. A
// serial used again replaces the earlier login.
void ZuzurivOAuth::addPendingLogin(const std::string& serial,
                                   std::weak_ptr<ZuzurivLoginDelegate> delegate) {
  loginDict_[serial] = std::move(delegate);
}

void ZuzurivOAuth::openSDKWebViewKokoShareEnable() {
  context_.configManager().setSdkWebViewConfigEnable(1);
}

bool ZuzurivOAuth::zuzurivNeedPerformIncrAuth(const std::optional<std::string>& scope,
                                              const std::vector<std::string>& permissions) {
  if (permissions.empty()) return true;
  auto session = sessionDelegate_.lock();
  // The delegate is asked only when it has both this question and zuzurivDidUpdate, the operation
  // that would tell it of a successful update; in the other cases the answer is true.
  if (!session || !session->zuzurivNeedPerformIncrAuth || !session->zuzurivDidUpdate) return true;
  return session->zuzurivNeedPerformIncrAuth(scope, permissions);
}

// Same rule as for the incremental authorization, but with no permissions to check and no scope to
// pass.
bool ZuzurivOAuth::zuzurivNeedPerformReAuth() {
  auto session = sessionDelegate_.lock();
  if (!session || !session->zuzurivNeedPerformReAuth || !session->zuzurivDidUpdate) return true;
  return session->zuzurivNeedPerformReAuth(std::nullopt);
}

void ZuzurivOAuth::zuzurivDidLogin() {
  // Set to idle before the delegate is called; done afterwards, it would overwrite the state of a
  // new login started from the callback.
  context_.openApi().setZuzurivAuthorizeState(kZuzurivAuthorizeIdle);
  auto session = sessionDelegate_.lock();
  if (!session) return;
  if (session->zuzurivDidLogin) session->zuzurivDidLogin();
  // Read after the callback: when the delegate logs out from within it, the open id is gone and no
  // account is set.
  if (openId_ && !openId_->empty()) context_.dataReport().tallySetAccount(*openId_);
}

void ZuzurivOAuth::zuzurivDidNotLogin(bool cancelled) {
  context_.openApi().setZuzurivAuthorizeState(kZuzurivAuthorizeIdle);
  auto session = sessionDelegate_.lock();
  if (session && session->zuzurivDidNotLogin) session->zuzurivDidNotLogin(cancelled);
}

void ZuzurivOAuth::zuzurivDidNotNetWork() {
  context_.openApi().setZuzurivAuthorizeState(kZuzurivAuthorizeIdle);
  auto session = sessionDelegate_.lock();
  if (session && session->zuzurivDidNotNetWork) session->zuzurivDidNotNetWork();
}

void ZuzurivOAuth::zuzurivDidUpdate() {
  context_.openApi().setZuzurivAuthorizeState(kZuzurivAuthorizeIdle);
  auto session = sessionDelegate_.lock();
  if (session && session->zuzurivDidUpdate) session->zuzurivDidUpdate();
}

void ZuzurivOAuth::zuzurivFailedUpdate(int32_t reason) {
  auto session = sessionDelegate_.lock();
  if (session && session->zuzurivFailedUpdate) session->zuzurivFailedUpdate(reason);
}

// Made once and kept by the session, because pending logins hold their delegates weakly and a
// temporary one would vanish before the result. Its own callbacks hold the session weakly to avoid
// a cycle. Its other operations stay empty, so it takes no part in choosing permissions or
// reporting actions.
std::shared_ptr<ZuzurivLoginDelegate> ZuzurivOAuth::loginDelegate() {
  if (!forwardingDelegate_) {
    forwardingDelegate_ = std::make_shared<ZuzurivLoginDelegate>();
    std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
    forwardingDelegate_->zuzurivDidLogin = [weak] {
      if (auto self = weak.lock()) self->zuzurivDidLogin();
    };
    forwardingDelegate_->zuzurivDidNotLogin = [weak](bool cancelled) {
      if (auto self = weak.lock()) self->zuzurivDidNotLogin(cancelled);
    };
    forwardingDelegate_->zuzurivDidNotNetWork = [weak] {
      if (auto self = weak.lock()) self->zuzurivDidNotNetWork();
    };
  }
  return forwardingDelegate_;
}

// Answer formats

base::DictionaryRef ZuzurivOAuth::parseURLParams(std::string_view query) {
  auto result = base::Dictionary::make();
  forEachQueryPiece(query, [&result](std::string_view piece) {
    size_t eq = piece.find('=');
    // A piece without "=" is dropped rather than stored with an empty value.
    if (eq == std::string_view::npos) return;
    std::string_view rawValue = piece.substr(eq + 1);
    // The value ends at a second "=": "x=1=2" gives "1" for "x". A literal "=" in a value must
    // therefore arrive percent-encoded.
    if (size_t second = rawValue.find('='); second != std::string_view::npos) {
      rawValue = rawValue.substr(0, second);
    }
    std::optional<std::string> value = URLDecodedString(rawValue);
    // Only the value is decoded, the key is stored as it came. A value that cannot be decoded
    // becomes an empty text, so its key is still present.
    result->set(piece.substr(0, eq), value ? base::Value(*value) : base::Value(std::string()));
  });
  return result;
}

std::optional<std::string> ZuzurivOAuth::stringByZZOSDKReplacingHtmlEscapes(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = *text;
  auto replaceAll = [&s](std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement is never scanned again by the
    // same rule.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  // The two characters backslash and n become a line break, and this must run before "&#92;" is
  // replaced: "&#92;n" then ends as a backslash followed by n, not as a line break.
  replaceAll("\\n", "\n");
  replaceAll("&#92;", "\\");
  replaceAll("&#39;", "'");
  replaceAll("&quot;", "\"");
  replaceAll("&lt;", "<");
  replaceAll("&gt;", ">");
  return s;
}

base::DictionaryRef ZuzurivOAuth::jsonObjectOfBody(std::string_view body) {
  std::string_view text = body;
  if (text.rfind("callback", 0) == 0) {
    const size_t length = base::text::utf16Length(text);
    // The wrapper takes 13 units, so a shorter text cannot hold it and the subtraction below would
    // wrap around.
    if (length < 13) return base::Dictionary::make();
    // Drops 10 units in front and 3 at the end. For callback( {"a":1} ); the length is 20, so 7
    // units from position 10 remain: {"a":1}. Length and cut both count UTF-16 units; mixing in
    // byte counts would shift the cut after non-ASCII text.
    text = base::text::substringUtf16(text, 10, length - 13);
  }
  auto parsed = platform::JSONSerialization::JSONObjectWithData(
      text, platform::JSONReadingOptions{.mutableContainers = true});
  // Valid JSON that is no object, such as an array, counts as a failure too. Callers get an empty
  // dictionary instead of null and test only for emptiness.
  base::DictionaryRef dictionary = parsed.ok() ? parsed->asDictionary() : nullptr;
  return dictionary ? dictionary : base::Dictionary::make();
}

}  // namespace portico::sdk::koko_openapi
