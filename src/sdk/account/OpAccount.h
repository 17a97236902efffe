#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "sdk/account/OpAccountRequest.h"
#include "sdk/account/api/OpAccountFacade.h"

namespace portico::platform {
class AppRouter;
class Bundle;
class Clock;
class DeviceProfile;
class LocationManager;
class LocationService;
class OperationQueue;
class ReverseGeocoder;
class RunLoop;
class Sandbox;
class ViewController;
class WebView;
struct Platform;
namespace net {
class ReachabilityProvider;
class URLLoader;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::account {

class OpAccountAuthorizeViewController;

// The SDK's version.
inline constexpr const char* kOpAccountSDKVersion = "1.0.2";
// The tag of the response-log upload; its answers go nowhere.
inline constexpr const char* kOpAccountLogTag = "WquploadLogTag";
// The token file in the application's Documents folder.
inline constexpr const char* kOpAccountTokenFile = "authorizationInfor.plist";
// The prefix every stored user token carries.
inline constexpr const char* kOpAccountTokenPrefix = "e07b";

// Where the operator's platform is: the plain-HTTP API base ending in "/api/" ("AccountAPIURL"),
// the HTTPS base of the login page, its callback page and the profile ("AccountWebURL", without a
// trailing "/"), and the points portal's API base ("AccountPointsURL", ending in "/api/"). Also
// the base URL of the Nominatim service that names the device's city ("AccountGeocoderURL", or
// $PORTICO_GEOCODER_URL over it; empty: geocode-glib's default service).
struct OpAccountURLs {
  std::string apiURL = "http://passport.operator.invalid/api/";
  std::string webURL = "https://passport.operator.invalid";
  std::string pointsURL = "http://points.operator.invalid/api/";
  std::string geocoderURL;

  // The bundle's "PorticoRegistrations" values; a missing or empty key keeps the default.
  static OpAccountURLs fromRegistrations(const base::DictionaryRef& registrations);
  std::string loginPageURL() const { return webURL + "/api/clientSuit/wapLogin4third.do"; }
  std::string callbackPageURL() const { return webURL + "/api/oauthLoginSuitCallBack.jsp"; }
  std::string profileURL() const { return webURL + "/api/oauth2/account/getUserInfo.do"; }
};

// What the SDK uses of the platform.
struct OpAccountServices {
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::Sandbox> sandbox;  // the token file
  std::shared_ptr<platform::Bundle> bundle;    // the application's name and version for the log
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  std::shared_ptr<platform::AppRouter> appRouter;  // the client application
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::net::ReachabilityProvider> reachability;
  // Web views for the login page (outside the container's navigation policy, inside its host
  // allow-list).
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory;
  // The worker the response logs are built on.
  std::shared_ptr<platform::OperationQueue> logQueue;
  std::shared_ptr<platform::Clock> clock;
  // The device's position for the response log; none leaves the position unknown.
  std::shared_ptr<platform::LocationService> location;
  // Names the city of that position (platform::makeNominatimGeocoder); none leaves the city
  // unknown.
  std::shared_ptr<platform::ReverseGeocoder> geocoder;
  // The platform's addresses (OpAccountSDK's second argument).
  OpAccountURLs urls;

  // The services of an installed platform set, with a log queue of their own ("account log"),
  // the system clock and web views from the SDK factory; default addresses.
  static OpAccountServices from(const platform::Platform& platform);
};

// One login with the operator's account platform and the API calls after it: through the
// operator's client application when it is installed, else through the modal web login page;
// the tokens kept in the token file (a keyed archive of the authorization record, the user token
// prefixed "e07b", written atomically with mode 0600); the profile; the signed API calls; and a
// response log to the platform after every decoded API reply and every login. Main thread only;
// the response logs are built on the services' log queue and sent from the main loop.
class OpAccount : public OpAccountClient, public std::enable_shared_from_this<OpAccount> {
 public:
  // initWithAppKey:appSecret:andDelegate:. Login type 0.
  static std::shared_ptr<OpAccount> create(OpAccountServices services, std::string appKey,
                                           std::string appSecret, OpAccountDelegate delegate);
  ~OpAccount() override;
  OpAccount(const OpAccount&) = delete;
  OpAccount& operator=(const OpAccount&) = delete;

  // OpAccountClient.
  void setRootViewController(std::shared_ptr<platform::ViewController> controller) override {
    rootViewController_ = std::move(controller);
  }
  void authorizeLogin(bool wapSwitchAble) override { authorizeLogin(0, wapSwitchAble); }
  void authorizeLogin(int64_t loginType, bool wapSwitchAble) override;
  void getUserInfoWithToken(std::string_view accessToken, std::string_view tag) override;
  void authorizeLogOut() override;
  bool isAuthValid() override;
  bool handleOpenURL(std::string_view url) override;
  bool awaitsClientReply() const override { return awaitingClientReply_; }
  void cancelLogin() override;

  // Presents the login page with the time stamp `timeStamp`.
  void logIn(const std::string& timeStamp, bool wapSwitchAble);
  bool isClientAppInstalled() const;
  // Opens "OpAccountClient://?appId=<key>&appSecret=<secret>&loginType=<type>".
  bool openClientApp();
  // The account's query parser: pieces split at "&", the first "=" separating key and value (a
  // piece ending in "=" gives the empty value, one without "=" is skipped); nothing decoded.
  static base::DictionaryRef getParamValueFromUrl(std::string_view text);
  // Loads the token file into the token fields.
  void initUserToken();
  static std::string getSDKVersion() { return kOpAccountSDKVersion; }
  // Signing utilities for callers of their own: the HMAC-SHA1 of `text` under `secret` (upper-case
  // hex), and every "key=value" piece of `params` ("pic" included) joined by "&" and encrypted
  // with the secret (lower-case hex; nothing for no pieces).
  std::string getInnerSign(std::string_view text, std::string_view secret) const;
  static std::optional<std::string> getInnerParas(const base::Dictionary& params,
                                                  std::string_view secret);

  // The login page's answers.
  void authorizeViewDidRecieveAuthorizationInfor(const base::DictionaryRef& record);
  void authorizeViewDidFailWithErrorInfo(const base::Error& error);
  void authorizeViewDidCancel();

  // A call to the platform API's `path` ("account/getUserInfo.do"); nil (and the delegate's
  // failLodingWithError) without network.
  std::shared_ptr<OpAccountRequest> requestWithURL(std::string_view path,
                                                   base::DictionaryRef params,
                                                   std::string_view httpMethod,
                                                   bool bParamsEncrypto, std::string_view tag);
  std::shared_ptr<OpAccountRequest> requestWithBaseURL(std::string url, base::DictionaryRef params,
                                                       std::string_view httpMethod,
                                                       bool bParamsEncrypto, std::string_view tag);
  // Builds one response-log item on the log queue and sends it from the main loop.
  void uploadResponseLogWithOptionAction(std::string optionAction, std::string responseDesc,
                                         std::string responseCode);

  // The look of the login page's bar: the colours are kept as given (texts "#RGB", "#RRGGBB" or
  // "#RRGGBBAA", nil included; other texts colour nothing); the title when given; the button
  // descriptions only with a back description, then both. The login page's bar gets the
  // background colour as its background picture and the title colour for its title.
  void setNavigationBarStyle(std::optional<std::string> backgroundColor,
                             std::optional<std::string> titleText,
                             std::optional<std::string> titleColor,
                             base::DictionaryRef backBtnInfos, base::DictionaryRef cancelBtnInfos);
  // The last known position and its city (both optional) for the response log. An account asks
  // the location service for one position when made, if location services are on (the service
  // asks the user where it needs to); the geocoder then names that position's city: the first
  // place's locality, or none when the answer holds no place.
  void setCheckinLocation(double latitude, double longitude) {
    checkinLocation_ = std::make_pair(latitude, longitude);
  }
  void setCityName(std::optional<std::string> city) { cityName_ = std::move(city); }
  const std::optional<std::pair<double, double>>& checkinLocation() const {
    return checkinLocation_;
  }
  const std::optional<std::string>& cityName() const { return cityName_; }
  // A 1 × 1 PNG file of `color` (a colour text as above) in the caches folder, for the bar's
  // background; none for a text that names no colour or a file that cannot be written.
  std::optional<std::filesystem::path> imageWithColor(const std::string& color) const;

  const std::string& appKey() const { return appKey_; }
  const std::string& appSecret() const { return appSecret_; }
  const std::string& timeStamp() const { return timeStamp_; }
  const std::optional<std::string>& userToken() const { return userToken_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& atExpiresIn() const { return atExpiresIn_; }
  const std::optional<std::string>& utExpiresIn() const { return utExpiresIn_; }
  int64_t loginType() const { return loginType_; }
  int32_t remoteHostStatus() const { return remoteHostStatus_; }
  // Full URL text -> action code.
  const std::map<std::string, std::string>& urlDict() const { return urlDict_; }
  const std::shared_ptr<platform::ViewController>& rootViewController() const {
    return rootViewController_;
  }
  // The login page shown, if any.
  std::shared_ptr<OpAccountAuthorizeViewController> authorizeViewController() const {
    return page_.lock();
  }
  const std::optional<std::string>& navBarTitleText() const { return navBarTitleText_; }
  std::filesystem::path tokenFilePath() const;
  // True while a request this account started (a log upload included) is still running.
  bool hasRunningRequests() const;

 private:
  OpAccount(OpAccountServices services, std::string appKey, std::string appSecret,
            OpAccountDelegate delegate);
  void initUrlDict();
  // Reachability of the internet now (stored as remoteHostStatus).
  int32_t checkNetwork();
  void storeRecord(const base::DictionaryRef& record);
  base::DictionaryRef readTokenFile() const;
  void logLogin(const base::DictionaryRef& record);
  OpAccountRequestDelegate requestDelegate();
  void startLocation();

  OpAccountServices services_;
  std::string appKey_;
  std::string appSecret_;
  std::string timeStamp_;
  OpAccountDelegate delegate_;
  std::shared_ptr<platform::ViewController> rootViewController_;
  std::optional<std::string> navBarBackgroundColor_;
  std::optional<std::string> navBarTitleColor_;
  std::optional<std::string> navBarTitleText_;
  base::DictionaryRef navBackBtnInfos_;
  base::DictionaryRef navCancelBtnInfos_;
  std::optional<std::string> userToken_;
  std::optional<std::string> accessToken_;
  std::optional<std::string> atExpiresIn_;
  std::optional<std::string> utExpiresIn_;
  int64_t loginType_ = 0;
  int32_t remoteHostStatus_ = 0;
  std::optional<std::pair<double, double>> checkinLocation_;
  std::optional<std::string> cityName_;
  std::unique_ptr<platform::LocationManager> locationManager_;
  std::map<std::string, std::string> urlDict_;
  bool awaitingClientReply_ = false;
  std::weak_ptr<OpAccountAuthorizeViewController> page_;
  // The requests started, for hasRunningRequests(); a running request keeps itself alive.
  std::vector<std::weak_ptr<OpAccountRequest>> started_;
};

// The SDK's facade: makes OpAccount objects over the platform services. Main thread only.
class OpAccountSDK : public OpAccountFacade {
 public:
  explicit OpAccountSDK(OpAccountServices services) : services_(std::move(services)) {}
  // The SDK over `services` talking to the platform at `urls` (which replace the services' own).
  OpAccountSDK(OpAccountServices services, OpAccountURLs urls) : services_(std::move(services)) {
    services_.urls = std::move(urls);
  }
  std::shared_ptr<OpAccountClient> accountFor(std::string appKey, std::string appSecret,
                                              OpAccountDelegate delegate) override {
    return OpAccount::create(services_, std::move(appKey), std::move(appSecret),
                             std::move(delegate));
  }
  const OpAccountServices& services() const { return services_; }

 private:
  OpAccountServices services_;
};

}  // namespace portico::sdk::account
