#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/social/PendingCall.h"
#include "plugins/social/SocialPlugin.h"

namespace portico::sdk::account {
class OpAccountClient;
}

namespace portico::plugins {

// The page's login with the operator's account ("doOpAccountRegister"): a new account object of
// the account SDK per login, presenting its login on the application's view controller; after a
// successful authorization the user's profile; the page is answered with the LoginReply
// {state, loginEntity {access_token, expires_in, openid}, userInfo {openid, nickname, sex,
// headimgurl}} as pretty JSON, through the success callback when the state is 0. Each call is
// answered once, with the login's outcome: a load failure of the login page, which stays up for
// another try, is the answer only when the user then cancels; a cancelled login without one
// leaves the page unanswered. A new call replaces the waiting one, which then stays unanswered.
// The login belongs to the document that asked for it: when that document ends while the login
// waits, the login is given up as the user's Cancel would (its screen closes, nobody is answered);
// the end of a document whose call was replaced leaves the newer login alone. Settings (its
// Portico.plist entry): "AppKey" (ten digits) and "AppSecret" (never logged). Main thread only.
class LumoOpAccount : public social::SocialPlugin, public container::AccountReplyHandler {
 public:
  explicit LumoOpAccount(const container::PluginContext& context);
  ~LumoOpAccount() override;

  // Page action.
  void doOpAccountRegister(base::Array& arguments, base::Dictionary& options);

  // The account SDK's answers.
  void opAccountDidAuthCallBack(const base::DictionaryRef& info);
  void finishLodingWithResult(const base::Value& profile);
  void failLodingWithError(const base::Error& error);
  void authorizeViewDidFailWithErrorInfo(const base::Error& error);
  void authorizeViewDidCancel();

  // AccountReplyHandler.
  bool acceptAccountReplyURL(std::string_view url) override;

  // Answer the waiting call (none after its answer).
  void callSuccessResult(std::string_view message);
  void callErrorResult(std::string_view message);
  std::string getJSONStringWidthDictionary(const base::DictionaryRef& dictionary);

  // The call waiting for the login's outcome; empty when none waits.
  const std::string& callBackId() const { return login_.id(); }
  const std::shared_ptr<sdk::account::OpAccountClient>& opAccount() const { return opAccount_; }
  const base::DictionaryRef& loginEntity() const { return loginEntity_; }
  const base::DictionaryRef& userInfo() const { return userInfo_; }
  std::string appKey() const;
  std::string appSecret() const;

 private:
  void answer(int64_t state, bool succeeded);
  // The error answer of a failed login: state = the error's code, empty tokens and profile.
  void answerFailure(const base::Error& error);

  std::shared_ptr<sdk::account::OpAccountClient> opAccount_;
  social::PendingCall login_;
  base::DictionaryRef loginEntity_ = base::Dictionary::make();
  base::DictionaryRef userInfo_ = base::Dictionary::make();
  // The login page's last load failure while it stays up: the answer if the user gives up.
  std::optional<base::Error> pageFailure_;
  platform::WeakFactory<LumoOpAccount> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
