#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "sdk/hallo/HLMessages.h"
#include "sdk/hallo/api/HLApiFacade.h"

namespace portico::platform {
class AppRouter;
class Bundle;
class Image;
class Pasteboard;
class PasteboardServer;
class DeviceProfile;
class RunLoop;
struct Platform;
namespace net {
class URLLoader;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::hallo {

class SDKExceptionLogger;

using message::HLBaseReq;
using message::HLBaseResp;
using message::HLMessage;
using message::HLObject;

// What the application is told about a message that arrived by URL. Members are optional.
struct HLMessageDelegate {
  std::function<void(const HLBaseReq& request)> onReceiveRequest;
  std::function<void(const HLBaseResp& response)> onReceiveResponse;
};

// An application that shared with this one, as its entry in the exchange record names it.
struct HLShareAppInfo {
  std::string appID;
  std::optional<std::string> appName;
  std::shared_ptr<platform::Image> appIcon;  // null when the entry has no readable icon
};

// A host that keeps the applications that shared with it. Members are optional; without
// appInfoCached and saveAppInfos nothing is collected.
struct HLAppCacheDelegate {
  std::function<bool(const std::string& appId)> appInfoCached;                 // true: already kept
  std::function<bool(const std::vector<HLShareAppInfo>& infos)> saveAppInfos;  // true: stored
  std::function<void(const HLShareAppInfo& info)> saveAppInfo;
};

// Where the SDK's problem reports go (the exception log): the text, the failing object (or
// null), the registered application id and whether the report comes from a web share.
using HLProblemLog = std::function<void(const std::string& text, const HLObject* related,
                                        const std::string& appId, bool fromWap)>;

// What the Hallo SDK uses of the platform.
struct HalloServices {
  // The general pasteboard carries the exchange record.
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  // Opens Hallo's URLs and the answering application's.
  std::shared_ptr<platform::AppRouter> appRouter;
  // The display name of the application entry; may be null.
  std::shared_ptr<platform::Bundle> bundle;
  // Receives the problem reports; when empty they go to Hallo's feedback service
  // (SDKExceptionLogger at HalloSettings::feedbackURL) over the three services below, and
  // without a URL loader nowhere.
  HLProblemLog problemLog;
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;

  // The services of an installed platform set (problem reports to the feedback service).
  static HalloServices from(const platform::Platform& platform);
};

// Hallo's ids and addresses.
struct HalloSettings {
  // Hallo's own application id ("HalloOwnAppId"): registering it puts the SDK in Hallo mode
  // (never when empty).
  std::string halloAppId;
  // The feedback service's base ("HalloFeedbackURL", scheme and host); empty: no reports leave.
  std::string feedbackURL;

  // The settings of a "PorticoRegistrations" dictionary (null: all defaults).
  static HalloSettings fromRegistrations(const base::DictionaryRef& registrations);
};

// The Hallo SDK's exchange with Hallo: registration, the entry points Hallo offers, messages
// written as a keyed-archive record on the general pasteboard and announced by URL, and the
// messages that come back the same way. One object per application. Main thread only.
class HLAPIManager : public HLApiFacade {
 public:
  static constexpr const char* kPasteboardType = "pasteBoardDataType";
  static constexpr const char* kHalloScheme = "halloopenapi";

  explicit HLAPIManager(HalloServices services, HalloSettings settings = {});
  ~HLAPIManager() override;
  HLAPIManager(const HLAPIManager&) = delete;
  HLAPIManager& operator=(const HLAPIManager&) = delete;

  // Always true; Hallo's own id switches Hallo mode on.
  bool registerApp(std::string_view appId) override;
  bool isHalloApp() const { return isHalloApp_; }
  const std::string& appID() const { return appID_; }
  void setAppID(std::string appId) { appID_ = std::move(appId); }

  // A new message of type T addressed from the registered application (to Hallo unless in
  // Hallo mode).
  template <typename T>
  std::shared_ptr<T> make() const {
    auto message = std::make_shared<T>();
    stamp(*message);
    return message;
  }
  void stamp(HLMessage& message) const;

  bool isHLAppInstalled() override;
  bool isHLAppSupportApi() const;
  bool isHLAppSupportOAuth() const;
  bool isHLAppSupportFav() const;
  bool openHLApp();

  bool sendReq(HLBaseReq& request);
  // The facade's share: a SendMessageToHLReq made by make() and filled from `request`.
  bool sendReq(const hallo::SendMessageToHLReq& request) override;
  bool sendResp(HLBaseResp& response);

  // A URL opened in the application: when its scheme begins with the registered id, the
  // message on the pasteboard goes to `delegate`; true when one was delivered.
  bool handleOpenURL(std::string_view url, const HLMessageDelegate& delegate);
  bool handleOpenURL(std::string_view url, const HLApiDelegate& delegate) override;

  // Sets the host's cache and hands it the entries on the pasteboard at once.
  void setCacheDelegate(std::shared_ptr<HLAppCacheDelegate> delegate);
  // Hands the entries the cache does not hold yet to it; when it stored them they leave the
  // record.
  void saveAppInfos();
  // The entry of `appId` in the record (passed to the cache too), or none.
  std::optional<HLShareAppInfo> infoFromAppID(const std::string& appId);

  // The message of the record on the pasteboard (its entry removed), or null.
  std::shared_ptr<HLMessage> getMessageFromPasteBoard();

  // The record of an exchange-record archive: empty when `archive` is not a keyed archive of a
  // dictionary.
  static base::DictionaryRef recordFromArchive(std::span<const uint8_t> archive);
  // The message a record carries under "dictInfoData", or null (none, or an unknown type).
  static std::shared_ptr<HLMessage> messageFromRecord(const base::Dictionary& record);

  static std::string urlForOpenHallo();
  static std::string urlForHalloShare();
  static std::string urlForHalloOAuth();
  static std::string urlForHalloFav();
  static std::string urlForThirdpart(std::string_view appId);

  // Hands a problem to the exception log.
  void log(const std::string& text, const HLObject* related, bool fromWap = false);

 private:
  std::shared_ptr<platform::Pasteboard> board() const;
  // The record on the pasteboard: empty when there is none; an error when the entry is there
  // but is not a keyed archive of a dictionary.
  std::optional<base::DictionaryRef> readRecord() const;
  bool writeRecord(const base::Dictionary& record, bool replaceAll);
  bool setMessageToPasteBoard(HLMessage& message);
  bool saveAppInfoToPasteBoard();
  base::DictionaryRef getAppRegisterInfoDic() const;
  void clearPasteMsgData();
  bool send(HLMessage& message, const std::optional<std::string>& url, bool withAppInfo);

  HalloServices services_;
  HalloSettings settings_;
  std::unique_ptr<SDKExceptionLogger> problemReports_;  // when services_ has no problemLog
  std::string appID_;
  bool isHalloApp_ = false;
  std::shared_ptr<HLAppCacheDelegate> cacheDelegate_;
};

}  // namespace portico::sdk::hallo
