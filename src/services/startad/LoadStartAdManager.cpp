/*
 * Drives start-up advertisements from stored request row to displayed image. A request passes
 * through postRequest, and zNetWorkCallBackByLoaded sends the reply either to the launch path,
 * which shows the image, or to the batch path, which only fetches. Both feed the host's download
 * queue, where downloadFinished and downloadFailed each call doNextDownload, so one download leads
 * to the next. The launch manager and the page plug-in run the same code and differ by
 * launchInstance_ and by how they find their host. The "on file download" flag, kept by the host,
 * must be set before a download starts and cleared before the next is sought.
 */
#include "services/startad/LoadStartAdManager.h"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "container/ContainerResources.h"
#include "container/PluginResult.h"
#include "container/ServicePlugins.h"
#include "container/SplashScreen.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/DESKeyObject.h"
#include "plugins/common/PageOptions.h"
#include "plugins/common/SimpleDes.h"
#include "services/startad/AdvertisementImages.h"
#include "services/startad/StartAdReply.h"
#include "services/startad/ZDBHelper.h"
#include "services/startad/ZDownLoadFileManager.h"
#include "services/startad/ZNetworkManager.h"

namespace portico::services::startad {
namespace {

using container::CommandStatus;
using container::PluginResult;
using plugins::descriptionOf;

constexpr const char* kAdRequestQuery = "select * from welcomeRequestTbl where id='adRequest'";
constexpr const char* kAdDownloadQuery = "select * from welcomeRequestTbl where id='adDownload'";
constexpr const char* kImageQuery = "select * from welcomeImagesTbl where id= ?";
constexpr const char* kImageInsert =
    "insert into "
    "welcomeImagesTbl(id,downloadUrl,imageName,startTime,endTime,cancelTimeout,swiperCancelBtn,"
    "swiperChangeBtn,changeUrl) values(?,?,?,?,?,?,?,?,?)";
constexpr const char* kImagesList = "select * from welcomeImagesTbl";
// Must keep the order of the column list in kImageInsert: downloadFinished binds one value per
// entry by position, so swapping two names here would store values in the wrong columns. A new
// column needs an entry here, a name in the insert and one more placeholder.
constexpr std::array<const char*, 9> kImageColumns = {
    "id",       "downloadUrl",   "imageName",       "startTime",
    "endTime",  "cancelTimeout", "swiperCancelBtn", "swiperChangeBtn",
    "changeUrl"};
constexpr const char* kKeyProviderClass = "CurrentDESKey";
constexpr int32_t kGB18030Direction = 1;

// The text under `key` of `item`, as the request text and the stored row take it.
std::string textOf(const base::Dictionary& item, std::string_view key) {
  return descriptionOf(item.find(key));
}

// The request text of a row: "key=value" for each column in the row's order, joined by ";".
std::string requestText(const base::Dictionary& row) {
  std::string text;
  // The separator goes before each pair except the first, so the text has no trailing ";". A row
  // with id "adRequest" and a column v of "1" gives "id=adRequest;v=1".
  bool first = true;
  row.forEach([&](const std::string& key, const base::Value& value) {
    if (!first) text += ';';
    first = false;
    text += key;
    text += '=';
    text += descriptionOf(&value);
    return true;
  });
  return text;
}

// The request text trimmed (blanks and tabs, then white space and line ends) with every blank
// removed; tabs and line ends inside stay.
std::string cleanRequestText(std::string_view text) {
  // Blanks are dropped inside values too, not just around the pairs: " id = a b " becomes "id=ab".
  std::string_view trimmed = base::text::trim(base::text::trim(text, " \t"));
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != ' ') out += c;
  }
  return out;
}

// The leading decimal number of `text` (optional blanks and a sign, then digits; none gives 0),
// held at the 64-bit limits.
int64_t leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The increment consumes either sign, while only "-" sets the flag. One sign is accepted: for
  // "--5" the digit loop stops at the second "-" and the result is 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  // This is 2^63, one more than the largest int64_t and exactly the magnitude of the smallest,
  // which is why the digits are gathered unsigned.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min(kLimit, magnitude * 10 + static_cast<uint64_t>(text[i] - '0'));
  }
  // 2^63 has no positive int64_t form, so it cannot be cast and then negated; the minimum is
  // returned directly. Smaller magnitudes convert first and are negated after: "-12x" gives -12.
  if (negative)
    return magnitude >= kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(magnitude);
}

// The callback id of a page call: element 0 of the arguments, read in place, by its description.
std::string callbackIdOf(const base::Array& arguments) {
  return arguments.empty() ? std::string() : descriptionOf(&arguments.at(0));
}

}  // namespace

LoadStartAdManager::LoadStartAdManager(const container::PluginContext& context,
                                       StartAdManagerOptions options)
    : PTPlugin(context),
      services_(StartAdServices::from(context.platform)),
      options_(std::move(options)) {
  // Settings named in the options win; the container's are only a fallback. They are taken here
  // because keyProviders() reads options_.settings later, on the first request.
  if (!options_.settings && context.containerResources) {
    options_.settings = context.containerResources->settings();
  }
  useOptionsClock();
  registerActions();
}

// Runs after services_ and options_ are filled. The system clock is the last resort, so that
// removeEndedImages() and the downloads have a clock to use when neither the options nor the
// services name one.
void LoadStartAdManager::useOptionsClock() {
  if (options_.clock) services_.clock = options_.clock;
  if (!services_.clock) services_.clock = platform::Clock::system();
}

// The base class is initialised before the members, so launchContext reads `services` while it is
// still whole; the move into services_ comes afterwards. launchInstance_ makes host() use host_
// and lets removeEndedImages() run.
LoadStartAdManager::LoadStartAdManager(StartAdServices services, StartAdManagerOptions options,
                                       std::weak_ptr<StartAdHost> host)
    : PTPlugin(launchContext(services)),
      services_(std::move(services)),
      options_(std::move(options)),
      host_(std::move(host)),
      launchInstance_(true) {
  useOptionsClock();
  registerActions();
}

container::PluginContext LoadStartAdManager::launchContext(const StartAdServices& services) {
  // The launch manager answers no page: its plug-in side needs only the loop its checks name and
  // the notification center it observes.
  container::PluginContext context;
  context.platform.mainRunLoop = services.mainRunLoop;
  context.platform.notificationCenter = services.notificationCenter;
  return context;
}

// Defined here because the header only declares ZDBHelper, and destroying the unique_ptr to it
// needs the complete type.
LoadStartAdManager::~LoadStartAdManager() = default;

void LoadStartAdManager::registerActions() {
  registerAction("updateWelcomeRequestTbl", &LoadStartAdManager::updateWelcomeRequestTbl);
  registerAction("hasWelcomeRequestTblBySql", &LoadStartAdManager::hasWelcomeRequestTblBySql);
  registerAction("downloadWelcomeImages", &LoadStartAdManager::downloadWelcomeImages);
  registerAction("cleanWelcomeImages", &LoadStartAdManager::cleanWelcomeImages);
  registerAction("appInited", &LoadStartAdManager::appInited);
}

// May return null once the container is gone, so callers test it. Only weak references are kept
// between calls: a manager held alive by a running post or download does not hold its host through
// them.
std::shared_ptr<StartAdHost> LoadStartAdManager::host() const {
  if (launchInstance_) return host_.lock();
  std::shared_ptr<container::PluginHost> container = context().host.lock();
  return container ? container->splashScreen() : nullptr;
}

// Creates the helper on first use and then shares it. loadAd and several page actions replace
// zdbh_ with a new one, so a reference returned here must not be kept across such a call.
ZDBHelper& LoadStartAdManager::zdbh() {
  if (!zdbh_) zdbh_ = std::make_unique<ZDBHelper>(services_.cachesDirectory);
  return *zdbh_;
}

// The providers are built once, at the first lookup, and kept in options_; settings changed after
// that are not read again.
const plugins::DESKeyProviders& LoadStartAdManager::keyProviders() {
  if (!options_.keyProviders) {
    options_.keyProviders = plugins::DESKeyProviders::fromSettingsFile(options_.settings.get());
  }
  return *options_.keyProviders;
}

// ---- The request.

void LoadStartAdManager::loadAd() {
  isHasRequest_ = false;
  zdbh_ = std::make_unique<ZDBHelper>(services_.cachesDirectory);
  adRequestQuery_ = zdbh_->query(kAdRequestQuery);
  // Without a request no advertisement is shown this launch: that is decided now.
  if (!postRequest(adRequestQuery_)) removeEndedImages();
}

void LoadStartAdManager::removeEndedImages() {
  // A page plug-in never cleans up here, and the launch manager does so once although several
  // paths lead here. The flag is set before the work, so a clean-up that throws is not tried again
  // by this manager.
  if (!launchInstance_ || removedEndedImages_) return;
  removedEndedImages_ = true;
  // The advertisement of this launch and the downloads queued stay: their images are shown or
  // on their way, and a folder being downloaded has no row yet.
  std::set<std::string> inUse;
  if (adDownloadData_) inUse.insert(textOf(*adDownloadData_, "id"));
  if (std::shared_ptr<StartAdHost> container = host()) {
    if (base::DictionaryRef queue = container->startAdDownloads().zLoadStartAdDownloadItems()) {
      // The queue's keys serve as advertisement ids. Entries already downloaded or failed count as
      // well, since no mark is looked at.
      for (const std::string& id : queue->keys()) inUse.insert(id);
    }
  }
  // Cleaning is secondary to start-up: a failure is logged and goes no further, so it cannot break
  // loadAd or the handling of a reply.
  try {
    RemovedAdvertisements removed =
        removeEndedAdvertisements(zdbh(), services_.cachesDirectory, services_.clock->now(), inUse);
    if (removed.ended > 0 || removed.orphans > 0) {
      base::logf(
          "Removed the images of %zu ended start-up advertisements and %zu image folders "
          "no advertisement names",
          removed.ended, removed.orphans);
    }
  } catch (const std::exception& e) {
    base::log("the images of ended start-up advertisements stay: " + base::logField(e.what()));
  }
}

// Each false return comes before anything is posted, so loadAd can clean up at once. After true,
// the clean-up waits for one of the two network callbacks.
bool LoadStartAdManager::postRequest(const base::DictionaryRef& row) {
  if (!row || row->empty()) return false;
  std::string text = requestText(*row);
  plugins::DESKeyLookup key = keyProviders().lookup(kKeyProviderClass);
  if (!key.key) return false;
  std::optional<std::string> para =
      plugins::SimpleDes().encrypt(cleanRequestText(text), *key.key, kGB18030Direction);
  if (!para) {
    base::log("the advertisement request could not be encrypted");
    return false;
  }
  // Set only after the text is built, so "para" is not part of what it encrypts. The row is
  // shared, so adRequestQuery_ or adRequestDownloadQuery_ shows "para" too, and the post carries
  // the row's own columns beside it.
  row->set("para", *para);
  zNetworkManager_ = ZNetworkManager::create(services_);
  // shared_from_this() needs a manager already owned by a shared_ptr, so no request can be made
  // from a constructor. The delegate is set before the post so that the callbacks are in place
  // when a reply comes.
  std::shared_ptr<LoadStartAdManager> self = shared_from_this();
  ZNetworkManagerDelegate delegate;
  delegate.zNetWorkCallBackByLoaded = [self](const base::Bytes& data) {
    self->zNetWorkCallBackByLoaded(data);
  };
  delegate.zNetWorkCallBackByError = [self](const base::DictionaryRef& error) {
    self->zNetWorkCallBackByError(error);
  };
  zNetworkManager_->setDelegate(std::move(delegate));
  zNetworkManager_->doPostWithData(*row);
  return true;
}

// ---- The reply.

void LoadStartAdManager::zNetWorkCallBackByError(const base::DictionaryRef&) {
  // No advertisement this launch.
  removeEndedImages();
}

void LoadStartAdManager::zNetWorkCallBackByLoaded(const base::Bytes& data) {
  try {
    StartAdReply read = readStartAdReply(data, isDownloadWelcomeImages_);
    // Problems are logged even when the reply can still be used: dropped items do not stop the
    // rest.
    for (const std::string& problem : read.problems) {
      base::log("zNetWorkCallBackByLoaded " + problem);
    }
    std::shared_ptr<StartAdHost> container = host();
    if (read.reply && container) {
      if (isDownloadWelcomeImages_) {
        handleItemsReply(read.items, container);
      } else {
        handleLaunchReply(read.reply, read.items, container);
      }
    }
  } catch (const base::Exception& e) {
    base::log("zNetWorkCallBackByLoaded " + base::logField(e.reason()));
  } catch (const std::exception& e) {
    base::log("zNetWorkCallBackByLoaded " + base::logField(e.what()));
  }
  // Whatever the reply, the advertisement of this launch is decided once it is handled.
  if (!isDownloadWelcomeImages_) removeEndedImages();
}

void LoadStartAdManager::handleLaunchReply(const base::DictionaryRef& reply,
                                           const std::vector<base::DictionaryRef>& items,
                                           const std::shared_ptr<StartAdHost>& host) {
  // Set before the items are checked, so a reply whose item was dropped still counts as an answer
  // and is kept in zLoadStartRequestItem_.
  isHasRequest_ = true;
  zLoadStartRequestItem_ = reply;
  if (items.empty()) return;  // the reply names no plain files
  adDownloadData_ = reply;
  if (isImageStored(textOf(*reply, "id"))) {
    host->showAdWebViewWithItems(reply);
    return;
  }
  StartAdDownloads& downloads = host->startAdDownloads();
  downloads.addLoadStartAdDownloadItems(reply);
  // When a download is already running, perhaps one of the page plug-in's, the item just waits in
  // the queue; the manager that finishes that download looks for the next one.
  if (!downloads.isOnFileDownload()) {
    downloads.updateLoadStartAdDownloadStatu(true);
    startDownload(reply);
  }
}

void LoadStartAdManager::handleItemsReply(const std::vector<base::DictionaryRef>& items,
                                          const std::shared_ptr<StartAdHost>& host) {
  StartAdDownloads& downloads = host->startAdDownloads();
  for (const base::DictionaryRef& item : items) {
    // Stored advertisements are left out of the queue, so a repeated batch reply fetches only what
    // is new.
    if (!isImageStored(textOf(*item, "id"))) downloads.addLoadStartAdDownloadItems(item);
  }
  if (!downloads.isOnFileDownload()) doNextDownload();
}

// The id alone decides. An item that comes back with the same id but another downloadUrl counts as
// stored and is not fetched again until its row is removed.
bool LoadStartAdManager::isImageStored(const std::string& id) {
  const std::string values[] = {id};
  return zdbh().query(kImageQuery, values) != nullptr;
}

// ---- Downloads.

void LoadStartAdManager::doNextDownload() {
  std::shared_ptr<StartAdHost> container = host();
  if (!container) return;
  StartAdDownloads& downloads = container->startAdDownloads();
  base::DictionaryRef queue = downloads.zLoadStartAdDownloadItems();
  if (!queue) return;
  for (const std::string& key : queue->keys()) {
    base::DictionaryRef item = queue->get(key).asDictionary();
    // The presence of a mark counts, not its value. With a queue of a (isDownloaded), b
    // (isDownloadFailed) and c (no mark, no row), c is started.
    if (!item || item->contains("isDownloaded") || item->contains("isDownloadFailed")) continue;
    if (!namesPlainFiles(*item) || isImageStored(textOf(*item, "id"))) continue;
    if (downloads.isOnFileDownload()) return;
    // The flag is raised before the start, so that a manager sharing this queue does not begin a
    // second download.
    downloads.updateLoadStartAdDownloadStatu(true);
    adDownloadData_ = item;
    startDownload(item);
    return;
  }
}

// The caller must have raised the download flag already; downloadFinished or downloadFailed lowers
// it through the host.
void LoadStartAdManager::startDownload(const base::DictionaryRef& item) {
  std::shared_ptr<LoadStartAdManager> self = shared_from_this();
  ZDownLoadFileManagerDelegate delegate;
  // The report names the item it belongs to: a reply that arrives during the download cannot
  // change what is recorded for it.
  delegate.zDownLoadFileManagerDelegateCallBackByLoaded = [self, item](const base::DictionaryRef&) {
    self->downloadFinished(item);
  };
  delegate.zDownLoadFileManagerDelegateCallBackByError =
      [self, item](const base::DictionaryRef& error) { self->downloadFailed(item, error); };
  std::shared_ptr<ZDownLoadFileManager> download = ZDownLoadFileManager::initWithUrlStr(
      services_, textOf(*item, "downloadUrl"), textOf(*item, "imageName"), textOf(*item, "id"),
      std::move(delegate));
  download->doOtherInit();
  download->doGet();
}

void LoadStartAdManager::downloadFinished(const base::DictionaryRef& item) {
  std::shared_ptr<StartAdHost> container = host();
  std::string id = textOf(*item, "id");
  try {
    std::vector<std::string> values;
    for (const char* column : kImageColumns) values.push_back(textOf(*item, column));
    // The row is written only now that the image has arrived, which keeps the rule that a row has
    // its image. It is written even when the host is gone; just the marking and showing are
    // skipped.
    if (zdbh().insert(kImageInsert, values)) {
      if (container) {
        container->startAdDownloads().setLoadStartAdDownloadItemValue(id, "isDownloaded", "YES");
      }
      // Whether the image is shown depends on this manager's mode, not on the item: once
      // downloadWelcomeImages has run, the manager shows nothing it downloads.
      if (container && !isDownloadWelcomeImages_) container->showAdWebViewWithItems(item);
    } else {
      base::log("zDownLoadFileManagerDelegateCallBackByLoaded the image of " + base::logField(id) +
                " could not be recorded");
      if (container) {
        container->startAdDownloads().setLoadStartAdDownloadItemValue(id, "isDownloadFailed",
                                                                      "YES");
      }
    }
  } catch (const base::Exception& e) {
    base::log("zDownLoadFileManagerDelegateCallBackByLoaded " + base::logField(e.reason()));
  }
  // Must come before doNextDownload(), which starts nothing while the flag is up.
  if (container) container->startAdDownloads().updateLoadStartAdDownloadStatu(false);
  doNextDownload();
}

void LoadStartAdManager::downloadFailed(const base::DictionaryRef& item,
                                        const base::DictionaryRef& error) {
  base::log("zDownLoadFileManagerDelegateCallBackByError:" +
            base::logField(base::Value(error).debugDescription()));
  std::shared_ptr<StartAdHost> container = host();
  if (!container) return;
  StartAdDownloads& downloads = container->startAdDownloads();
  // The mark must be set before doNextDownload() searches the queue, or the same item, still
  // without a row, would be chosen again.
  downloads.setLoadStartAdDownloadItemValue(textOf(*item, "id"), "isDownloadFailed", "YES");
  downloads.updateLoadStartAdDownloadStatu(false);
  doNextDownload();
}

// ---- Page actions.

void LoadStartAdManager::successCallBack(std::string_view text) {
  // Answers the id held in callbackId_, so each action stores its own id before it does anything
  // else.
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(text)), callbackId_);
}

void LoadStartAdManager::errorCallBack(std::string_view text) {
  error(PluginResult::resultWithStatus(CommandStatus::Error, base::Value(text)), callbackId_);
}

bool LoadStartAdManager::updateWelcomeRequestTblWithData(const base::Dictionary& options) {
  zdbh_ = std::make_unique<ZDBHelper>(services_.cachesDirectory);
  auto querySql = plugins::stringOption(options, "querySql");
  auto sql = plugins::stringOption(options, "sql");
  adRequestQuery_ = zdbh_->query(querySql ? std::string_view(*querySql) : std::string_view());
  if (descriptionOf(options.find("isDoUpdate")) == "0") {
    // A row already there means "sql" is not run, and the page is answered "FAIL".
    if (adRequestQuery_ && !adRequestQuery_->empty()) return false;
    return zdbh_->insert(sql ? std::string_view(*sql) : std::string_view());
  }
  return zdbh_->update(sql ? std::string_view(*sql) : std::string_view());
}

void LoadStartAdManager::updateWelcomeRequestTbl(base::Array& arguments,
                                                 base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  if (updateWelcomeRequestTblWithData(options)) {
    successCallBack("SUCCESS");
  } else {
    errorCallBack("FAIL");
  }
}

void LoadStartAdManager::hasWelcomeRequestTblBySql(base::Array& arguments,
                                                   base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  zdbh_ = std::make_unique<ZDBHelper>(services_.cachesDirectory);
  auto sql = plugins::stringOption(options, "sql");
  // Only whether a result came back matters; the row itself is not handed to the page.
  if (zdbh_->query(sql ? std::string_view(*sql) : std::string_view())) {
    successCallBack("SUCCESS");
  } else {
    errorCallBack("FAIL");
  }
}

void LoadStartAdManager::downloadWelcomeImages(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  // Set before the post because zNetWorkCallBackByLoaded reads it both to parse the reply and to
  // choose the batch path. Nothing resets it, so it holds for the rest of this manager's life.
  isDownloadWelcomeImages_ = true;
  zdbh_ = std::make_unique<ZDBHelper>(services_.cachesDirectory);
  adRequestDownloadQuery_ = zdbh_->query(kAdDownloadQuery);
  postRequest(adRequestDownloadQuery_);
}

void LoadStartAdManager::cleanWelcomeImages(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdOf(arguments);
  try {
    // Both ends are compared as plain unsigned numbers, not as dates, so the page must use the
    // form the rows use. With a limit of 20240101, a row ending 20231231 goes and one ending
    // 20240101 stays. A limit without leading digits reads as 0 and removes nothing.
    auto limit = static_cast<uint64_t>(leadingInteger(descriptionOf(options.find("endTime"))));
    // A helper of its own leaves zdbh_, which a running download will use to record its image,
    // untouched.
    ZDBHelper database(services_.cachesDirectory);
    base::ArrayRef rows = database.queryList(kImagesList);
    for (const base::Value& value : *rows) {
      base::DictionaryRef row = value.asDictionary();
      if (!row) continue;
      if (static_cast<uint64_t>(leadingInteger(textOf(*row, "endTime"))) >= limit) continue;
      // A row that stays (the database refused) keeps its folder and is removed next time.
      (void)removeAdvertisementImage(database, services_.cachesDirectory, textOf(*row, "id"));
    }
    base::log("clear welcome images success");
  } catch (const std::exception& e) {
    base::log("cleanWelcomeImagesException:" + base::logField(e.what()));
  }
}

void LoadStartAdManager::appInited(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  if (std::shared_ptr<StartAdHost> container = host()) container->setIsAppJSLoaded(true);
}

}  // namespace portico::services::startad
