#include "plugins/social/ParleyAccount.h"

#include <utility>

#include "base/Text.h"
#include "container/ContainerResources.h"
#include "container/PluginResult.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/RunLoop.h"
#include "plugins/social/SocialValues.h"
#include "sdk/parley/api/PYApiFacade.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;

namespace {

constexpr const char* kParleyDefaultSecret = "5e0b7d2a9c4f1e8630a7b5d2c9e41f08";
constexpr const char* kDefaultOpenAPIURL = "https://api.parley.invalid";

// A query value from another party: only unreserved characters stay, so a code or token cannot
// add parameters.
std::string escaped(std::string_view value) {
  return base::text::percentEscape(value, "!$&'()*+,/:;=?@#[]");
}

// A reply body as JSON; null when it is not.
base::Value parsed(const base::Bytes& body) {
  platform::JSONReadingOptions options;
  options.mutableContainers = true;
  base::Result<base::Value> value = platform::JSONSerialization::JSONObjectWithData(
      std::span<const uint8_t>(body.data(), body.size()), options);
  return value.ok() ? *value : base::Value();
}

}  // namespace

ParleyAccount::ParleyAccount(const container::PluginContext& context) : SocialPlugin(context) {
  registerAction("login", &ParleyAccount::login);
}

ParleyAccount::~ParleyAccount() { alive_.invalidate(); }

std::string ParleyAccount::appSecret() const {
  return social::settingText(settings(), "AppSecret", kParleyDefaultSecret);
}

std::string ParleyAccount::openAPIURL() const {
  std::string url = social::settingText(settings(), "OpenAPIURL", kDefaultOpenAPIURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string ParleyAccount::appId() const {
  return social::settingText(context().resources()->registrations(), "ParleyAppId", "");
}

void ParleyAccount::login(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = social::popCallbackId(arguments);
  const std::shared_ptr<sdk::parley::PYApiFacade>& parley = context().services.parley;
  if (parley && parley->isPYAppInstalled()) {
    // A login of a document that has gone has nobody to tell: Parley is not asked.
    if (!login_.keep(*this, std::move(callbackId), [this] { endLogin(); })) return;
    state_ = social::optionalText(options, "state");
    scope_ = social::optionalText(options, "scope");
    if (std::shared_ptr<container::ReplySlots> slots = context().replySlots.lock()) {
      if (std::shared_ptr<ParleyAccount> self = weak_from_this().lock()) {
        slots->setParleyAccount(self);
      }
    }
    sdk::parley::api::SendAuthReq request;
    request.scope = scope_;
    request.state = state_;
    (void)parley->sendReq(request);  // the answer comes through the application delegate
    return;
  }
  // The refusal answers this call; a login already waiting for Parley keeps waiting.
  base::DictionaryRef answer = base::Dictionary::make({{"responseCode", -6}});
  if (std::optional<std::string> message =
          social::optionalText(options, "errorMsgWidthNoInstalled")) {
    answer->set("responseMsg", *message);
  }
  answerError(getJSONStringWidthDictionary(answer), callbackId);
}

std::string ParleyAccount::getJSONStringWidthDictionary(const base::DictionaryRef& dictionary) {
  return social::prettyJSON(base::Value(dictionary ? dictionary : base::Dictionary::make()));
}

void ParleyAccount::callSuccessResult(std::string_view message) {
  if (!login_.empty()) answerSuccess(message, login_.take());
}

void ParleyAccount::callErrorResult(std::string_view message) {
  if (!login_.empty()) answerError(message, login_.take());
}

void ParleyAccount::endLogin() {
  getAccessToken_ = false;
  getUserInfo_ = false;
  if (!connection_) return;
  connection_->cancel();
  // Released on the loop's next turn, as doNewWork does: this may run inside one of its callbacks.
  context().mainRunLoop().deleteSoon(std::move(connection_));
}

void ParleyAccount::getUserInfo(const sdk::parley::SendAuthResp& response) {
  // An authorization for a login that has had its answer (Parley answering twice, or after a
  // cancel) has nobody to tell: nothing is fetched for it.
  if (login_.empty()) return;
  getAccessToken_ = true;
  accessData_.clear();
  getUserInfo_ = false;
  doNewWork(openAPIURL() + "/oauth2/access_token?appid=" + escaped(appId()) +
            "&secret=" + escaped(appSecret()) + "&code=" + escaped(response.code) +
            "&grant_type=authorization_code");
}

void ParleyAccount::doNewWork(const std::string& urlText) {
  std::optional<platform::net::URL> url = platform::net::URL::parse(urlText);
  if (!url) {
    connectionDidFailWithError(base::Error::withDescription(
        "NSURLErrorDomain", -1000, "The Parley open platform's address is not a URL."));
    return;
  }
  platform::net::URLRequest request(
      *url, platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, 60.0);
  request.setHTTPMethod("GET");
  // Both replies are kept in memory: a server past the limits fails the login as a network
  // failure does.
  request.applyInMemoryDefaults();
  std::weak_ptr<ParleyAccount> alive = alive_.weak();
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveData = [this, alive](std::span<const uint8_t> data) {
    if (!alive.lock()) return;
    if (getAccessToken_) accessData_.insert(accessData_.end(), data.begin(), data.end());
    if (getUserInfo_) userInfoData_.insert(userInfoData_.end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [this, alive] {
    if (alive.lock()) connectionDidFinishLoading();
  };
  delegate.didFailWithError = [this, alive](const base::Error& error) {
    if (alive.lock()) connectionDidFailWithError(error);
  };
  // A new request replaces the connection of the one that just ended (or of an earlier login).
  std::unique_ptr<platform::net::URLConnection> previous = std::move(connection_);
  connection_ = context().platform.urlLoader->start(request, std::move(delegate));
  if (previous) context().mainRunLoop().deleteSoon(std::move(previous));
}

void ParleyAccount::connectionDidFinishLoading() {
  if (getAccessToken_) {
    getAccessToken_ = false;
    base::Value token = parsed(accessData_);
    base::DictionaryRef fields = token.asDictionary();
    base::Value accessToken = fields ? fields->get("access_token") : base::Value();
    base::Value openId = fields ? fields->get("openid") : base::Value();
    if (!accessToken.isString() || !openId.isString()) {
      // No token to ask with: the reply itself is the answer.
      base::DictionaryRef answer = base::Dictionary::make(
          {{"state", 0}, {"responseMsg", std::string(accessData_.begin(), accessData_.end())}});
      callErrorResult(getJSONStringWidthDictionary(answer));
      return;
    }
    getUserInfo_ = true;
    userInfoData_.clear();
    doNewWork(openAPIURL() + "/oauth2/userinfo?access_token=" + escaped(*accessToken.asString()) +
              "&openid=" + escaped(*openId.asString()));
    return;
  }
  base::Value entity = parsed(accessData_);
  base::Value user = parsed(userInfoData_);
  base::DictionaryRef reply = base::Dictionary::make();
  reply->set("state", 0);
  reply->set("loginEntity", entity.isDictionary() ? entity : base::Value(base::Dictionary::make()));
  reply->set("userInfo", user.isDictionary() ? user : base::Value(base::Dictionary::make()));
  callSuccessResult(getJSONStringWidthDictionary(reply));
}

void ParleyAccount::connectionDidFailWithError(const base::Error& error) {
  getAccessToken_ = false;
  getUserInfo_ = false;
  base::DictionaryRef answer =
      base::Dictionary::make({{"state", 0}, {"responseMsg", error.localizedDescription()}});
  callErrorResult(getJSONStringWidthDictionary(answer));
}

}  // namespace portico::plugins
