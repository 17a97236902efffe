#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "sdk/parley/PYMessages.h"
#include "sdk/parley/api/PYApiFacade.h"

namespace portico::platform {
class AppRouter;
class RunLoop;
class ViewController;
class WebView;
class Bundle;
class Clock;
class DeviceProfile;
class NotificationCenter;
class PasteboardServer;
struct Platform;
}  // namespace portico::platform

namespace portico::sdk::stats {
class TallyHelperFacade;
}

namespace portico::sdk::parley {

class AppCommunicate;
class WapAuthHandler;
class ParleyApiUtil;
class PYApiRegister;
class TallyHook;

// What the SDK tells the application about a Parley URL it handled: a request from Parley, or a
// reply. Members are optional.
struct PYApiInternalDelegate {
  std::function<void(const message::BaseReq& request)> onReq;
  std::function<void(const message::BaseResp& response)> onResp;
};

// What the Parley SDK uses of the platform and of the statistics SDK.
struct ParleyServices {
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  // Opens Parley's URLs and tells whether Parley is installed.
  std::shared_ptr<platform::AppRouter> appRouter;
  // The statistics SDK the registration starts; may be null.
  std::shared_ptr<stats::TallyHelperFacade> tally;
  // The web authorization: the main loop and web views outside the container's navigation
  // policy (inside its host allow-list).
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory;

  // The services of an installed platform set (web views from its SDK factory), with the
  // statistics SDK `tally` (may be null).
  static ParleyServices from(const platform::Platform& platform,
                             std::shared_ptr<stats::TallyHelperFacade> tally);
};

// Parley's addresses.
struct ParleySettings {
  // The base URL of Parley's authorization pages ("ParleyWebAuthURL"; empty: none).
  std::optional<std::string> webAuthURL;
  // The base of Parley's install page ("ParleyStoreURL"; an empty text keeps the default).
  std::string storeURL = "http://itunes.apple.com";

  // The settings of a "PorticoRegistrations" dictionary (null: all defaults).
  static ParleySettings fromRegistrations(const base::DictionaryRef& registrations);
};

// The Parley SDK: what the system keeps process-wide for it (the registered application id, the
// statistics hook, the registration) in one object the application makes. Main thread only.
class PYApi : public PYApiFacade {
 public:
  explicit PYApi(ParleyServices services, ParleySettings settings = {});
  ~PYApi() override;
  PYApi(const PYApi&) = delete;
  PYApi& operator=(const PYApi&) = delete;

  // Registers `appId` (kept as the registered id) with Parley; see PYApiRegister.
  bool registerApp(std::string_view appId) override;
  bool registerApp(std::string_view appId, const std::optional<std::string>& description);
  // Offers `url` to the SDK and hands what it carries to `delegate` as the facade's replies
  // (share, pay, authorization) or onReq.
  bool handleOpenURL(std::string_view url, const PYApiDelegate& delegate) override;

  // The SDK's own operations, with the request and response classes.
  bool handleOpenURL(std::string_view url, const PYApiInternalDelegate* delegate);
  bool isPYAppInstalled() const override;
  // The facade's requests, as the SDK's request classes.
  bool sendReq(const api::PYReq& request) override;
  bool isPYAppSupportApi() const;
  std::string getPYAppInstallUrl() const;
  static std::string getApiVersion() { return "1.5"; }
  bool openPYApp();
  bool sendReq(const message::BaseReq* request);
  bool sendResp(const message::BaseResp* response);
  // The URL that announces a record written to the pasteboard; empty when refused.
  std::optional<std::string> packReq(const message::BaseReq& request);
  std::optional<std::string> packResp(const message::BaseResp& response);
  bool auth(const message::SendAuthReq* request);
  bool pay(const message::PayReq* request);
  bool openProfile(const message::JumpToBizProfileReq* request);
  bool jumpToBizWebview(const message::JumpToBizWebviewReq* request);
  bool addCardToPYCardPackageReq(message::AddCardToPYCardPackageReq* request);
  // Authorization through Parley, or through its web pages when Parley is missing (the reply
  // arrives later through handleOpenURL). `delegate` receives a cancellation.
  bool sendAuthReq(const message::SendAuthReq* request,
                   std::shared_ptr<platform::ViewController> viewController,
                   const PYApiInternalDelegate& delegate);
  WapAuthHandler& wapAuthHandler() { return *wapAuth_; }
  bool handleAuthOpenUrl(std::string_view url, const PYApiInternalDelegate* delegate);
  bool handlePayOpenUrl(std::string_view url, const PYApiInternalDelegate* delegate);
  bool handleAddCardOpenUrl(std::string_view url, const PYApiInternalDelegate* delegate);
  // The query's key=value pieces; values stay percent-escaped, pieces without "=" are skipped.
  static std::map<std::string, std::string> parseURLParams(std::string_view query);
  // "parley://app/" + id + "/" + path.
  static std::string getParleyUrl(std::string_view appId, std::string_view path = {});
  // True when `url` begins with `appId` + "://".
  static bool isAppOpenUrl(std::string_view url, std::string_view appId);

  // The account of the last record from Parley, sent back with the next record.
  const std::optional<std::string>& conversationAccount() const { return conversationAccount_; }

  // The id of the last registration; empty before one.
  const std::optional<std::string>& registeredAppId() const { return appId_; }
  const ParleyApiUtil& util() const { return *util_; }
  TallyHook& tallyHook() { return *hook_; }

 private:
  ParleyServices services_;
  ParleySettings settings_;
  std::unique_ptr<ParleyApiUtil> util_;
  std::unique_ptr<TallyHook> hook_;
  std::unique_ptr<PYApiRegister> register_;
  std::unique_ptr<AppCommunicate> communicate_;
  std::unique_ptr<WapAuthHandler> wapAuth_;
  std::optional<std::string> appId_;
  std::optional<std::string> conversationAccount_;
};

}  // namespace portico::sdk::parley
