#include "plugins/social/LumoOpAccount.h"

#include <utility>

#include "container/PluginResult.h"
#include "plugins/social/SocialValues.h"
#include "sdk/account/api/OpAccountFacade.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;

namespace {

// The shipped application's key and secret at the operator's platform, kept as the defaults of
// the settings.
constexpr const char* kDefaultAppKey = "1000012345";
constexpr const char* kDefaultSecret = "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e";

// Copies `from[fromKey]` to `to[toKey]` when present.
void copyField(const base::DictionaryRef& from, std::string_view fromKey, base::Dictionary& to,
               std::string_view toKey) {
  if (!from) return;
  if (const base::Value* value = from->find(fromKey)) to.set(toKey, *value);
}

}  // namespace

LumoOpAccount::LumoOpAccount(const container::PluginContext& context) : SocialPlugin(context) {
  registerAction("doOpAccountRegister", &LumoOpAccount::doOpAccountRegister);
}

LumoOpAccount::~LumoOpAccount() { alive_.invalidate(); }

std::string LumoOpAccount::appKey() const {
  return social::settingText(settings(), "AppKey", kDefaultAppKey);
}

std::string LumoOpAccount::appSecret() const {
  return social::settingText(settings(), "AppSecret", kDefaultSecret);
}

void LumoOpAccount::doOpAccountRegister(base::Array& arguments, base::Dictionary&) {
  const std::shared_ptr<sdk::account::OpAccountFacade>& sdk = context().services.account;
  // A login of a document that has gone has nobody to tell: none is started.
  if (!login_.keep(*this, social::popCallbackId(arguments), [this] {
        if (opAccount_) opAccount_->cancelLogin();
      })) {
    return;
  }
  pageFailure_.reset();
  if (!sdk) return;  // without the account SDK there is no login to start
  std::weak_ptr<LumoOpAccount> alive = alive_.weak();
  sdk::account::OpAccountDelegate delegate;
  delegate.opAccountDidAuthCallBack = [this, alive](const base::DictionaryRef& info) {
    if (alive.lock()) opAccountDidAuthCallBack(info);
  };
  delegate.finishLodingWithResult = [this, alive](sdk::account::OpAccountClient&,
                                                  const base::Value& result, const std::string&) {
    if (alive.lock()) finishLodingWithResult(result);
  };
  delegate.authorizeViewDidFailWithErrorInfo = [this, alive](const base::Error& error) {
    if (alive.lock()) authorizeViewDidFailWithErrorInfo(error);
  };
  delegate.failLodingWithError = [this, alive](sdk::account::OpAccountClient&,
                                               const base::Error& error, const std::string&) {
    if (alive.lock()) failLodingWithError(error);
  };
  delegate.authorizeViewDidCancel = [this, alive] {
    if (alive.lock()) authorizeViewDidCancel();
  };
  delegate.opAccountDidLogOut = [] {};
  opAccount_ = sdk->accountFor(appKey(), appSecret(), std::move(delegate));
  opAccount_->setRootViewController(appViewController());
  opAccount_->authorizeLogin(true);
}

bool LumoOpAccount::acceptAccountReplyURL(std::string_view url) {
  return opAccount_ && opAccount_->handleOpenURL(url);
}

void LumoOpAccount::opAccountDidAuthCallBack(const base::DictionaryRef& info) {
  pageFailure_.reset();  // the login page got through after all
  loginEntity_ = base::Dictionary::make();
  copyField(info, "accessToken", *loginEntity_, "access_token");
  copyField(info, "atExpiresIn", *loginEntity_, "expires_in");
  copyField(info, "openId", *loginEntity_, "openid");
  int64_t result = info ? info->get("result").intValue() : 0;
  if (result != 0) {
    userInfo_ = base::Dictionary::make();
    answer(result, false);
    return;
  }
  base::Value token = info ? info->get("accessToken") : base::Value();
  std::optional<std::string_view> text = token.asString();
  opAccount_->getUserInfoWithToken(text ? std::string(*text) : std::string(), "GetUserInfo");
}

void LumoOpAccount::finishLodingWithResult(const base::Value& profile) {
  base::DictionaryRef fields = profile.asDictionary();
  userInfo_ = base::Dictionary::make();
  copyField(loginEntity_, "openid", *userInfo_, "openid");
  copyField(fields, "nickName", *userInfo_, "nickname");
  copyField(fields, "gender", *userInfo_, "sex");
  copyField(fields, "userIconUrl", *userInfo_, "headimgurl");
  int64_t result = fields ? fields->get("result").intValue() : 0;
  answer(result, result == 0);
}

void LumoOpAccount::failLodingWithError(const base::Error& error) {
  // The profile could not be fetched: the login ends without it, the tokens stay in the answer.
  userInfo_ = base::Dictionary::make();
  answer(error.code(), false);
}

void LumoOpAccount::authorizeViewDidFailWithErrorInfo(const base::Error& error) {
  const bool loginEnded = error.domain() == sdk::account::kOpAccountConnectionErrorDomain ||
                          error.domain() == sdk::account::kOpAccountErrorDomain;
  if (!loginEnded) {
    // A page of the login failed to load, but the login screen stays: the user may try again and
    // log in, or give up. The page's call waits for that outcome.
    pageFailure_ = error;
    return;
  }
  answerFailure(error);
}

void LumoOpAccount::authorizeViewDidCancel() {
  // A plain cancel is no answer; after a load failure, the failure is how the login ended.
  if (std::optional<base::Error> failure = std::exchange(pageFailure_, std::nullopt)) {
    answerFailure(*failure);
  }
}

void LumoOpAccount::answerFailure(const base::Error& error) {
  loginEntity_ = base::Dictionary::make();
  userInfo_ = base::Dictionary::make();
  // The error carries no platform result: its own code stands for it (-1000 without network).
  answer(error.code(), false);
}

void LumoOpAccount::answer(int64_t state, bool succeeded) {
  base::DictionaryRef reply = base::Dictionary::make();
  reply->set("state", state);
  reply->set("loginEntity", loginEntity_);
  reply->set("userInfo", userInfo_);
  std::string text = getJSONStringWidthDictionary(reply);
  if (succeeded) {
    callSuccessResult(text);
  } else {
    callErrorResult(text);
  }
}

std::string LumoOpAccount::getJSONStringWidthDictionary(const base::DictionaryRef& dictionary) {
  return social::prettyJSON(base::Value(dictionary ? dictionary : base::Dictionary::make()));
}

void LumoOpAccount::callSuccessResult(std::string_view message) {
  if (!login_.empty()) answerSuccess(message, login_.take());
}

void LumoOpAccount::callErrorResult(std::string_view message) {
  if (!login_.empty()) answerError(message, login_.take());
}

}  // namespace portico::plugins
