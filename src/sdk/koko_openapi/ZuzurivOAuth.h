#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/Clock.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"
#include "sdk/koko_openapi/net/APIBase.h"
#include "sdk/koko_openapi/net/RequestParams.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

namespace portico::platform {
class Image;
class Timer;
class ViewController;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class APIResponse;
class KokoOpenApiContext;
class ZZAPIRequest;
class ZZOSDKReachability;
class ZZLoginViewKit;
class ZZUiKit;
class ZuzurivIncrAuthLogic;
struct SetHeadImageDelegate;
struct ZZLoginViewDelegate;
struct ZZWebViewKitDelegate;
struct ZZAPIRequestDelegate;
struct ZuzurivLoginDelegate;
struct ZuzurivSessionDelegate;

// The one object through which an application uses the Koko Open API: registration with an
// application id, the session's credentials (in memory only), the URL entry points, the Open API
// request family and the registry of running calls with the generic CGI entry. Made with
// initWithAppId (it registers itself with the app-to-app layer, so it is always held by a
// shared_ptr). Main thread only.
class ZuzurivOAuth : public ZuzurivOAuthSession,
                     public APIBaseOwner,
                     public std::enable_shared_from_this<ZuzurivOAuth> {
 public:
  static constexpr const char* sdkVersion = "2.8";
  static constexpr const char* sdkSubVersion = "1";
  // The SDK version as a new text (the same as sdkVersion).
  static std::string sdkVerison() { return sdkVersion; }

  // Converts `appId`; when it is a valid id, registers the session with the app-to-app layer and
  // the Koko message SDK, asks for the remote configuration and starts the statistics. A refused
  // id gives an object without id, delegate or registration.
  static std::shared_ptr<ZuzurivOAuth> initWithAppId(
      KokoOpenApiContext& context, std::string_view appId,
      const std::shared_ptr<ZuzurivSessionDelegate>& delegate);
  ~ZuzurivOAuth() override;
  ZuzurivOAuth(const ZuzurivOAuth&) = delete;
  ZuzurivOAuth& operator=(const ZuzurivOAuth&) = delete;

  // Class operations (over the context).
  static int32_t authorizeState(KokoOpenApiContext& context);
  static int32_t iphoneKokoVersion(KokoOpenApiContext& context);
  // Whether Koko / Plaza is installed (its version is known, not 0).
  static bool iphoneKokoInstalled(KokoOpenApiContext& context);
  static bool iphonePlazaInstalled(KokoOpenApiContext& context);
  // No install page is known: always none.
  static std::optional<std::string> getZuzurivAppInstallUrl(int64_t platform) {
    return ZuzurivApiInterface::getZuzurivAppInstallUrl(platform);
  }
  static bool iphoneKokoSupportSSOLogin(KokoOpenApiContext& context);
  static bool iphonePlazaSupportSSOLogin(KokoOpenApiContext& context);
  static bool HandleOpenURL(KokoOpenApiContext& context, std::string_view url);
  static bool CanHandleOpenURL(KokoOpenApiContext& context, std::string_view url);
  static uint32_t sendRespMessageToZuzurivApp(KokoOpenApiContext& context,
                                              const std::shared_ptr<class ZuzurivApiResp>& r);

  // Session state.
  bool isSessionValid() const;
  bool isOpenIdValid() const;
  const std::optional<std::string>& openId() const { return openId_; }
  // The stored open id itself (the same value as openId()).
  const std::optional<std::string>& getUserOpenID() const { return openId_; }
  void setOpenIdValue(const std::optional<std::string>& openId);  // setOpenId: with registration
  void setUin(const std::optional<std::string>& uin);
  const std::optional<std::string>& uin() const { return uin_; }
  void setSkey(const std::optional<std::string>& skey) { skey_ = skey; }
  const std::optional<std::string>& skey() const { return skey_; }
  const base::DictionaryRef& passData() const { return passData_; }
  const std::optional<std::string>& encryToken() const { return encryToken_; }
  // Not the encrypted token (see encryToken()): this older call always answers none.
  static std::optional<std::string> encrytoken() { return std::nullopt; }
  void setSessionDelegate(const std::shared_ptr<ZuzurivSessionDelegate>& delegate);
  std::shared_ptr<ZuzurivSessionDelegate> sessionDelegate() const {
    return sessionDelegate_.lock();
  }
  // Forgets token, open id, expiry and permissions (telling the message SDK the token and open
  // id are gone); zuzurivDidLogout to the session delegate, else to `delegate`.
  void logout(const std::shared_ptr<ZuzurivSessionDelegate>& delegate);
  const std::vector<std::string>& permissions() const { return permissions_; }
  void setPermissions(std::vector<std::string> p) { permissions_ = std::move(p); }

  // ZuzurivOAuthSession (what the app-to-app layer sets and reads).
  std::optional<std::string> appId() const override { return appId_; }
  std::optional<std::string> accessToken() const override { return accessToken_; }
  std::optional<platform::WallTime> expirationDate() const override { return expirationDate_; }
  void setOpenId(const std::optional<std::string>& openId) override { setOpenIdValue(openId); }
  void setAccessToken(const std::optional<std::string>& token) override;
  void setExpirationDate(const std::optional<platform::WallTime>& date) override {
    expirationDate_ = date;
  }
  void setPassData(base::DictionaryRef passData) override { passData_ = std::move(passData); }
  bool setEncryToken(const base::Value& token) override;
  std::optional<bool> handleOpenURL(std::string_view url) override;
  std::optional<bool> oldCanhandleOpenURL(std::string_view url) override;

  // The Open API request family. openUrl adds "format" "json", "oauth_consumer_key" and, for a
  // valid session, "access_token" and "openid", then starts the request.
  std::shared_ptr<ZuzurivRequest> openUrl(const std::string& url, RequestParams params,
                                          const std::string& httpMethod,
                                          ZuzurivRequestDelegate delegate);
  std::shared_ptr<ZuzurivRequest> requestWithParams(RequestParams params,
                                                    ZuzurivRequestDelegate delegate);
  std::shared_ptr<ZuzurivRequest> requestWithMethodName(const std::string& method,
                                                        RequestParams params,
                                                        const std::string& httpMethod,
                                                        ZuzurivRequestDelegate delegate);
  std::shared_ptr<ZuzurivRequest> requestWithGraphPath(const std::string& graphPath,
                                                       RequestParams params,
                                                       const std::string& httpMethod,
                                                       ZuzurivRequestDelegate delegate);
  // A login whose token came from a dialog: sets token and expiry, then asks "m_me" for the open
  // id (zuzurivDidLogin / zuzurivDidNotLogin: NO to the session delegate).
  void zuzurivDialogLogin(const std::string& token, platform::WallTime expirationDate);
  // "zuzuriv<appId>://<redirectURI>".
  std::string getOwnBaseUrl() const;

  // The named Open API operations: true when the call was started, false without a valid session
  // and open id. The skey route (plain HTTP, "/api/") serves sessions with uin and skey, the token
  // route (HTTPS) all others. Answers go to the session delegate's operation of the same name;
  // the VIP, friends and head-image answers carry the server's "ret" converted to detailRetCode.
  enum class Operation {
    GetUserInfo,
    GetListAlbum,
    GetListPhoto,
    AddShare,
    UploadPic,
    AddAlbum,
    AddOneBlog,
    CheckPageFans,
    AddTopic,
    SetUserHeadpic,
    GetVipInfo,
    GetVipRichInfo,
    MatchNickTips,
    GetIntimateFriends,
  };
  bool getUserInfo();
  bool getListAlbum();
  bool getVipInfo();
  bool getVipRichInfo();
  bool getListPhotoWithParams(RequestParams params);
  bool addShareWithParams(RequestParams params);
  bool uploadPicWithParams(RequestParams params);
  bool addAlbumWithParams(RequestParams params);
  bool addOneBlogWithParams(RequestParams params);
  bool checkPageFansWithParams(RequestParams params);
  bool addTopicWithParams(RequestParams params);
  bool matchNickTips(RequestParams params);
  bool getIntimateFriends(RequestParams params);
  // The first steps of setting the head image: false without a valid session; true after
  // answering setUserHeadpicResponse with 65536 when "pic" is missing or has more than
  // 3264 x 2448 points; none when the picture may go to the crop screen.
  std::optional<bool> checkHeadImage(const RequestParams& params);
  // Uploads the confirmed picture ("picture": PNG up to 102400 bytes, else JPEG at 0.5;
  // "filename", "kokoPic" when empty); the call's number, or -1 when there is no picture.
  int32_t didFinishedSetUserLocalPic(const platform::Image* image, const std::string& fileName);
  // Opens the head-image screen in the SDK's own window for "pic" (an image) and "filename";
  // false without a valid session; true (after answering 65536) for a missing or too large
  // picture.
  bool setUserHeadpic(const RequestParams& params);
  // The same screen for the application to present: `controller` receives it.
  bool setUserHeadpic(const RequestParams& params,
                      std::shared_ptr<platform::ViewController>& controller);
  // The screen wants to close: 0.1 s later onTimerCloseTcWindow tells the session delegate which
  // controller goes (zuzurivOAuthDoCloseViewController) and closes the kit. Always true.
  bool didCancelled(int32_t seq);
  void onTimerCloseTcWindow();
  // What the head-image screen calls (made on first use).
  std::shared_ptr<SetHeadImageDelegate> headImageDelegate();
  // The user's nickname from the last user-information answer, HTML escapes replaced.
  const std::optional<std::string>& userNick() const { return userNick_; }
  void setUserNick(std::optional<std::string> nick) { userNick_ = std::move(nick); }
  // False makes the next getUserInfo the SDK's own (its answer only fills userNick).
  void setUserGetUserInfo(bool own) { userGetUserInfo_ = own; }

  // Generic CGI calls and the registry of running calls.
  std::shared_ptr<ZZAPIRequest> cgiRequestWithURL(const std::string& url, const std::string& method,
                                                  const RequestParams& params,
                                                  const ZZAPIRequestDelegate& callback);
  bool sendAPIRequest(const std::shared_ptr<ZZAPIRequest>& request,
                      const ZZAPIRequestDelegate& callback);
  void onCGIRequestDidResponse(const std::shared_ptr<APIResponse>& response);
  // Cancels the first running call whose user data is this very value (same shared container or
  // equal plain value).
  bool cancel(const base::Value& userData);
  void cancelAllAPIRequest();
  size_t apiRequestCount() const { return apiRequests_.size(); }
  // Files a running call (the named operations do).
  void addAPIRequest(const std::shared_ptr<APIBase>& call);
  // Asks "m_me" for the open id of a fresh token; the answer goes to the pending login `serial`,
  // and its open id is registered and gets the login's encrypted token.
  bool getOpenId(const std::string& serial);
  void getOpenIdResponse(const std::shared_ptr<APIResponse>& response);
  void addPendingLogin(const std::string& serial, std::weak_ptr<ZuzurivLoginDelegate> delegate);
  void openSDKWebViewKokoShareEnable();

  // APIBaseOwner.
  void deleteAPIRequestBySeq(const std::string& key) override;
  void cancelWithRequestKey(const std::string& key) override;
  bool zuzurivNeedPerformIncrAuth(const std::optional<std::string>& scope,
                                  const std::vector<std::string>& permissions) override;

  // Results passed on to the session delegate.
  void zuzurivDidLogin();
  void zuzurivDidNotLogin(bool cancelled);
  void zuzurivDidNotNetWork();
  void zuzurivDidUpdate();
  void zuzurivFailedUpdate(int32_t reason);
  bool zuzurivNeedPerformReAuth();
  // A login delegate that passes the results above on (what logins started here report to).
  std::shared_ptr<ZuzurivLoginDelegate> loginDelegate();

  // The network watch of a browser or web-view login: the web host's reachability, checked every
  // second and on every change; while it is lost the alert "网络错误" / "网络连接不可用。" with the
  // button "我知道啦" is shown (a change also stops the watch). False when the host is not
  // reachable at the start.
  bool StartNotifyNetWork();
  void StopNotifyNetWork();

  // Social requests: handed to Plaza (version 4 or later) as a command, else as the query of the
  // SDK's local page. False without a valid session and open id, or (after an alert) for bad
  // parameters.
  bool sendStory(base::DictionaryRef params, const std::vector<std::string>& friends);
  bool sendAppInvitation(const std::optional<std::string>& description,
                         const std::optional<std::string>& imageURL,
                         const std::optional<std::string>& source);
  bool sendChallenge(const std::optional<std::string>& receiver,
                     const std::optional<std::string>& type,
                     const std::optional<std::string>& imageURL,
                     const std::optional<std::string>& message,
                     const std::optional<std::string>& source);
  struct GiftRequest {
    std::optional<std::string> receiver, exclude, specified;
    bool only = false;
    std::optional<std::string> type, title, message, imageURL, source;
  };
  bool sendGiftRequest(const GiftRequest& request);
  // The MD5 (lower-case hex) of prefix + access token + app id + open id + suffix, the prefix and
  // suffix being the settings "KokoLocalTokenPrefix" and "KokoLocalTokenSuffix".
  std::string localEncrytedToken() const;
  // The local page's address with `query` ("file://localhost/…"); none when the bundle lacks it.
  std::optional<std::string> localPageURL(const QueryPairs& query) const;
  // The last local page asked for: its address and title.
  const std::pair<std::string, std::string>& lastLocalPage() const { return lastLocalPage_; }

  // A navigation of one of the SDK's dialog pages: true lets it load; a URL of the application's
  // own scheme ("zuzuriv" + app id) ends the dialog instead, and its host (the dialog) and path
  // ("/success", "/cancel", "/fail") become an answer for the session delegate (sendStoryResponse
  // for "SendStory", else responseDidReceived), with the query as its JSON.
  bool webViewKitShouldStartLoad(std::string_view url);

  // Helpers of the answer formats.
  static base::DictionaryRef parseURLParams(std::string_view query);
  static std::optional<std::string> stringByZZOSDKReplacingHtmlEscapes(
      const std::optional<std::string>& text);
  // The JSON object of an answer body, unwrapped from "callback( … );" when it starts with
  // "callback" and has at least 13 characters; an empty dictionary when it is no JSON object.
  static base::DictionaryRef jsonObjectOfBody(std::string_view body);

  const std::string& redirectURI() const { return redirectURI_; }

  // ---- Login.

  // A login with `permissions` through Koko (single sign-on), else the SDK's web view (from
  // which the page may switch to a browser). Results go to the session delegate.
  bool authorize(const std::vector<std::string>& permissions, bool inSafari = false);
  bool authorize(const std::vector<std::string>& permissions,
                 const std::optional<std::string>& localAppId, bool inSafari);
  // A login whose results go to `delegate`; `extraParams` (texts) join the authorize page's
  // query, overriding its own. Always true.
  bool authorizeWithPermissions(const std::vector<std::string>& permissions,
                                const base::DictionaryRef& extraParams,
                                const std::shared_ptr<ZuzurivLoginDelegate>& delegate,
                                bool inSafari);
  // The web-view login: false (after the "配置错误" alert) when the application does not register
  // "zuzuriv<appId>", or (after zuzurivDidNotNetWork) when the web host is not reachable.
  bool authorizeWithZuzurivAppAuthInSafari(bool inSafari,
                                           const std::vector<std::string>& permissions,
                                           const base::DictionaryRef& extraParams,
                                           const std::shared_ptr<ZuzurivLoginDelegate>& delegate);
  // The login kit's results. A success without an open id asks the server for it; when it
  // cannot be asked, the login is reported as failed (zuzurivDidNotLogin false) and forgotten.
  void loginViewKitDidSucceedLogin(ZZLoginViewKit& kit, const std::string& serial);
  void loginViewKitDidFailuredWithError(ZZLoginViewKit& kit,
                                        const std::optional<base::Error>& error,
                                        const std::string& serial);
  // A second login for more permissions (or a fresh token) whose outcome is reported as
  // zuzurivDidUpdate / zuzurivFailedUpdate. incrAuth needs a non-empty list and a token.
  bool incrAuthWithPermissions(const std::vector<std::string>& permissions);
  bool reauthorizeWithPermissions(const std::vector<std::string>& permissions);
  const std::shared_ptr<ZZLoginViewKit>& loginViewKit() const { return loginViewKit_; }
  const std::optional<std::string>& localAppId() const { return localAppId_; }
  size_t pendingLoginCount() const { return loginDict_.size(); }

  // The window kit of the SDK's dialogs and head-image screen, made on first use.
  std::shared_ptr<ZZUiKit> tcUiKit();
  // What the dialog pages' kit tells this object (their result URLs, see
  // webViewKitShouldStartLoad).
  std::shared_ptr<ZZWebViewKitDelegate> dialogKitDelegate();

 private:
  explicit ZuzurivOAuth(KokoOpenApiContext& context);
  int32_t callOperation(Operation operation, RequestParams params);
  void operationResponse(Operation operation, const std::shared_ptr<APIResponse>& response);
  bool rememberNick(const std::shared_ptr<APIResponse>& response);
  void getUserInfoNotUserResponse(const std::shared_ptr<APIResponse>& response);
  bool setUserHeadpic(const RequestParams& params,
                      std::shared_ptr<platform::ViewController>& controller, bool bare);
  void onNetworkTimer();
  void reachabilityChanged();
  void showNetworkAlert();
  void showAlert(const std::string& title, const std::string& message, const std::string& button);
  void showLocalPage(const QueryPairs& query, const std::string& title);
  void registerWithAppId(std::string_view appId,
                         const std::shared_ptr<ZuzurivSessionDelegate>& delegate);
  std::string openApiBase() const;

  KokoOpenApiContext& context_;
  std::map<std::string, std::shared_ptr<APIBase>> apiRequests_;
  std::optional<std::string> accessToken_;
  std::optional<platform::WallTime> expirationDate_;
  std::weak_ptr<ZuzurivSessionDelegate> sessionDelegate_;
  std::optional<std::string> openId_;
  std::string redirectURI_;
  std::vector<std::string> permissions_;
  std::shared_ptr<ZuzurivRequest> request_;
  std::optional<std::string> appId_;
  std::map<std::string, std::weak_ptr<ZuzurivLoginDelegate>> loginDict_;
  std::optional<std::string> encryToken_;
  std::optional<std::string> uin_;
  std::optional<std::string> skey_;
  base::DictionaryRef passData_;
  std::shared_ptr<ZuzurivLoginDelegate> forwardingDelegate_;
  std::map<std::string, std::shared_ptr<APIBase>> openIdCalls_;  // m_me look-ups, by serial
  platform::ObserverToken becomeActive_;
  bool userGetUserInfo_ = true;
  std::pair<std::string, std::string> lastLocalPage_;
  std::unique_ptr<ZZOSDKReachability> reachHost_;
  std::unique_ptr<platform::Timer> timer_;
  std::optional<std::string> userNick_;
  std::shared_ptr<ZZUiKit> tcUiKit_;
  std::shared_ptr<ZZLoginViewKit> loginViewKit_;
  std::shared_ptr<ZZLoginViewDelegate> loginViewDelegate_;
  std::shared_ptr<ZuzurivIncrAuthLogic> incrAuthLogic_;  // kept for the login that uses it
  std::optional<std::string> localAppId_;
  std::shared_ptr<SetHeadImageDelegate> headImageDelegate_;
  std::unique_ptr<platform::Timer> closeTimer_;  // the head-image screen's closing step
  std::shared_ptr<ZZWebViewKitDelegate> dialogKitDelegate_;
};

}  // namespace portico::sdk::koko_openapi
