/*
 * Exchanges messages with the Hallo application through an archived dictionary on the general
 * pasteboard, with a URL opened afterwards to wake the other side. Outgoing requests and responses
 * are stamped with ids, checked, merged into that record and announced. Incoming URLs are matched
 * against the registered id, and the waiting message is then decoded, removed from the record and
 * passed to a delegate. The same record collects name and icon entries of sharing applications,
 * which a host cache can take over. Registration has to come first, because an empty id makes both
 * sending a stamped message and handling a URL fail.
 */
#include "sdk/hallo/HLAPIManager.h"

#include <exception>
#include <stdexcept>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/Platform.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/media/Image.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/common/Registrations.h"
#include "sdk/hallo/SDKExceptionLogger.h"

namespace portico::sdk::hallo {

using message::SendOAuthToHLReq;
using message::SendOAuthToHLResp;
using message::ShowMessageFromHLReq;
using message::ShowMessageFromHLResp;
using message::Text;

namespace {

// Top-level keys of the exchange record: the message's own dictionary, the plain text that was on
// the pasteboard before a message replaced it, and a dictionary from application id to that
// application's entry.
constexpr const char* kData = "dictInfoData";
constexpr const char* kTempPasteStr = "dictInfoTempPasteStr";
constexpr const char* kApps = "dictInfoApp";

std::string urlFor(std::string_view scheme) { return std::string(scheme) + "://product=hallo"; }

bool empty(const Text& text) { return !text || text->empty(); }

}  // namespace

// problemLog stays empty here, which lets the HLAPIManager constructor install its own reporter.
HalloServices HalloServices::from(const platform::Platform& platform) {
  HalloServices services;
  services.pasteboards = platform.pasteboards;
  services.appRouter = platform.appRouter;
  services.bundle = platform.bundle;
  services.mainRunLoop = platform.mainRunLoop;
  services.urlLoader = platform.urlLoader;
  services.deviceProfile = platform.deviceProfile;
  return services;
}

HalloSettings HalloSettings::fromRegistrations(const base::DictionaryRef& registrations) {
  HalloSettings settings;
  common::readRegisteredText(registrations, "HalloOwnAppId", settings.halloAppId);
  common::readRegisteredText(registrations, "HalloFeedbackURL", settings.feedbackURL);
  return settings;
}

HLAPIManager::HLAPIManager(HalloServices services, HalloSettings settings)
    : services_(std::move(services)), settings_(std::move(settings)) {
  // A log supplied by the caller wins. Without a URL loader or a run loop problemLog stays empty
  // and log() drops its text. The members are read here because the parameters have already been
  // moved from.
  if (!services_.problemLog && services_.urlLoader && services_.mainRunLoop) {
    problemReports_ = std::make_unique<SDKExceptionLogger>(SDKExceptionLogger::Services{
        services_.mainRunLoop, services_.urlLoader, services_.deviceProfile, services_.bundle,
        settings_.feedbackURL});
    // The function holds a plain pointer to the logger that problemReports_ owns, so a copy of it
    // must not be called after this manager is gone.
    services_.problemLog = [logger = problemReports_.get()](
                               const std::string& text, const HLObject* related,
                               const std::string& appId,
                               bool fromWap) { logger->send(text, related, appId, fromWap); };
  }
}

// Defined here rather than in the header, where SDKExceptionLogger is only declared: unique_ptr
// needs the complete type to delete it.
HLAPIManager::~HLAPIManager() = default;

bool HLAPIManager::registerApp(std::string_view appId) {
  // The emptiness test keeps an empty appId from matching an unconfigured halloAppId. In Hallo
  // mode the id kept is "halloopenapi" instead of the one passed in, so stamped messages and the
  // URL check in handleOpenURL() use that scheme.
  isHalloApp_ = !settings_.halloAppId.empty() && appId == settings_.halloAppId;
  appID_ = isHalloApp_ ? kHalloScheme : std::string(appId);
  return true;
}

// In Hallo mode the recipient is some other application, so toAppID is left for the caller to
// fill; send() refuses a message without it.
void HLAPIManager::stamp(HLMessage& message) const {
  message.fromAppID = appID_;
  if (!isHalloApp_) message.toAppID = kHalloScheme;
}

std::string HLAPIManager::urlForOpenHallo() { return urlFor("hallo"); }
std::string HLAPIManager::urlForHalloShare() { return urlFor(kHalloScheme); }
std::string HLAPIManager::urlForHalloOAuth() { return urlFor("hallooauth"); }
std::string HLAPIManager::urlForHalloFav() { return urlFor("hallofav"); }
std::string HLAPIManager::urlForThirdpart(std::string_view appId) { return urlFor(appId); }

bool HLAPIManager::isHLAppInstalled() {
  return services_.appRouter && services_.appRouter->canOpenURL(urlForOpenHallo());
}
// Support is inferred from whether the feature's scheme can be opened; no version is asked for.
// The two checks below work the same way with their own schemes, and a missing router counts as no
// support.
bool HLAPIManager::isHLAppSupportApi() const {
  return services_.appRouter && services_.appRouter->canOpenURL(urlForHalloShare());
}
bool HLAPIManager::isHLAppSupportOAuth() const {
  return services_.appRouter && services_.appRouter->canOpenURL(urlForHalloOAuth());
}
bool HLAPIManager::isHLAppSupportFav() const {
  return services_.appRouter && services_.appRouter->canOpenURL(urlForHalloFav());
}
bool HLAPIManager::openHLApp() {
  return services_.appRouter && services_.appRouter->openURL(urlForOpenHallo());
}

// Persistence is set again on each access, since the record has to be there for another
// application to read. The pasteboard server must be set.
std::shared_ptr<platform::Pasteboard> HLAPIManager::board() const {
  auto board = services_.pasteboards->generalPasteboard();
  board->setPersistent(true);
  return board;
}

// The copy is mutable because callers edit the record in place and write it back.
base::DictionaryRef HLAPIManager::recordFromArchive(std::span<const uint8_t> archive) {
  auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(archive);
  if (!root) return nullptr;
  base::DictionaryRef record = root->value().asDictionary();
  return record ? record->copy(base::Mutability::Mutable) : nullptr;
}

// There are three outcomes: nullopt for an entry that cannot be read, a null dictionary for no
// entry, and otherwise the record. The two methods that add to the record start a new one on null
// but throw on nullopt, so unreadable content is not overwritten; the reading methods treat both
// as nothing to do.
std::optional<base::DictionaryRef> HLAPIManager::readRecord() const {
  auto data = board()->dataForPasteboardType(kPasteboardType);
  if (!data) return base::DictionaryRef();
  base::DictionaryRef record = recordFromArchive(*data);
  if (!record) return std::nullopt;
  return record;
}

// With replaceAll the archive becomes the pasteboard's only item, so any text to be kept must
// already be inside the record. Otherwise the archive is just stored under its own type.
bool HLAPIManager::writeRecord(const base::Dictionary& record, bool replaceAll) {
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(base::Value(record.copy(base::Mutability::Immutable))));
  // send() turns this exception into a logged failure; clearPasteMsgData() and saveAppInfos() let
  // it through to their callers.
  if (!archive) throw std::runtime_error("the exchange record does not archive");
  if (replaceAll) {
    board()->setItems({{kPasteboardType, base::Value(*archive)}});
  } else {
    board()->setData(*archive, kPasteboardType);
  }
  return true;
}

bool HLAPIManager::setMessageToPasteBoard(HLMessage& message) {
  // Validation comes before any pasteboard access, so a rejected message leaves the record as it
  // was. Each reason is reported with the object it concerns.
  if (!message.isValid(
          [this](const std::string& reason, const HLObject& related) { log(reason, &related); })) {
    return false;
  }
  auto record = readRecord();
  if (!record) throw std::runtime_error("the pasteboard's exchange record is not readable");
  // Starting from the existing record keeps the application entries already in it; only the
  // message is replaced.
  base::DictionaryRef dict = *record ? *record : base::Dictionary::make();
  dict->set(kData, base::Value(message.encodeToNSDict()));
  // This must run before the write below, which replaces all items and the text with them. An
  // empty text does not overwrite one saved earlier; clearPasteMsgData() puts the saved text back.
  if (auto text = board()->string(); text && !text->empty()) dict->set(kTempPasteStr, *text);
  return writeRecord(*dict, true);
}

bool HLAPIManager::saveAppInfoToPasteBoard() {
  auto record = readRecord();
  if (!record) throw std::runtime_error("the pasteboard's exchange record is not readable");
  base::DictionaryRef dict = *record ? *record : base::Dictionary::make();
  base::DictionaryRef apps = dict->get(kApps).asDictionary();
  // Other applications' entries are carried over, and only the one under this application's id is
  // replaced: with "a" and "b" present, registering "b" again leaves "a" untouched.
  apps = apps ? apps->copy(base::Mutability::Mutable) : base::Dictionary::make();
  if (auto text = board()->string(); text && !text->empty()) dict->set(kTempPasteStr, *text);
  apps->set(appID_, base::Value(getAppRegisterInfoDic()));
  dict->set(kApps, base::Value(apps));
  // Stored without replacing all items; the message written just before survives because dict was
  // read from that same record.
  return writeRecord(*dict, false);
}

namespace {

// An image of the bundle by name ("<name>" or "<name>.png"), with its size in points ("@2x" and
// "@3x" names hold 2 and 3 pixels per point).
struct NamedImage {
  platform::Image image;
  double width = 0, height = 0;
};

std::optional<NamedImage> imageNamed(const platform::Bundle& bundle, const std::string& name) {
  auto path = bundle.pathForResource(name, "");
  // The "png" retry is limited to names without a dot, so "logo.jpg" is never looked up as
  // "logo.jpg.png".
  if (!path && name.find('.') == std::string::npos) path = bundle.pathForResource(name, "png");
  if (!path) return std::nullopt;
  auto image = platform::Image::decodeFile(*path);
  if (!image || image->empty()) return std::nullopt;
  // The size in points is pixels divided by this scale: a 120-pixel-high "Icon@2x" counts as 60
  // points. A name with neither mark has scale 1.
  double scale = name.find("@3x") != std::string::npos   ? 3
                 : name.find("@2x") != std::string::npos ? 2
                                                         : 1;
  return NamedImage{*image, image->width() / scale, image->height() / scale};
}

// The JPEG of the tallest icon under 160 × 160 points, or none.
std::optional<base::Bytes> iconJPEG(const platform::Bundle& bundle) {
  std::vector<std::string> names;
  // Each level may be missing or of another type; files is then null, the loop does not run, and
  // the fallback names below are tried.
  base::DictionaryRef icons = bundle.objectForInfoDictionaryKey("CFBundleIcons").asDictionary();
  base::DictionaryRef primary = icons ? icons->get("CFBundlePrimaryIcon").asDictionary() : nullptr;
  base::ArrayRef files = primary ? primary->get("CFBundleIconFiles").asArray() : nullptr;
  for (size_t i = 0; files && i < files->count(); ++i) {
    if (std::optional<std::string_view> name = files->at(i).asString()) names.emplace_back(*name);
  }
  std::optional<NamedImage> chosen;
  // Both limits are strict, so an icon of exactly 160 points is refused, and on equal heights the
  // earlier name stays. Square icons of 60, 76 and 180 points give the 76-point one.
  auto consider = [&](const std::string& name) {
    auto image = imageNamed(bundle, name);
    if (image && image->width < 160 && image->height < 160 &&
        image->height > (chosen ? chosen->height : 0)) {
      chosen = std::move(image);
    }
  };
  for (const std::string& name : names) consider(name);
  // The conventional names are tried only when no listed icon qualified, and "Icon" only when
  // "Icon@2x" failed as well.
  if (!chosen) consider("Icon@2x");
  if (!chosen) consider("Icon");
  if (!chosen) return std::nullopt;
  auto jpeg = chosen->image.JPEGRepresentation(1.0);
  if (!jpeg) return std::nullopt;
  return *jpeg;
}

}  // namespace

base::DictionaryRef HLAPIManager::getAppRegisterInfoDic() const {
  auto entry = base::Dictionary::make();
  std::string name = services_.bundle ? services_.bundle->displayName() : std::string();
  // Also covers a missing bundle, whose name is empty, so the bundle can be dereferenced for the
  // icon below. The entry grows in steps: without a name it is empty, without an id it holds the
  // name alone.
  if (name.empty()) return entry;
  entry->set("appName", name);
  if (appID_.empty()) return entry;
  entry->set("appID", appID_);
  if (auto icon = iconJPEG(*services_.bundle)) entry->set("appIcon", base::Value(std::move(*icon)));
  return entry;
}

// The record has to be complete before the URL is opened, because the receiver reads it in
// response. An exception from either pasteboard step is logged and nothing is opened. With no url
// the result is false, although the record has been written by then.
bool HLAPIManager::send(HLMessage& message, const std::optional<std::string>& url,
                        bool withAppInfo) {
  try {
    if (empty(message.fromAppID) || empty(message.toAppID)) return false;
    if (!setMessageToPasteBoard(message)) return false;
    if (withAppInfo) saveAppInfoToPasteBoard();
    return url && services_.appRouter && services_.appRouter->openURL(*url);
  } catch (const std::exception& e) {
    log(e.what(), nullptr);
    return false;
  }
}

bool HLAPIManager::sendReq(HLBaseReq& request) {
  std::optional<std::string> url;
  if (dynamic_cast<message::SendMessageToHLReq*>(&request) ||
      dynamic_cast<SendOAuthToHLReq*>(&request)) {
    url = urlForHalloShare();
  } else if (dynamic_cast<ShowMessageFromHLReq*>(&request)) {
    url = urlForThirdpart(request.toAppID.value_or(""));
  }
  return send(request, url, true);
}

namespace {

// The SDK's media object for the facade's.
struct MediaObjectMaker {
  // One overload per kind of media, as std::visit requires; an empty variant yields no media
  // object.
  std::shared_ptr<message::HLMediaObject> operator()(const std::monostate&) const {
    return nullptr;
  }
  std::shared_ptr<message::HLMediaObject> operator()(const hallo::HLImageObject& in) const {
    auto out = std::make_shared<message::HLImageObject>();
    out->imageData = in.imageData;
    out->imageUrl = in.imageUrl;
    return out;
  }
  std::shared_ptr<message::HLMediaObject> operator()(const hallo::HLMusicObject& in) const {
    auto out = std::make_shared<message::HLMusicObject>();
    out->musicUrl = in.musicUrl;
    out->musicLowBandUrl = in.musicLowBandUrl;
    out->musicDataUrl = in.musicDataUrl;
    out->musicLowBandDataUrl = in.musicLowBandDataUrl;
    return out;
  }
  std::shared_ptr<message::HLMediaObject> operator()(const hallo::HLWebpageObject& in) const {
    auto out = std::make_shared<message::HLWebpageObject>();
    out->webpageUrl = in.webpageUrl;
    return out;
  }
  std::shared_ptr<message::HLMediaObject> operator()(const hallo::HLVideoObject& in) const {
    auto out = std::make_shared<message::HLVideoObject>();
    out->videoUrl = in.videoUrl;
    out->videoLowBandUrl = in.videoLowBandUrl;
    return out;
  }
};

}  // namespace

bool HLAPIManager::sendReq(const hallo::SendMessageToHLReq& request) {
  // make() fills in the ids that send() insists on. The final call picks the HLBaseReq overload,
  // which does the sending.
  auto share = make<message::SendMessageToHLReq>();
  share->bText = request.bText;
  share->scene = request.scene;
  share->text = request.text;
  if (request.message) {
    auto media = message::HLMediaMessage::message();
    media->title = request.message->title;
    media->description = request.message->description;
    media->thumbData = request.message->thumbData;
    media->mediaObject = std::visit(MediaObjectMaker{}, request.message->mediaObject);
    share->message = std::move(media);
  }
  return sendReq(*share);
}

// Mirrors sendReq(): answers to shares and authorisation return to the application that asked, and
// the answer to a show-message request opens Hallo. No application entry is added.
bool HLAPIManager::sendResp(HLBaseResp& response) {
  std::optional<std::string> url;
  if (dynamic_cast<message::SendMessageToHLResp*>(&response) ||
      dynamic_cast<SendOAuthToHLResp*>(&response)) {
    url = urlForThirdpart(response.toAppID.value_or(""));
  } else if (dynamic_cast<ShowMessageFromHLResp*>(&response)) {
    url = urlForOpenHallo();
  }
  return send(response, url, false);
}

std::shared_ptr<HLMessage> HLAPIManager::messageFromRecord(const base::Dictionary& record) {
  base::DictionaryRef data = record.get(kData).asDictionary();
  if (!data) return nullptr;
  // The stored number selects the concrete class first; that object then fills itself from the
  // same dictionary.
  const base::Value* type = data->find("type");
  std::optional<int64_t> code = type ? type->asInt64() : std::nullopt;
  std::shared_ptr<HLMessage> message =
      code ? HLMessage::make(static_cast<int32_t>(*code)) : nullptr;
  if (message) message->decodeFromNSDict(*data);
  return message;
}

std::shared_ptr<HLMessage> HLAPIManager::getMessageFromPasteBoard() {
  auto record = readRecord();
  if (!record || !*record || !(*record)->get(kData).asDictionary()) return nullptr;
  // The message is decoded before its entry is cleared. Clearing happens even when the type is
  // unknown and the result is null, so an entry is consumed by one read.
  std::shared_ptr<HLMessage> message = messageFromRecord(**record);
  clearPasteMsgData();
  return message;
}

void HLAPIManager::clearPasteMsgData() {
  auto record = readRecord();
  if (!record || !*record) return;
  base::DictionaryRef dict = *record;
  // The record is written back only if there was a message to remove.
  if (dict->contains(kData)) {
    dict->remove(kData);
    writeRecord(*dict, false);
  }
  // Kept in a local because `saved` is only a view of its text.
  base::Value savedValue = dict->get(kTempPasteStr);
  std::optional<std::string_view> saved = savedValue.asString();
  // The saved text returns only when no application entries remain in the record and the
  // pasteboard has no text of its own, so text copied in the meantime is kept.
  if (!dict->contains(kApps) && saved && !saved->empty()) {
    auto text = board()->string();
    if (!text || text->empty()) board()->setString(*saved);
  }
}

namespace {

// Only a value that is not a dictionary is refused. A missing name or an icon that does not decode
// leaves that field unset.
std::optional<HLShareAppInfo> shareAppInfo(const std::string& appId, const base::Value& value) {
  base::DictionaryRef entry = value.asDictionary();
  if (!entry) return std::nullopt;
  HLShareAppInfo info{appId, std::nullopt, nullptr};
  base::Value name = entry->get("appName");
  if (std::optional<std::string_view> text = name.asString()) info.appName = std::string(*text);
  base::Value icon = entry->get("appIcon");
  if (const base::Bytes* bytes = icon.asData()) {
    if (auto image = platform::Image::decode(*bytes)) {
      info.appIcon = std::make_shared<platform::Image>(std::move(*image));
    }
  }
  return info;
}

}  // namespace

void HLAPIManager::setCacheDelegate(std::shared_ptr<HLAppCacheDelegate> delegate) {
  cacheDelegate_ = std::move(delegate);
  saveAppInfos();
}

void HLAPIManager::saveAppInfos() {
  // Both callbacks are needed: one to filter the entries and one to confirm that they were stored.
  if (!cacheDelegate_ || !cacheDelegate_->appInfoCached || !cacheDelegate_->saveAppInfos) return;
  auto record = readRecord();
  if (!record || !*record) return;
  base::DictionaryRef apps = (*record)->get(kApps).asDictionary();
  if (!apps) return;
  std::vector<HLShareAppInfo> infos;
  apps->forEach([&](const std::string& appId, const base::Value& value) {
    if (cacheDelegate_->appInfoCached(appId)) return true;
    if (auto info = shareAppInfo(appId, value)) infos.push_back(std::move(*info));
    return true;
  });
  // The host is asked even when the list is empty. On true the whole application dictionary goes,
  // including entries skipped as already cached; on false the record stays for a later attempt.
  if (cacheDelegate_->saveAppInfos(infos)) {
    (*record)->remove(kApps);
    writeRecord(**record, false);
  }
}

// Unlike saveAppInfos(), this leaves the entry in the record and does not ask whether the cache
// already holds it.
std::optional<HLShareAppInfo> HLAPIManager::infoFromAppID(const std::string& appId) {
  auto record = readRecord();
  if (!record || !*record) return std::nullopt;
  base::DictionaryRef apps = (*record)->get(kApps).asDictionary();
  const base::Value* entry = apps ? apps->find(appId) : nullptr;
  auto info = entry ? shareAppInfo(appId, *entry) : std::nullopt;
  if (info && cacheDelegate_ && cacheDelegate_->saveAppInfo) cacheDelegate_->saveAppInfo(*info);
  return info;
}

bool HLAPIManager::handleOpenURL(std::string_view url, const HLMessageDelegate& delegate) {
  if (appID_.empty()) {
    base::log(" appID setting error, need register app first!");
    return false;
  }
  // The match is by prefix against the lower-cased id, so "AB12" accepts the schemes "ab12" and
  // "ab12x". A URL for something else returns before the pasteboard is touched.
  if (platform::urlScheme(url).rfind(base::text::toLower(appID_), 0) != 0) return false;
  std::shared_ptr<HLMessage> message = getMessageFromPasteBoard();
  if (!message) return false;
  // The message has already left the pasteboard here, so with the matching callback unset it is
  // dropped, and the result is still true.
  if (auto* request = dynamic_cast<HLBaseReq*>(message.get())) {
    if (delegate.onReceiveRequest) delegate.onReceiveRequest(*request);
  } else if (auto* response = dynamic_cast<HLBaseResp*>(message.get())) {
    if (delegate.onReceiveResponse) delegate.onReceiveResponse(*response);
  }
  return true;
}

bool HLAPIManager::handleOpenURL(std::string_view url, const HLApiDelegate& delegate) {
  // The adapters capture `delegate` by reference, which holds because they are used only within
  // the call below.
  HLMessageDelegate forward;
  forward.onReceiveRequest = [&delegate](const HLBaseReq&) {
    if (delegate.onReceiveRequest) delegate.onReceiveRequest();
  };
  forward.onReceiveResponse = [&delegate](const HLBaseResp& response) {
    auto* share = dynamic_cast<const message::SendMessageToHLResp*>(&response);
    // The facade learns only of share responses; other kinds are consumed without a callback.
    if (!share || !delegate.onReceiveResponse) return;
    delegate.onReceiveResponse(hallo::SendMessageToHLResp{static_cast<int>(share->code),
                                                          share->errDescription.value_or("")});
  };
  return handleOpenURL(url, forward);
}

void HLAPIManager::log(const std::string& text, const HLObject* related, bool fromWap) {
  // Passes the id held at the time of the call, so a problem logged before registration carries an
  // empty one.
  if (services_.problemLog) services_.problemLog(text, related, appID_, fromWap);
}

}  // namespace portico::sdk::hallo
