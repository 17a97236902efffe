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

namespace portico::platform::net {
class URLConnection;
}

namespace portico::plugins {

// The page's login with Parley ("login"): Parley's authorization code (through the Parley
// application; the plug-in waits in the application delegate's parleyAccount slot), then two
// HTTPS requests to Parley's open platform, the code for an access token and the token for the
// user's profile, answered as the LoginReply {state: 0, loginEntity, userInfo} (pretty JSON).
// Settings (its Portico.plist entry): "AppSecret" (the Parley application secret) and
// "OpenAPIURL" (the open platform's base); the application id is "ParleyAppId" of the
// registrations its context's resources read (ContainerResources::registrations). Each call is
// answered once: a later answer of Parley or of the open platform for a call already answered
// reaches nobody, and an authorization that arrives when no call waits fetches nothing. A login
// refused because Parley is missing answers its own call; one waiting for Parley keeps waiting.
// The login belongs to the document that asked for it: when that document ends, it waits no more
// and a request to the open platform under way for it is cancelled. Main thread only.
class ParleyAccount : public social::SocialPlugin,
                      public container::ParleyAccountHandler,
                      public std::enable_shared_from_this<ParleyAccount> {
 public:
  explicit ParleyAccount(const container::PluginContext& context);
  ~ParleyAccount() override;

  // Page action.
  void login(base::Array& arguments, base::Dictionary& options);

  // ParleyAccountHandler.
  std::string getJSONStringWidthDictionary(const base::DictionaryRef& dictionary) override;
  void callErrorResult(std::string_view message) override;
  void getUserInfo(const sdk::parley::SendAuthResp& response) override;

  void callSuccessResult(std::string_view message);
  // Starts one GET request of `url`.
  void doNewWork(const std::string& url);

  // The call waiting for the login's outcome; empty when none waits.
  const std::string& callBackId() const { return login_.id(); }
  bool getAccessToken() const { return getAccessToken_; }
  bool getUserInfoFlag() const { return getUserInfo_; }
  // The settings' values (their defaults when absent).
  std::string appSecret() const;
  std::string openAPIURL() const;
  std::string appId() const;

 private:
  void connectionDidFinishLoading();
  void connectionDidFailWithError(const base::Error& error);
  // The login's document has ended: the open platform's request for it stops.
  void endLogin();

  social::PendingCall login_;
  std::optional<std::string> state_;
  std::optional<std::string> scope_;
  bool getAccessToken_ = false;
  bool getUserInfo_ = false;
  base::Bytes accessData_;
  base::Bytes userInfoData_;
  std::unique_ptr<platform::net::URLConnection> connection_;
  platform::WeakFactory<ParleyAccount> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
