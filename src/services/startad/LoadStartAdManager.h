#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "services/startad/StartAdServices.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::plugins {
class DESKeyProviders;
}

namespace portico::services::startad {

class ZDBHelper;
class ZNetworkManager;

// What a manager is made with beyond its plug-in context. Empty members take their defaults.
struct StartAdManagerOptions {
  // The wall clock of the image downloads' times; the system clock when null.
  std::shared_ptr<platform::Clock> clock;
  // The DES key providers; when null, the defaults with CurrentDESKey's key from `settings`.
  std::shared_ptr<const plugins::DESKeyProviders> keyProviders;
  // The container's settings file; when null, the page plug-in takes the one its context's
  // resources were made with at launch.
  base::DictionaryRef settings;
};

// The service's ZLoadStartAdManager. At launch the container makes one with no web view and calls
// loadAd: it reads the request row 'adRequest', turns it into one text ("key=value" pairs joined by
// ";", blanks removed), encrypts it as DES hex text under CurrentDESKey's key (GB 18030) and posts
// it as "para". The reply names one advertisement item: one whose image is stored already is
// shown at once; any other is queued in the process's download queue (its host's, shared with
// the page plug-in) and its image downloaded into Caches/<id>/<imageName>, one download at a time,
// then recorded in welcomeImagesTbl and shown.
//
// It is also the page plug-in "ZLoadStartAdManager" (made by the container's registry), with the
// actions updateWelcomeRequestTbl, hasWelcomeRequestTblBySql, downloadWelcomeImages (the request
// row 'adDownload'; its reply's "items" are queued and downloaded, nothing shown),
// cleanWelcomeImages and appInited.
//
// Outside values stay data: the server's values are bound into SQL, never written into it; an
// item whose "id" or "imageName" is not one plain path component is dropped with a log line. A
// failed download or insert marks the item's queue entry "isDownloadFailed" (skipped for the rest
// of the process) and the queue goes on. Replies of the wrong shape are dropped with a log line.
//
// Once the launch's advertisement is decided (no request sent, the request failed, or its reply
// handled), the launch manager removes what cleanWelcomeImages would remove of advertisements
// that have ended by the wall clock, and image folders that no row names (see
// removeEndedAdvertisements()); the launch's own advertisement and the queued ones stay.
// The manager stays alive while its post or downloads run (they hold it). Main thread only.
class LoadStartAdManager final : public container::PTPlugin,
                                 public ZLoadStartAdManager,
                                 public std::enable_shared_from_this<LoadStartAdManager> {
 public:
  // The class name pages reach through the settings file's plug-in map.
  static constexpr const char* kClassName = "ZLoadStartAdManager";

  // The page plug-in: works through the splash screen of the container that made it (the
  // context's host).
  explicit LoadStartAdManager(const container::PluginContext& context,
                              StartAdManagerOptions options = {});
  // The launch manager: works on `services` (a clock in `options` replaces theirs) through `host`
  // (the container's splash screen); no page calls it.
  LoadStartAdManager(StartAdServices services, StartAdManagerOptions options,
                     std::weak_ptr<StartAdHost> host);
  ~LoadStartAdManager() override;

  // The launch request (nothing is sent without an 'adRequest' row or a key).
  void loadAd() override;
  // The advertisement server's reply.
  void zNetWorkCallBackByLoaded(const base::Bytes& data);
  // A failed request ends the flow.
  void zNetWorkCallBackByError(const base::DictionaryRef&);
  // Starts the first queued download that is neither done, failed nor stored, unless one runs.
  void doNextDownload();
  // Answers the page call being handled (callbackId) with status 1 or 9 and `text`.
  void successCallBack(std::string_view text);
  void errorCallBack(std::string_view text);

  // The page actions.
  void updateWelcomeRequestTbl(base::Array& arguments, base::Dictionary& options);
  // Runs "querySql"; with "isDoUpdate" "0" inserts "sql" only when that found nothing, otherwise
  // runs "sql" as an update. The outcome of the statement.
  bool updateWelcomeRequestTblWithData(const base::Dictionary& options);
  void hasWelcomeRequestTblBySql(base::Array& arguments, base::Dictionary& options);
  void downloadWelcomeImages(base::Array& arguments, base::Dictionary& options);
  void cleanWelcomeImages(base::Array& arguments, base::Dictionary& options);
  void appInited(base::Array& arguments, base::Dictionary& options);

  const std::string& callbackId() const { return callbackId_; }
  bool isDownloadWelcomeImages() const { return isDownloadWelcomeImages_; }
  const base::DictionaryRef& adRequestQuery() const { return adRequestQuery_; }
  const base::DictionaryRef& adRequestDownloadQuery() const { return adRequestDownloadQuery_; }
  const base::DictionaryRef& adDownloadData() const { return adDownloadData_; }
  const std::shared_ptr<ZNetworkManager>& zNetworkManager() const { return zNetworkManager_; }
  // Whether the server answered the launch request, and the answer.
  bool isHasRequest() const override { return isHasRequest_; }
  base::DictionaryRef zLoadStartRequestItem() const override { return zLoadStartRequestItem_; }

 private:
  // The plug-in context of the launch manager, made of its services.
  static container::PluginContext launchContext(const StartAdServices& services);
  void registerActions();
  // The options' clock, when they name one, else the services' (the system's by default).
  void useOptionsClock();
  std::shared_ptr<StartAdHost> host() const;
  ZDBHelper& zdbh();
  const plugins::DESKeyProviders& keyProviders();
  // Builds, cleans and encrypts the request text of `row`, stores it under "para" and posts the
  // row; false when nothing was sent.
  bool postRequest(const base::DictionaryRef& row);
  void handleLaunchReply(const base::DictionaryRef& reply,
                         const std::vector<base::DictionaryRef>& items,
                         const std::shared_ptr<StartAdHost>& host);
  void handleItemsReply(const std::vector<base::DictionaryRef>& items,
                        const std::shared_ptr<StartAdHost>& host);
  // True when an image row for `id` is stored.
  bool isImageStored(const std::string& id);
  void startDownload(const base::DictionaryRef& item);
  void downloadFinished(const base::DictionaryRef& item);
  void downloadFailed(const base::DictionaryRef& item, const base::DictionaryRef& error);
  // The launch manager, once per launch when the advertisement is decided: removes the ended
  // advertisements' images and rows and the image folders no row names.
  void removeEndedImages();

  StartAdServices services_;
  StartAdManagerOptions options_;
  std::weak_ptr<StartAdHost> host_;
  bool launchInstance_ = false;
  bool removedEndedImages_ = false;
  bool isHasRequest_ = false;
  base::DictionaryRef zLoadStartRequestItem_;
  std::string callbackId_;
  bool isDownloadWelcomeImages_ = false;
  std::unique_ptr<ZDBHelper> zdbh_;
  std::shared_ptr<ZNetworkManager> zNetworkManager_;
  base::DictionaryRef adRequestQuery_;
  base::DictionaryRef adRequestDownloadQuery_;
  base::DictionaryRef adDownloadData_;
};

}  // namespace portico::services::startad
