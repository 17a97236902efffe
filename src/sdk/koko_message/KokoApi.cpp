/*
 * Turns a share message into a result code by choosing one of several routes: Koko's web share, a
 * chat or binding-group link, or the URL the converter makes for the installed Koko. Which route
 * applies depends on the web-share settings, the object's class and the schemes the device can
 * open. The class keeps no state beyond a context reference, so the registered ids, scheme and
 * display name live in the context's data store. registerPluginWithId() has to come before an
 * ordinary send, which is refused while the store has no scheme. A link that has a preview address
 * but no preview bytes goes to a download task and ends as kKokoSendAsync.
 */
#include "sdk/koko_message/KokoApi.h"

#include "base/Text.h"
#include "platform/ipc/AppRouter.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/RegularFile.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiDatastore.h"
#include "sdk/koko_message/KokoApiLog.h"
#include "sdk/koko_message/KokoApiMessageAndUrlConverter.h"
#include "sdk/koko_message/KokoApiTask.h"
#include "sdk/koko_message/KokoOpenApiUtility.h"
#include "sdk/koko_message/KokoPasteboard.h"
#include "sdk/koko_message/KokoWebViewKit.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

namespace {

// The icon files the bundle names under `key` (an array, or a non-empty text as one file).
std::vector<std::string> iconList(const base::DictionaryRef& info, std::string_view key) {
  std::vector<std::string> names;
  if (!info) return names;
  base::Value value = info->get(key);
  if (base::ArrayRef array = value.asArray()) {
    for (const base::Value& entry : *array) {
      // Array entries that are not texts are dropped here, while empty texts in an array are kept;
      // registerPluginWithId() skips those later.
      if (std::optional<std::string_view> name = entry.asString()) names.emplace_back(*name);
    }
  } else if (std::optional<std::string_view> name = value.asString(); name && !name->empty()) {
    names.emplace_back(*name);
  }
  return names;
}

// An icon of the bundle, read as a regular file without waiting on whatever else stands there;
// an empty one or one larger than any icon is none.
std::optional<base::Bytes> readFile(const std::filesystem::path& path) {
  constexpr uint64_t kMaximumIconLength = uint64_t{16} << 20;
  base::Result<base::Bytes> bytes = platform::readRegularFile(path, kMaximumIconLength);
  // A failed read and an empty file look the same to the caller, which then moves on to its next
  // candidate.
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(bytes).value();
}

// isMemberOf takes the exact class and isKindOf also takes subclasses, so news, audio and video
// objects pass through the KokoApiURLObject test. A new subclass of a class tested with isMemberOf
// has to be added here, or sendMessage() refuses it.
bool acceptedContent(const KokoApiObject* object) {
  return isMemberOf<KokoApiTextObject>(object) || isMemberOf<KokoApiExtendObject>(object) ||
         isMemberOf<KokoApiImageObject>(object) || isMemberOf<KokoApiAddFriendObject>(object) ||
         isMemberOf<KokoApiFileObject>(object) ||
         isMemberOf<KokoApiGroupTribeImageObject>(object) || isKindOf<KokoApiURLObject>(object) ||
         isKindOf<KokoApiCommonContentObject>(object) || isKindOf<KokoApiPayObject>(object);
}

}  // namespace

void KokoApi::registerKokoConnectAppId(const std::optional<std::string>& appId) {
  // A plain overwrite: nullopt clears the id registered earlier. The three setters below work the
  // same way.
  context_.datastore().appId = appId;
}
void KokoApi::registerKokoConnectOpenId(const std::optional<std::string>& openId) {
  context_.datastore().openId = openId;
}
void KokoApi::registerKokoUin(const std::optional<std::string>& uin) {
  context_.datastore().uin = uin;
}
void KokoApi::registerAccessToken(const std::optional<std::string>& token) {
  context_.datastore().webviewToken = token;
}

void KokoApi::registerPluginWithId(const std::string& kokoAppId) {
  const platform::Bundle& bundle = *context_.services().bundle;
  base::DictionaryRef info = bundle.infoDictionary();
  auto record = std::make_shared<KokoPluginMetadata>();
  record->scheme = kokoAppId;
  record->bundleIdentifier = bundle.bundleIdentifier();
  if (info) {
    // The key may be missing, so the pointer is tested before it is read; a missing or non-text
    // version leaves the record's version at its default.
    if (std::optional<std::string_view> version =
            (info->find("CFBundleVersion") ? info->find("CFBundleVersion")->asString()
                                           : std::nullopt)) {
      record->version = std::string(*version);
    }
  }
  record->displayName = context_.openApi().appDisplayName(bundle);
  context_.datastore().appName = record->displayName;

  std::vector<std::string> names;
  // The first key with a non-empty list wins and the lists are never merged. A list holding one
  // unusable name still ends the search, and the icon.png fallback below then applies.
  for (const char* key : {"CFBundleIconFiles", "Icon files", "CFBundleIconFile", "Icon file"}) {
    names = iconList(info, key);
    if (!names.empty()) break;
  }
  std::vector<std::pair<std::string, base::Bytes>> icons;
  for (const std::string& name : names) {
    // Stops once two icons have been read. Names that give no readable file do not count, so later
    // names can still fill the two places.
    if (icons.size() > 1) break;
    if (name.empty()) continue;
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    std::string_view rest = std::string_view(name).substr(dot + 1);
    std::string type(rest.substr(0, rest.find('.')));
    auto path = bundle.pathForResource(name.substr(0, dot), type);
    if (!path || path->empty()) continue;
    if (auto bytes = readFile(*path)) icons.emplace_back(name, std::move(*bytes));
  }
  if (icons.empty()) {
    if (auto path = bundle.pathForResource("icon", "png")) {
      if (auto bytes = readFile(*path)) icons.emplace_back("icon.png", std::move(*bytes));
    }
  }
  record->iconFiles = std::move(icons);
  // A missing pasteboard leaves the record out; registration never fails visibly.
  (void)context_.datastore().registerWithMetadata(record);
  // Stored whatever became of the record above, because sendMessage() and openKokoApp() depend on
  // the scheme and not on the pasteboard.
  context_.datastore().scheme = kokoAppId;
}

bool KokoApi::canOpen(const char* url) { return KokoOpenApiUtility(context_).canOpenURL(url); }

bool KokoApi::isKokoInstalled() { return canOpen("mkoko://"); }
bool KokoApi::isKokoSupportApi() { return canOpen("mkokoapi://"); }
bool KokoApi::isKokoSupportPlazaShare() { return canOpen("mkokoopensdkapiV2://"); }
bool KokoApi::isKokoSupportApiForWallet() { return canOpen("mkokoapiwallet://"); }
bool KokoApi::isKokoSupportAddFriend() { return canOpen("mkokoopensdkfriend://"); }
bool KokoApi::isKokoSupportApiForWPA() { return canOpen("mkokowpa://"); }
bool KokoApi::isKokoSupportApiForGameConsortiumBindingGroup() {
  return canOpen("mkokogamebindinggroup://");
}
bool KokoApi::isKokoSupportApiForDataLine() { return canOpen("mkokoopensdkdataline://"); }
bool KokoApi::isKokoSupportKokoGroupTribeShare() {
  return canOpen("mkokoopensdkgrouptribeshare://");
}

std::string KokoApi::getKokoInstallURL() { return context_.settings().appStoreURL; }

bool KokoApi::openKokoApp() {
  // With no scheme registered the URL is still opened, with nothing after "sourceScheme=".
  std::string url = "mkoko://sourceScheme=" + context_.datastore().scheme.value_or("");
  return KokoOpenApiUtility(context_).openURL(url) == 0;
}

// Builds the card URL with or without the uin parameter, since an absent and an empty uin both
// mean a card found by key alone. For uin "123" and key "abc" the query holds
// "&uin=123&key=abc&card_type=group". It uses the application router directly, so the answer is a
// plain bool and not a send code.
bool KokoApi::joinGroup(const std::optional<std::string>& uin, const std::string& key) {
  std::string escapedKey = koko_openapi::URLEncodedString(key);
  std::string url;
  if (uin && !uin->empty()) {
    url = "mkokoapi://card/show_pslcard?src_type=internal&version=1&uin=" +
          koko_openapi::URLEncodedString(*uin) + "&key=" + escapedKey +
          "&card_type=group&source=external";
  } else {
    url = "mkokoapi://card/show_pslcard?src_type=internal&version=1&key=" + escapedKey +
          "&card_type=group&source=external";
  }
  if (!context_.services().appRouter->canOpenURL(url)) return false;
  return context_.services().appRouter->openURL(url);
}

void KokoApi::getKokoUinOnlineStatues(std::vector<std::string> uins,
                                      std::weak_ptr<KokoApiInterfaceDelegate> delegate) {
  // The task gets weak references to the context and the delegate, so a pending query keeps
  // neither alive.
  auto task = std::make_shared<KokoApiTaskGetKokoUinOnlineStatues>(
      context_.weak_from_this(), std::move(uins), std::move(delegate));
  task->postOnMainThread();
}

std::shared_ptr<KokoApiMessage> KokoApi::handleOpenURL(std::string_view url) {
  return KokoApiMessageAndUrlConverter(context_).messageWithUrl(url);
}

std::optional<std::vector<std::shared_ptr<KokoApiAdItem>>> KokoApi::getAdItemArray() {
  return context_.datastore().getAdItemArray();
}

// Several callers use this purely as a validity test: they drop the text and turn nullopt into
// kKokoMessageInvalid.
std::optional<std::string> KokoApi::urlFor(const std::shared_ptr<KokoApiMessage>& message) {
  auto url = KokoApiMessageAndUrlConverter(context_).urlWithMessage(message);
  if (!url) KOKO_API_LOG(context_.log(), "param error: illegal object param");
  return url;
}

int32_t KokoApi::webShare(const std::shared_ptr<KokoApiMessage>& message) {
  if (!urlFor(message)) return kKokoMessageInvalid;
  return context_.webViewKit().openWebKokoShare(message);
}

// The checks run in a fixed order and the first that fails decides the code, so a message with
// several faults reports just the earliest. Moving a check therefore changes which code callers
// see.
int32_t KokoApi::sendMessage(const std::shared_ptr<KokoApiMessage>& message,
                             std::function<void(int32_t code)> whenSent) {
  context_.assertMainThread();
  // This stays null for a null message or one without content until the kKokoMessageEmpty test far
  // below, so each step before that test has to cope with null.
  const KokoApiObject* object = message ? message->object.get() : nullptr;

  // The route: Koko's in-app web share when the server (or, while it has said nothing, the
  // application) turned it on.
  koko_openapi::KokoOpenApiKit& openApi = context_.openApi();
  // The application's own setting counts only while the server value is 0. With server 2 and
  // application 1, for example, the message goes on to the installed Koko.
  int32_t server = openApi.serverSDKWebKokoShare();
  if (server == 1 || (server == 0 && openApi.thirdAppSDKWebKokoShare() == 1)) {
    // Conversion comes first, so a malformed message is reported as invalid even when its class is
    // one the web share would not take.
    if (!urlFor(message)) return kKokoMessageInvalid;
    const auto* image = dynamic_cast<const KokoApiImageObject*>(object);
    if (isKindOf<KokoApiNewsObject>(object) || (image && !image->imageDataArray)) {
      return context_.webViewKit().openSDKWebKokoShare(message);
    }
    return kKokoNotSupported;
  }

  const uint64_t cflag = object ? object->cflag : 0;
  // Objects flagged 8 or 16 need the data line capability. Without it the user sees an error page
  // and the caller gets its own code, before installation is even tested.
  if ((cflag == 8 || cflag == 16) && !isKokoSupportApiForDataLine()) {
    showErrorWithWebView(message);
    return kKokoNoDataLine;
  }

  koko_openapi::KokoOpenApiKit& report = context_.openApi();
  // Both classes leave the function inside this block, so they need neither a registered scheme
  // nor one of the message types listed further down.
  if (isKindOf<KokoApiWPAObject>(object) ||
      isKindOf<KokoApiGameConsortiumBindingGroupObject>(object)) {
    const bool chat = isKindOf<KokoApiWPAObject>(object);
    const int32_t reportType = chat ? 16 : 18;
    if (!(chat ? isKokoSupportApiForWPA() : isKokoSupportApiForGameConsortiumBindingGroup())) {
      // The first argument is 1 when the capability is missing and 0 once the link has been
      // handled. Only the chat case also opens the install page.
      report.cgiStatisticReport(1, reportType);
      if (chat) (void)KokoOpenApiUtility(context_).openURL(getKokoInstallURL());
      return kKokoNotSupported;
    }
    auto url = urlFor(message);
    if (!url) return kKokoMessageInvalid;
    if (KokoOpenApiUtility(context_).openURL(*url) != 0) {
      // Without Koko's answer the user is sent to its App Store page; the share still counts.
      (void)KokoOpenApiUtility(context_).openURL(getKokoInstallURL());
    }
    report.cgiStatisticReport(0, reportType);
    return kKokoSendOK;
  }

  const bool link = isKindOf<KokoApiURLObject>(object);
  if (isKokoInstalled()) {
    // Pay and add-friend objects are tested against their own scheme alone; the general API probe
    // covers the remaining classes.
    if (isMemberOf<KokoApiPayObject>(object)) {
      if (!isKokoSupportApiForWallet()) return kKokoNotSupported;
    } else if (isMemberOf<KokoApiAddFriendObject>(object)) {
      if (!isKokoSupportAddFriend()) return kKokoNotSupported;
    } else if (!isKokoSupportApi()) {
      // A link can fall back to the web share when the installed Koko lacks the API, and likewise
      // below when Koko is not installed. Other content has no such fallback.
      return link ? webShare(message) : kKokoNotSupported;
    }
  } else {
    return link ? webShare(message) : kKokoNotInstalled;
  }

  // Needed only from here on: the web shares and the chat links above have already returned
  // without asking for a scheme.
  if (!context_.datastore().scheme) return kKokoAppNotRegistered;
  // A null message counts as type 0, which the next test refuses. kKokoMessageEmpty is thus left
  // for a message with a valid type but no object.
  const uint64_t type = message ? message->type : 0;
  if (type != 2 && type != 4 && type != 5 && type != 7 && type != 8) {
    KOKO_API_LOG(context_.log(), "parame error: illegal message type");
    return kKokoMessageTypeInvalid;
  }
  if (!object) {
    KOKO_API_LOG(context_.log(), "param error: nil object");
    return kKokoMessageEmpty;
  }
  if (type == kKokoMessageToPlaza) {
    if (!link) {
      KOKO_API_LOG(context_.log(), "param error:plaza not support type");
      // Exact text and image objects get their own codes; whatever else is not a link gets the
      // general one.
      if (isMemberOf<KokoApiTextObject>(object)) return kKokoPlazaNoText;
      if (isMemberOf<KokoApiImageObject>(object)) return kKokoPlazaNoImage;
      return kKokoNotSupported;
    }
    if (!isKokoSupportPlazaShare()) {
      if (!urlFor(message)) return kKokoMessageInvalid;
      // Reported before the web share opens, so the report does not depend on the code that share
      // returns.
      cgiShareReportWithMessage(message, 3, 11, 2);
      return context_.webViewKit().openWebKokoShare(message);
    }
  }
  if (type == kKokoMessageToGroupTribe && !isKokoSupportKokoGroupTribeShare()) {
    return kKokoNotSupported;
  }
  // A bare KokoApiObject, for example, has no place in the accepted list and ends here.
  if (!acceptedContent(object)) {
    KOKO_API_LOG(context_.log(), "param error: illegal object type");
    return kKokoMessageInvalid;
  }
  if (link) {
    if (!checkKokoApiURLMessage(message)) return kKokoMessageInvalid;
    const auto& urlObject = static_cast<const KokoApiURLObject&>(*object);
    // Only a link with a preview address and no preview bytes waits for a download; bytes that are
    // present but empty go straight on. The task test keeps a message already tied to a task from
    // starting another download when it is sent again.
    if (!context_.isAssociatedWithTask(message) && urlObject.previewImageURL &&
        !urlObject.previewImageData) {
      auto task = std::make_shared<KokoApiTaskDownloadURLObjectPreviewData>(
          context_.weak_from_this(), message);
      // Handed over before posting, so the task already has the callback whenever it runs. The
      // other paths return their code directly and drop the callback uncalled.
      task->setWhenSent(std::move(whenSent));
      task->postOnMainThread();
      return kKokoSendAsync;
    }
  }

  std::optional<std::string> url;
  {
    // The inner block limits the attachment to the conversion; it is gone before Koko is opened.
    KokoApiAttachedObject attached(message->object);
    url = KokoApiMessageAndUrlConverter(context_).urlWithMessage(message);
  }
  if (!url) {
    KOKO_API_LOG(context_.log(), "param error: illegal object param");
    return kKokoMessageInvalid;
  }
  // A failed open returns without a report. kKokoSendOK below means that the URL was opened, not
  // that Koko or the user accepted the share.
  if (KokoOpenApiUtility(context_).openURL(*url) != 0) return kKokoSendFailed;
  if (cflag == 8) {
    cgiShareReportWithMessage(message, 28, 21, 1);
  } else if (cflag == 16) {
    cgiShareReportWithMessage(message, 28, 22, 1);
  } else {
    cgiShareReportWithMessage(message, 3, 10, 1);
  }
  return kKokoSendOK;
}

// Applies the limits by message type: group tribe messages have minimum and maximum lengths, the
// others maximum lengths only. The preview, title and address rules after that hold for both.
bool KokoApi::checkKokoApiURLMessage(const std::shared_ptr<KokoApiMessage>& message) {
  if (!message) return false;
  if (!message->object) {
    KOKO_API_LOG(context_.log(), "param error: object is nil");
    return false;
  }
  const auto* object = dynamic_cast<const KokoApiURLObject*>(message->object.get());
  if (!object) return false;
  // Lengths are UTF-16 units, not bytes or visible characters, so an emoji outside the basic plane
  // counts as two.
  auto units = [](const Text& t) { return t ? base::text::utf16Length(*t) : 0; };
  if (message->type != kKokoMessageToGroupTribe) {
    // 128 units pass and 129 fail; for the description the last accepted length is 512.
    if (object->title && units(object->title) >= 129) {
      KOKO_API_LOG(context_.log(), "param error: title is too long");
      return false;
    }
    if (object->description && units(object->description) >= 513) {
      KOKO_API_LOG(context_.log(), "param error: description is too long");
      return false;
    }
  } else {
    // Both texts are required here, with 4 to 25 units for the title and 10 to 700 for the
    // description, ends included.
    if (!object->title || !object->description) return false;
    size_t title = units(object->title);
    size_t description = units(object->description);
    if (title < 4 || title > 25 || description < 10 || description > 700) return false;
  }
  if (object->previewImageData &&
      object->previewImageData->size() > KokoApiMessageAndUrlConverter::kPreviewLimit) {
    KOKO_API_LOG(context_.log(), "param error: preview image data is too big");
    return false;
  }
  // An object flagged 8 may go without a title. For group tribe messages this cannot fail, as
  // their title already has at least 4 units.
  if ((!object->title || object->title->empty()) && object->cflag != 8) {
    KOKO_API_LOG(context_.log(), "param error: title is nil");
    return false;
  }
  // The emptiness and length tests apply to the address as smartURLString() returns it; 1024 units
  // is the longest accepted.
  auto url = KokoApiMessageAndUrlConverter::smartURLString(object->url);
  if (!url || url->empty()) {
    KOKO_API_LOG(context_.log(), "param error: url is nil");
    return false;
  }
  if (base::text::utf16Length(*url) >= 1025) {
    KOKO_API_LOG(context_.log(), "param error: url is too long");
    return false;
  }
  return true;
}

void KokoApi::showErrorWithWebView(const std::shared_ptr<KokoApiMessage>& message) {
  const uint64_t cflag = message && message->object ? message->object->cflag : 0;
  std::string url = context_.settings().errorPageURL +
                    (cflag == 8 ? "/favorite/favorite_error.html" : "/favorite/share_error.html");
  std::shared_ptr<koko_openapi::KokoWebWindow> kit = context_.openApi().makeWebWindow();
  kit->openPage(std::move(url), std::string("出错提示"), nullptr);
  // The local pointer ends with this call, so the context takes over the window to keep the page
  // alive.
  context_.keepErrorPage(std::move(kit));
}

void KokoApi::cgiShareReportWithMessage(const std::shared_ptr<KokoApiMessage>& message,
                                        int32_t acttype, int32_t reporttype, int32_t callsource) {
  const KokoApiObject* object = message ? message->object.get() : nullptr;
  int32_t type = 0;
  if (isMemberOf<KokoApiNewsObject>(object)) {
    type = 1;
  } else if (isMemberOf<KokoApiImageObject>(object)) {
    type = 2;
  } else if (isMemberOf<KokoApiAudioObject>(object)) {
    type = 3;
  } else if (isMemberOf<KokoApiTextObject>(object)) {
    type = 5;
  } else {
    // Exact classes only: a video, a file or a bare link object sends no report. A news object
    // sent with cflag 0 takes type 1 and ends as cgiShareReport(0, 1, 0, 3, 0, 10, 1).
    return;
  }
  context_.openApi().cgiShareReport(0, type, 0, acttype, 0, reporttype, callsource);
}

}  // namespace portico::sdk::koko_message
