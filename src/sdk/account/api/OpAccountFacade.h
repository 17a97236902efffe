#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"

namespace portico::platform {
class ViewController;
}

namespace portico::sdk::account {

// The operator account SDK's contract with the rest of the application: the factory the login
// plug-in makes one account object per login with, the account's operations, the delegate it
// answers through and its well-known names. The SDK supplies the real facade (installed by the
// application's launcher). Header only. Main thread only.

class OpAccountClient;

// The error of a login or API call started without network.
inline constexpr const char* kOpAccountConnectionErrorDomain = "connection_error";
inline constexpr int64_t kOpAccountConnectionErrorCode = -1000;
// The SDK's own errors (a login page callback without a readable record; the login page's
// process ended, which ends the login: the page's state went with it).
inline constexpr const char* kOpAccountErrorDomain = "OpAccountErrorDomain";
inline constexpr int64_t kOpAccountUnreadableCallbackCode = -1001;
inline constexpr int64_t kOpAccountPageEndedCode = -1002;

// What an account tells its owner. Every member is optional; an empty one is an operation the
// owner does not take. Called on the main thread. The owner is not kept alive by the account:
// capture weak references.
struct OpAccountDelegate {
  // authorizeLogOut() cleared the tokens and removed the token file.
  std::function<void()> opAccountDidLogOut;
  // A login reply arrived (from the client application or the login page): the authorization
  // record ("result", "msg", "accessToken", "atExpiresIn", "openId", ...) without "userToken".
  std::function<void(const base::DictionaryRef& info)> opAccountDidAuthCallBack;
  // The login could not start (no network: kOpAccountConnectionErrorDomain), the login page's
  // callback was unreadable or the page's process ended (kOpAccountErrorDomain; the page has
  // closed), or a page failed to load (the web view's error; the page stays up, and the login may
  // still succeed or be cancelled).
  std::function<void(const base::Error& error)> authorizeViewDidFailWithErrorInfo;
  // The login page was cancelled.
  std::function<void()> authorizeViewDidCancel;
  // An API reply decoded to `result`; `tag` is the caller's.
  std::function<void(OpAccountClient& account, const base::Value& result, const std::string& tag)>
      finishLodingWithResult;
  // An API reply arrived without decoding error (after finishLodingWithResult).
  std::function<void(OpAccountClient& account, const base::Bytes& data, const std::string& tag)>
      finishLodingWithDataResult;
  // An API call met no network, a transport failure or a reply that is not JSON.
  std::function<void(OpAccountClient& account, const base::Error& error, const std::string& tag)>
      failLodingWithError;
};

// One account object: a login with the operator's account platform and the calls after it.
class OpAccountClient {
 public:
  virtual ~OpAccountClient() = default;

  // Where the login page is presented.
  virtual void setRootViewController(std::shared_ptr<platform::ViewController> controller) = 0;
  // Starts a login of type 0: through the operator's client application when it is installed
  // (its reply comes back through handleOpenURL), else through the modal login page.
  virtual void authorizeLogin(bool wapSwitchAble) = 0;
  virtual void authorizeLogin(int64_t loginType, bool wapSwitchAble) = 0;
  // Asks for the user's profile; the answer comes through finishLodingWithResult with `tag`.
  virtual void getUserInfoWithToken(std::string_view accessToken, std::string_view tag) = 0;
  // Forgets the tokens and removes the token file.
  virtual void authorizeLogOut() = 0;
  // Reloads the token file; true when a user token is present.
  virtual bool isAuthValid() = 0;
  // The client application's reply URL ("opAccount<app key>://?<record>", scheme compared
  // exactly). Taken only while a login through the client application waits for it: true when
  // taken; any other URL, or one arriving at another time, changes nothing and gives false.
  virtual bool handleOpenURL(std::string_view url) = 0;
  // True while a login through the client application waits for its reply.
  virtual bool awaitsClientReply() const = 0;
  // Gives up the login under way, as the user's Cancel would: the login page, if up, closes
  // (authorizeViewDidCancel follows), and a login through the client application waits for its
  // reply no more. Nothing when no login is under way.
  virtual void cancelLogin() = 0;
};

class OpAccountFacade {
 public:
  virtual ~OpAccountFacade() = default;
  // A new account with the application's key and secret at the platform, answering `delegate`.
  virtual std::shared_ptr<OpAccountClient> accountFor(std::string appKey, std::string appSecret,
                                                      OpAccountDelegate delegate) = 0;
};

}  // namespace portico::sdk::account
