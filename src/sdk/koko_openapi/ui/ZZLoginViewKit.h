#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/runloop/Clock.h"
#include "sdk/koko_openapi/net/RequestParams.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

namespace portico::platform {
class AppRouter;
}

namespace portico::sdk::koko_openapi {

class ZZLoginViewKit;
struct ZuzurivLoginDelegate;

// What the login kit tells its owner (the session object). Optional members; not owned.
struct ZZLoginViewDelegate {
  std::function<void(ZZLoginViewKit& kit, const std::string& serial)> loginViewKitDidSucceedLogin;
  // A nil error is a cancel.
  std::function<void(ZZLoginViewKit& kit, const std::optional<base::Error>& error,
                     const std::string& serial)>
      loginViewKitDidFailuredWithError;
  std::function<bool(ZZLoginViewKit& kit, platform::InterfaceOrientation orientation)>
      loginViewKitShouldAutorotateToInterfaceOrientation;
  std::function<unsigned(ZZLoginViewKit& kit)> supportedInterfaceOrientationsWithLoginWebkit;
  std::function<bool(ZZLoginViewKit& kit)> shouldAutorotateWithLoginWebkit;
};

// What the login kit uses: the web view kit's platform, the router that probes and opens the
// browsers, the clock that dates the token's expiry, and the servers: the Open API
// ("KokoOpenApiURL"), the default redirect ("KokoWebURL") and the browser login's return host
// ("KokoAuthCallbackHost").
struct ZZLoginViewServices {
  ZZWebViewKitEnvironment webViewKit;
  std::shared_ptr<platform::AppRouter> appRouter;
  std::shared_ptr<platform::Clock> clock;
  std::string openApiURL;
  std::string webURL;
  std::string authCallbackHost;
};

// "stringByEncodeUrl": percent escapes removed, then everything but ASCII letters, digits, "-",
// "_", "." and "~" escaped (UTF-8).
std::string stringByEncodeUrl(std::string_view s);

// The Koko OAuth login in the SDK's web view, and in a Koko browser or the desktop browser when
// the page asks for one. It builds the "m_authorize" URL, watches the page's navigations for the
// redirect to "auth://<redirect URI>" (only a URL that begins with it counts) and the browser's
// return URL ("zuzuriv<appId>://<callback host>/…", the token coded with a per-login key), takes
// the token fields out and tells its login delegate. It is its own web view kit delegate. Main
// thread only; made with make().
class ZZLoginViewKit : public ZZWebViewKit {
 public:
  // A browser login waiting for its return URL.
  struct BrowserLogin {
    std::string tokenKey;
    std::weak_ptr<ZuzurivLoginDelegate> newLoginDel;
  };

  ZZLoginViewKit(ZZLoginViewServices services, std::string appId, std::string redirectURI,
                 std::vector<std::string> permissions,
                 const std::shared_ptr<ZZLoginViewDelegate>& loginDelegate);
  ~ZZLoginViewKit() override;
  static std::shared_ptr<ZZLoginViewKit> make(
      ZZLoginViewServices services, std::string appId, std::string redirectURI,
      std::vector<std::string> permissions,
      const std::shared_ptr<ZZLoginViewDelegate>& loginDelegate);

  // The web-view login: loads the authorize page; false without an application id.
  bool openWithExtraParams(const base::DictionaryRef& extraParams);
  bool open() { return openWithExtraParams(nullptr); }
  // The browser login: opens the authorize URL in a Koko browser ("mkokobrowser://url=…",
  // "mkokolitebrowser://url=…") or the desktop browser; false when none took it.
  bool openWithSafariAndExtraParams(const base::DictionaryRef& extraParams);
  bool openWithSafari() { return openWithSafariAndExtraParams(nullptr); }
  // Loads `url` in the kit's window (opening it when needed) with this kit as delegate.
  void loadReqURL(const std::string& url, const std::string& title);

  // "<base>?k=v&…" with the values escaped by stringByEncodeUrl; the base alone for no params.
  static std::string generateUrlString(const std::string& base, const RequestParams* params);
  bool isNewKokoBrowserInstall() const;
  bool isOldKokoBrowserInstall() const;
  // "zuzuriv<appId>://<redirect URI>".
  std::string getOwnBaseUrl() const;
  bool canHandleOpenURL(std::string_view url) const;
  // The browser's return URL: the coded token of a pending browser login. True when the URL was
  // this kit's (even when it carried no token).
  bool handleOpenURL(std::string_view url);
  // Runs `script` in the page, then closes the window.
  void doJsFun(const std::string& script);

  void setAuthorData(std::string appId, std::string redirectURI,
                     std::vector<std::string> permissions);
  void clearData();
  void cleanUp();

  // The kit's own answers to its window (as its delegate).
  bool shouldStartLoad(const platform::net::URLRequest& request);
  void didFinishedWithError(const std::optional<base::Error>& error);
  void didLoadWithNetworkError(const base::Error& error);

  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& openId() const { return openId_; }
  const std::optional<platform::WallTime>& expirationDate() const { return expirationDate_; }
  const std::optional<std::string>& encryToken() const { return encryToken_; }
  const std::optional<std::string>& payToken() const { return payToken_; }
  const base::DictionaryRef& passData() const { return passData_; }
  const std::string& appId() const { return appId_; }
  const std::string& redirectURI() const { return redirectURI_; }
  const std::string& serial() const { return serial_; }
  void setSerial(std::string serial) { serial_ = std::move(serial); }
  void setExtraParams(base::DictionaryRef params) { extraParams_ = std::move(params); }
  const base::DictionaryRef& extraParams() const { return extraParams_; }
  void setNewloginDelegate(std::weak_ptr<ZuzurivLoginDelegate> d) { newloginDelegate_ = d; }
  const std::optional<std::string>& errorUrl() const { return errorUrl_; }
  const std::map<std::string, BrowserLogin>& loginDict() const { return loginDict_; }
  bool isUseSafari() const { return isUseSafari_; }
  bool isBrowserError() const { return isBrowserError_; }

 private:
  std::shared_ptr<ZZWebViewKitDelegate> ownDelegate();
  std::string authorizeBase() const;
  std::string reducedRedirectURI() const;
  std::string callbackPrefix() const;
  void takeRedirectFields(std::string_view url);

  ZZLoginViewServices login_;
  std::shared_ptr<ZZWebViewKitDelegate> ownDelegate_;
  bool isUseSafari_ = false;
  bool isBrowserError_ = false;
  bool isUserCancel_ = false;
  std::optional<std::string> accessToken_;
  std::optional<std::string> openId_;
  std::optional<platform::WallTime> expirationDate_;
  std::string appId_;
  std::string redirectURI_;
  std::vector<std::string> permissions_;
  std::weak_ptr<ZZLoginViewDelegate> loginDelegate_;
  base::DictionaryRef extraParams_;
  std::optional<std::string> encryToken_;
  std::optional<std::string> payToken_;
  base::DictionaryRef passData_;
  std::weak_ptr<ZuzurivLoginDelegate> newloginDelegate_;
  std::string serial_;
  std::optional<std::string> errorUrl_;
  std::map<std::string, BrowserLogin> loginDict_;
};

}  // namespace portico::sdk::koko_openapi
