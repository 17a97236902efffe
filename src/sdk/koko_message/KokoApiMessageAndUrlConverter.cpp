/*
 * Turns outgoing messages into URLs for Koko and URLs from Koko back into messages. On the way
 * out, urlWithMessage checks the texts and picks a builder by the object's class; the builder
 * checks its own fields, fills a KokoQueryItems and ends in a finisher that chooses scheme, host
 * and path. Bulky data goes through the context's data store, not the URL. On the way in,
 * messageWithUrl decodes the URL, routes it by host and path, and rebuilds the object from the
 * query and the stored data. A refused message or unusable URL gives an empty result.
 */
#include "sdk/koko_message/KokoApiMessageAndUrlConverter.h"

#include "base/Text.h"
#include "platform/net/URL.h"
#include "sdk/koko_message/KokoApiCoding.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiDatastore.h"
#include "sdk/koko_message/KokoApiLog.h"
#include "sdk/koko_message/KokoOpenApiUtility.h"
#include "sdk/koko_message/KokoWebViewKit.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

namespace {

// The object a conversion on this thread is attaching to; per thread, as conversions run on
// any thread and nest only within one.
thread_local std::shared_ptr<KokoApiObject> gAttached;

// A missing text counts as 0 and so passes the upper limits; builders that need a text test it
// with emptyText first.
size_t units(const Text& text) { return text ? base::text::utf16Length(*text) : 0; }
bool emptyText(const Text& text) { return !text || text->empty(); }
bool emptyData(const Data& data) { return !data || data->empty(); }
size_t bytes(const Data& data) { return data ? data->size() : 0; }

// Gives no value when the key is absent, so an optional field of a received message stays unset.
std::optional<std::string> decodedText(const KokoApiURLDecoder& decoder, std::string_view key) {
  const std::string* value = decoder.value(key);
  if (!value) return std::nullopt;
  return KokoOpenApiUtility::UTF8StringWithBase64String(*value);
}

// Copies the bytes out of the dictionary. No dictionary, no such key and a value that is not data
// all give the same empty result, so callers need not tell them apart.
Data largeData(const base::DictionaryRef& large, std::string_view key) {
  if (!large) return std::nullopt;
  if (const base::Bytes* data = (large->find(key) ? large->find(key)->asData() : nullptr))
    return *data;
  return std::nullopt;
}

}  // namespace

// Query items.

void KokoQueryItems::set(std::string_view key, std::string value) {
  // A key already present keeps its place and gets the new value, so a key appears once in the
  // URL. Setting a=1, b=2, a=3 gives a=3, b=2. When two steps of a builder set the same key, the
  // later one wins.
  for (auto& [k, v] : pairs_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  pairs_.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into pairs_, so it may dangle after the next set() that adds a key.
const std::string* KokoQueryItems::find(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::string> KokoApiURLEncoder::urlWithScheme(
    const std::optional<std::string>& scheme, const std::optional<std::string>& host,
    const std::optional<std::string>& path, const KokoQueryItems& queryItem) {
  if (!scheme) return std::nullopt;
  std::string url = *scheme + "://";
  if (host) url += *host;
  if (path) url += *path;
  if (queryItem.empty()) return url;
  url += "?";
  for (const auto& [key, value] : queryItem.pairs()) url += key + "=" + value + "&";
  // Drops the "&" after the last pair. The early return for an empty query ensures that there is
  // one to drop.
  url.pop_back();
  return url;
}

// Splits a URL into scheme, host, path and query items. The host stays unset when the URL has no
// authority, which messageWithUrl treats as a refusal.
std::optional<KokoApiURLDecoder> KokoApiURLDecoder::decoderWithUrl(std::string_view text) {
  auto url = platform::net::URL::parse(text);
  if (!url || url->isEmpty()) return std::nullopt;
  KokoApiURLDecoder decoder;
  decoder.scheme = url->scheme();
  if (url->hasAuthority()) decoder.host = url->host();
  decoder.path = url->path();
  std::string query = url->query();
  koko_openapi::forEachQueryPiece(query, [&decoder](std::string_view piece) {
    // Splits at the first "=", so the padding of a base64 value survives: "title=YQ==" gives the
    // key "title" and the value "YQ==". A piece without "=" is skipped, and a repeated key keeps
    // its last value.
    size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    decoder.queryItem[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
  });
  return decoder;
}

const std::string* KokoApiURLDecoder::value(std::string_view key) const {
  auto it = queryItem.find(key);
  return it == queryItem.end() ? nullptr : &it->second;
}

// The old object is moved into previous_ before the body stores the new one, so that the
// destructor can put it back. Attach A and, inside that scope, B: current() gives B, then A again
// when B's scope ends. Scopes must therefore end in the reverse order of their start, on the
// thread that opened them.
KokoApiAttachedObject::KokoApiAttachedObject(std::shared_ptr<KokoApiObject> object)
    : previous_(std::move(gAttached)) {
  gAttached = std::move(object);
}

KokoApiAttachedObject::~KokoApiAttachedObject() { gAttached = std::move(previous_); }

const std::shared_ptr<KokoApiObject>& KokoApiAttachedObject::current() { return gAttached; }

// Helpers.

void KokoApiMessageAndUrlConverter::setString(const Text& text, std::string_view key,
                                              KokoQueryItems& queryItem) {
  // Texts that people read go in as base64, so "&" or "=" inside them cannot split the query. When
  // the encoder gives no value, the key is left out.
  if (auto encoded = KokoOpenApiUtility::base64EncodedStringWithUTF8String(text)) {
    queryItem.set(key, std::move(*encoded));
  }
}

void KokoApiMessageAndUrlConverter::setRawString(const Text& text, std::string_view key,
                                                 KokoQueryItems& queryItem) {
  // For identifiers and names that are URL-encoded instead of base64. A missing text leaves the
  // key out, while an empty one still sets it.
  if (text) queryItem.set(key, koko_openapi::URLEncodedString(*text));
}

void KokoApiMessageAndUrlConverter::setURL(const URLValue& url, std::string_view key,
                                           KokoQueryItems& queryItem) {
  if (url) setString(url->absoluteString(), key, queryItem);
}

std::optional<std::string> KokoApiMessageAndUrlConverter::smartURLString(const URLValue& url) {
  if (!url) return std::nullopt;
  return url->absoluteString();
}

// Pass withAppName as false when the builder supplies a display name itself. urlWithWPAObject sets
// "thirdAppDisplayName" before it calls this, and true would let the data store's name replace
// that one.
void KokoApiMessageAndUrlConverter::setTitle(const KokoApiObject& object, bool withAppName,
                                             KokoQueryItems& queryItem) {
  setString(object.title, "title", queryItem);
  setString(object.description, "description", queryItem);
  if (withAppName) setString(context_.datastore().appName, "thirdAppDisplayName", queryItem);
}

// The items that the share and pay builders start from. The chat, friend and game builders do not
// call this, because they add the callback items only when the data store has a scheme.
void KokoApiMessageAndUrlConverter::setCommon(KokoQueryItems& queryItem) {
  queryItem.set("src_type", "app");
  queryItem.set("version", "1");
  queryItem.set("callback_type", "scheme");
  setRawString(context_.datastore().scheme, "callback_name", queryItem);
}

// Packs the bulky parts into one dictionary and archives it for the data store. "previewimagedata"
// and "file_data" are the keys that objectWithDecoder looks up on the way in, so both sides must
// change together. A missing part leaves its key out; with all parts missing, an empty dictionary
// is still archived and handed over.
void KokoApiMessageAndUrlConverter::setPasteBoardPrevImageData(const Data& preview,
                                                               const Data& fileData,
                                                               const DataArray& dataArray) {
  auto large = base::Dictionary::make();
  if (preview) large->set("previewimagedata", base::Value(*preview));
  if (fileData) large->set("file_data", base::Value(*fileData));
  if (dataArray) {
    std::vector<base::Value> images;
    for (const base::Bytes& image : *dataArray) images.emplace_back(image);
    large->set("image_data_list", base::Value(base::Array::make(std::move(images))));
  }
  // The data store's answer (no pasteboard) changes nothing: Koko then reads an empty board.
  (void)context_.datastore().setApiLargeData(platform::ArchiveObject(base::Value(large)));
}

// A preview is optional here: a missing one counts as 0 bytes and passes, as does one of exactly
// kPreviewLimit bytes.
bool KokoApiMessageAndUrlConverter::checkPreview(const Data& preview) {
  if (bytes(preview) <= kPreviewLimit) return true;
  KOKO_API_LOG(context_.log(), "param error: preview image data is too big");
  return false;
}

// Message to URL.

std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithMessage(
    const std::shared_ptr<KokoApiMessage>& message) {
  if (!message) return std::nullopt;
  if (!message->object) {
    KOKO_API_LOG(context_.log(), "param error: object is nil");
    return std::nullopt;
  }
  const KokoApiObject* object = message->object.get();
  const uint64_t type = message->type;
  // Group tribe messages need both texts and have ranges of their own in place of the general
  // limits: 4 to 25 units for the title, 10 to 700 for the description. A title of 3 units is
  // refused, one of 4 passes. These refusals are not logged.
  if (type == kKokoMessageToGroupTribe) {
    if (!object->title || !object->description) return std::nullopt;
    size_t title = units(object->title);
    size_t description = units(object->description);
    if (title < 4 || title > 25 || description < 10 || description > 700) return std::nullopt;
  } else {
    // Only upper limits apply here, so a missing title or description passes. Whether a title is
    // required is left to the builder, as in urlWithURLObject.
    if (units(object->title) > kTitleLimit) {
      KOKO_API_LOG(context_.log(), "param error: title is too long");
      return std::nullopt;
    }
    if (units(object->description) > kDescriptionLimit) {
      KOKO_API_LOG(context_.log(), "param error: description is too long");
      return std::nullopt;
    }
  }
  // static_cast checks nothing at run time, so in this chain the class tested and the class cast
  // to must stay the same in each branch.
  if (isMemberOf<KokoApiTextObject>(object)) {
    return urlWithTextObject(static_cast<const KokoApiTextObject&>(*object), type);
  }
  if (isMemberOf<KokoApiExtendObject>(object)) {
    return urlWithExtendObject(static_cast<const KokoApiExtendObject&>(*object), type);
  }
  if (isMemberOf<KokoApiImageObject>(object)) {
    return urlWithImageObject(static_cast<const KokoApiImageObject&>(*object), type);
  }
  // This builder serves several kinds of link content and tells them apart by targetContentType,
  // hence the wider isKindOf test.
  if (isKindOf<KokoApiURLObject>(object)) {
    return urlWithURLObject(static_cast<const KokoApiURLObject&>(*object), type);
  }
  if (isMemberOf<KokoApiCommonContentObject>(object)) {
    return urlWithCommonContentObject(static_cast<const KokoApiCommonContentObject&>(*object),
                                      type);
  }
  if (isMemberOf<KokoApiPayObject>(object)) {
    return urlWithPayObject(static_cast<const KokoApiPayObject&>(*object), type);
  }
  if (isMemberOf<KokoApiWPAObject>(object)) {
    return urlWithWPAObject(static_cast<const KokoApiWPAObject&>(*object), type);
  }
  if (isMemberOf<KokoApiFileObject>(object)) {
    return urlWithFileObject(static_cast<const KokoApiFileObject&>(*object), type);
  }
  if (isMemberOf<KokoApiAddFriendObject>(object)) {
    return urlWithAddFriendObject(static_cast<const KokoApiAddFriendObject&>(*object), type);
  }
  if (isMemberOf<KokoApiGameConsortiumBindingGroupObject>(object)) {
    return urlWithApiGameConsortiumBindingGroupObject(
        static_cast<const KokoApiGameConsortiumBindingGroupObject&>(*object), type);
  }
  if (isMemberOf<KokoApiGroupTribeImageObject>(object)) {
    return urlWithGroupTribeImageObject(static_cast<const KokoApiGroupTribeImageObject&>(*object),
                                        type);
  }
  // An object that matches no branch gives no URL, and nothing is logged.
  return std::nullopt;
}

// The text travels in the URL itself, as base64 under "file_data", and the data store is not
// written. objectWithDecoder reads a received text from the same key.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithTextObject(
    const KokoApiTextObject& object, uint64_t type) {
  if (emptyText(object.text)) {
    KOKO_API_LOG(context_.log(), "param error: text is nil");
    return std::nullopt;
  }
  if (units(object.text) > kTextLimit) {
    KOKO_API_LOG(context_.log(), "param error: text is too long");
    return std::nullopt;
  }
  KokoQueryItems query;
  setCommon(query);
  query.set("file_type", "text");
  setString(object.text, "file_data", query);
  setTitle(object, true, query);
  return urlWithQueryItem(query, type);
}

// With `required` false, missing or empty data passes, which urlWithGroupTribeImageObject relies
// on. Data of exactly kDataLimit bytes is accepted. `what` only names the data in the log line.
bool KokoApiMessageAndUrlConverter::checkData(const Data& data, bool required, const char* what) {
  if (required && emptyData(data)) {
    KOKO_API_LOG(context_.log(), "param error: %s is nil", what);
    return false;
  }
  if (bytes(data) > kDataLimit) {
    KOKO_API_LOG(context_.log(), "param error: %s is too big", what);
    return false;
  }
  return true;
}

// The common end of the file and image builders: the query says that the content is on the
// pasteboard, and the content goes to the data store. Nothing is checked here, so callers must run
// checkData and checkPreview first. `more` may be empty; it runs before setTitle, so a title key
// that it set would be replaced.
std::optional<std::string> KokoApiMessageAndUrlConverter::pasteboardShare(
    const KokoApiExtendObject& object, const char* fileType, uint64_t type,
    const std::function<void(KokoQueryItems&)>& more) {
  KokoQueryItems query;
  setCommon(query);
  query.set("file_type", fileType);
  query.set("objectlocation", "pasteboard");
  if (more) more(query);
  setTitle(object, true, query);
  setPasteBoardPrevImageData(object.previewImageData, object.data, object.imageDataArray);
  return urlWithQueryItem(query, type);
}

// Both checks come before pasteboardShare, so a refused object leaves the data store as it was.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithExtendObject(
    const KokoApiExtendObject& object, uint64_t type) {
  if (!checkData(object.data, true, "data") || !checkPreview(object.previewImageData)) {
    return std::nullopt;
  }
  return pasteboardShare(object, "file", type);
}

std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithImageObject(
    const KokoApiImageObject& object, uint64_t type) {
  if (!checkData(object.data, true, "image data") || !checkPreview(object.previewImageData)) {
    return std::nullopt;
  }
  return pasteboardShare(object, "img", type);
}

// Unlike a plain image, this object may come without data. A group id is optional too, but one
// that is given must read as a number of at least 1.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithGroupTribeImageObject(
    const KokoApiGroupTribeImageObject& object, uint64_t type) {
  if (!checkData(object.data, false, "image data") || !checkPreview(object.previewImageData)) {
    return std::nullopt;
  }
  // A missing bid skips the check, but an empty one does not. " 12 " and "12ab" both read as 12
  // and pass; "", "abc", "0" and "-5" are refused.
  if (object.bid) {
    std::string_view bid = base::text::trim(*object.bid);
    // The integer value of the text, as the platform reads it (0 for text without digits).
    long long value = 0;
    bool negative = !bid.empty() && bid.front() == '-';
    for (size_t i = (negative || (!bid.empty() && bid.front() == '+')) ? 1 : 0; i < bid.size();
         ++i) {
      // Stops at the first character that is not a digit, and also once the value is above
      // 1000000000000. One more digit can then bring it to about ten times that at most, far
      // inside the range of long long, so a very long bid cannot overflow. Only the test for at
      // least 1 uses the value, so the digits left out do not matter.
      if (bid[i] < '0' || bid[i] > '9' || value > 1000000000000LL) break;
      value = value * 10 + (bid[i] - '0');
    }
    if (negative) value = -value;
    if (value < 1) return std::nullopt;
  }
  // The lambda holds `object` by reference, which is enough because pasteboardShare calls it
  // before returning. The bid is sent as the text given, not as the number parsed above.
  return pasteboardShare(object, "img", type, [&object](KokoQueryItems& query) {
    if (!emptyText(object.bid)) setString(object.bid, "groupTribe_bid", query);
    if (!emptyText(object.bname)) setString(object.bname, "groupTribe_name", query);
  });
}

std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithFileObject(
    const KokoApiFileObject& object, uint64_t type) {
  if (!checkData(object.data, true, "image data") || !checkPreview(object.previewImageData)) {
    return std::nullopt;
  }
  return pasteboardShare(object, "localFile", type, [&object](KokoQueryItems& query) {
    // The "fileName" key is set even when the object has no name; its value is then made from an
    // empty string.
    setRawString(emptyText(object.fileName) ? std::string() : *object.fileName, "fileName", query);
  });
}

// The link and its preview address travel in the query as base64, and only the preview image goes
// to the data store.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithURLObject(
    const KokoApiURLObject& object, uint64_t type) {
  if (!checkPreview(object.previewImageData)) return std::nullopt;
  // A title is required unless cflag is 8. The general check in urlWithMessage lets a missing
  // title pass, so it has to be caught here.
  if (emptyText(object.title) && object.cflag != 8) {
    KOKO_API_LOG(context_.log(), "param error: title is nil");
    return std::nullopt;
  }
  // A missing URL gives no text, so the one emptyText test below covers both a missing and an
  // empty address.
  std::optional<std::string> url = smartURLString(object.url);
  if (emptyText(url)) {
    KOKO_API_LOG(context_.log(), "param error: url is nil");
    return std::nullopt;
  }
  if (units(url) > kURLLimit) {
    KOKO_API_LOG(context_.log(), "param error: url is too long");
    return std::nullopt;
  }
  // The order must match the values of targetContentType: 0 is "url", 1 "audio", 2 "video", 3
  // "news". The range test below keeps other values from reading past the array and sends
  // "unknown" for them. objectWithDecoder compares against the same four names.
  static constexpr const char* kFileTypes[] = {"url", "audio", "video", "news"};
  KokoQueryItems query;
  setCommon(query);
  query.set("file_type", object.targetContentType >= 0 && object.targetContentType <= 3
                             ? kFileTypes[object.targetContentType]
                             : "unknown");
  query.set("objectlocation", "pasteboard");
  setURL(object.url, "url", query);
  setURL(object.previewImageURL, "previewimageUrl", query);
  // A null pointer means that the object has no flash URL field. A field that is there but unset
  // is dropped by setURL.
  if (const URLValue* flash = object.flashURLField()) setURL(*flash, "flashurl", query);
  setTitle(object, true, query);
  setPasteBoardPrevImageData(object.previewImageData, std::nullopt, std::nullopt);
  return urlWithQueryItem(query, type);
}

// Builds a share of mixed content, which must have a preview and at least one text or picture. The
// whole object is archived and takes the place of the file data in the data store.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithCommonContentObject(
    const KokoApiCommonContentObject& object, uint64_t type) {
  const bool noTexts = !object.textArray || object.textArray->empty();
  const bool noPictures = !object.pictureDataArray || object.pictureDataArray->empty();
  if (emptyData(object.previewImageData) || (noTexts && noPictures)) {
    KOKO_API_LOG(context_.log(), "param error: image data is nil");
    return std::nullopt;
  }
  if (!checkPreview(object.previewImageData)) return std::nullopt;
  // urlWithMessage does not apply kTitleLimit to group tribe messages, so this test is what holds
  // them to it.
  if (units(object.title) > kTitleLimit) return std::nullopt;
  if (object.textArray) {
    // The arrays may hold one element at most: one text and one picture together pass, two texts
    // do not. These refusals are not logged.
    if (object.textArray->size() > 1) return std::nullopt;
    for (const std::string& text : *object.textArray) {
      if (base::text::utf16Length(text) > kTextLimit) return std::nullopt;
    }
  }
  if (object.pictureDataArray) {
    if (object.pictureDataArray->size() > 1) return std::nullopt;
    for (const base::Bytes& picture : *object.pictureDataArray) {
      if (picture.size() > kDataLimit) return std::nullopt;
    }
  }
  // The archive is made before the query and the data store are touched, so a failure here leaves
  // nothing half written.
  auto archive = kokoArchive(platform::ArchiveObject(base::Value(toDictionary(object))));
  if (!archive) return std::nullopt;
  KokoQueryItems query;
  setCommon(query);
  query.set("file_type", "common");
  query.set("objectlocation", "pasteboard");
  setTitle(object, true, query);
  setPasteBoardPrevImageData(std::nullopt, std::move(*archive), std::nullopt);
  return urlWithQueryItem(query, type);
}

// The order number and the app info are both required and are URL-encoded rather than base64. The
// pay finisher adds no "openId", "uin" or "shareType", unlike the one for shares.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithPayObject(
    const KokoApiPayObject& object, uint64_t type) {
  if (emptyText(object.OrderNo)) {
    KOKO_API_LOG(context_.log(), "param error: PayID is nil");
    return std::nullopt;
  }
  if (emptyText(object.AppInfo)) {
    KOKO_API_LOG(context_.log(), "param error: PayAppInfo is nil");
    return std::nullopt;
  }
  KokoQueryItems query;
  setCommon(query);
  setRawString(object.OrderNo, "order_no", query);
  setRawString(object.AppInfo, "app_info", query);
  setTitle(object, true, query);
  return urlWithQueryItemForPay(query, type);
}

// Opens a chat with the given uin. Nothing goes through the data store: all that Koko gets is in
// the query.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithWPAObject(
    const KokoApiWPAObject& object, uint64_t type) {
  if (emptyText(object.uin)) {
    KOKO_API_LOG(context_.log(), "param error: uin is nil");
    return std::nullopt;
  }
  KokoQueryItems query;
  query.set("chat_type", "wpa");
  setRawString(object.uin, "uin", query);
  query.set("src_type", "app");
  query.set("version", "1");
  // Without a scheme both callback items are left out, so the URL does not announce a callback
  // that has no name.
  if (context_.datastore().scheme) {
    query.set("callback_type", "scheme");
    setRawString(context_.datastore().scheme, "callback_name", query);
  }
  std::optional<std::string> name = context_.openApi().appDisplayName(*context_.services().bundle);
  // The fallback text keeps the display name in the query when the bundle has none. setTitle gets
  // false below so that it does not replace this name.
  setString(name ? *name : std::string("返回"), "thirdAppDisplayName", query);
  setTitle(object, false, query);
  return urlWithQueryItemForWPA(query, type);
}

// Only openID is required. A missing subID leaves its key out, and a remark is sent only when it
// is not empty.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithAddFriendObject(
    const KokoApiAddFriendObject& object, uint64_t type) {
  if (emptyText(object.openID)) {
    KOKO_API_LOG(context_.log(), "urlWithAddFriendObject param error: openID is nil");
    return std::nullopt;
  }
  KokoQueryItems query;
  setRawString(object.openID, "addfriend_to_openid", query);
  setRawString(object.subID, "addfriend_sourceid", query);
  if (!emptyText(object.remark)) setString(object.remark, "addfriend_remark", query);
  setRawString(context_.datastore().openId, "openId", query);
  // Here "src_type" and "version" depend on the scheme as well, while urlWithWPAObject sends them
  // in either case.
  if (context_.datastore().scheme) {
    query.set("callback_type", "scheme");
    setRawString(context_.datastore().scheme, "callback_name", query);
    query.set("src_type", "app");
    query.set("version", "1");
  }
  // Unlike urlWithWPAObject, this has no fallback text for a bundle without a display name.
  setString(context_.openApi().appDisplayName(*context_.services().bundle), "addfriend_displayname",
            query);
  setTitle(object, false, query);
  return urlWithQueryItemForAddFriend(query, type);
}

// Refuses nothing itself: a missing signature, union id or zone id only leaves its key out. The
// limits on title and description have been checked by urlWithMessage.
std::optional<std::string>
KokoApiMessageAndUrlConverter::urlWithApiGameConsortiumBindingGroupObject(
    const KokoApiGameConsortiumBindingGroupObject& object, uint64_t type) {
  KokoQueryItems query;
  setRawString(context_.datastore().openId, "openId", query);
  setRawString(context_.datastore().appId, "appid", query);
  setRawString(object.signature, "signature", query);
  setRawString(object.unionid, "unionid", query);
  setRawString(object.zoneID, "zoneid", query);
  // The object's own name comes first and the bundle's is used only when that is missing. An empty
  // name still counts as given.
  setString(object.appDisplayName ? object.appDisplayName
                                  : context_.openApi().appDisplayName(*context_.services().bundle),
            "displayName", query);
  if (context_.datastore().scheme) {
    query.set("callback_type", "scheme");
    setRawString(context_.datastore().scheme, "callback_name", query);
    query.set("src_type", "app");
    query.set("version", "1");
  }
  setTitle(object, false, query);
  return urlWithQueryItemForGameBindingGroup(query, type);
}

// Target finishers.

std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithQueryItem(
    KokoQueryItems& queryItem, uint64_t type) {
  // Tells Koko where the share goes: "0", "1" or "2" for the three targets. A pick response has no
  // target, as it answers a request from Koko, and is marked by "messagetype" instead. Other types
  // add neither item.
  switch (type) {
    case kKokoMessageToKoko:
      queryItem.set("shareType", "0");
      break;
    case kKokoMessageToPlaza:
      queryItem.set("shareType", "1");
      break;
    case kKokoMessageToGroupTribe:
      queryItem.set("shareType", "2");
      break;
    case kKokoMessagePickResponse:
      queryItem.set("messagetype", "responsefromapp");
      break;
    default:
      break;
  }
  setRawString(context_.datastore().openId, "openId", queryItem);
  setRawString(context_.datastore().uin, "uin", queryItem);
  if (context_.datastore().isKokoSupportApiGeneralPastboard()) {
    queryItem.set("generalpastboard", "1");
  }
  // The flag comes from the object attached on this thread, not from the message being converted.
  // The caller must keep a KokoApiAttachedObject alive during the conversion, or "cflag" is left
  // out.
  if (const auto& attached = KokoApiAttachedObject::current()) {
    queryItem.set("cflag", std::to_string(attached->cflag));
  }
  return KokoApiURLEncoder::urlWithScheme("mkokoapi", "share", "/to_fri", queryItem);
}

// The message type matters only for a pick response; for the other types the pay URL is the same.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithQueryItemForPay(
    KokoQueryItems& queryItem, uint64_t type) {
  if (type == kKokoMessagePickResponse) queryItem.set("messagetype", "responsefromapp");
  return KokoApiURLEncoder::urlWithScheme("mkokoapiwallet", "wallet", "/pay", queryItem);
}

// The type is left unnamed here and in the two finishers below, because the URL does not depend on
// it.
std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithQueryItemForWPA(
    KokoQueryItems& queryItem, uint64_t) {
  return KokoApiURLEncoder::urlWithScheme("mkokowpa", "im", "/chat", queryItem);
}

std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithQueryItemForAddFriend(
    KokoQueryItems& queryItem, uint64_t) {
  return KokoApiURLEncoder::urlWithScheme("mkokoopensdkfriend", "friend", "/addfriend", queryItem);
}

std::optional<std::string> KokoApiMessageAndUrlConverter::urlWithQueryItemForGameBindingGroup(
    KokoQueryItems& queryItem, uint64_t) {
  return KokoApiURLEncoder::urlWithScheme("mkokogamebindinggroup", "game", "/bindinggroup",
                                          queryItem);
}

// URL to message.

std::shared_ptr<KokoApiMessage> KokoApiMessageAndUrlConverter::messageWithUrl(
    std::string_view url) {
  // KokoWebViewKit is asked first, and once it claims a URL its answer is final, even when it is
  // null.
  if (KokoWebViewKit::canHanleOpenUrlFromSafari(context_, url)) {
    return KokoWebViewKit::messageWithSafariUrl(context_, url);
  }
  auto decoder = KokoApiURLDecoder::decoderWithUrl(url);
  // The host is tested here because the lines below dereference it. The query must hold at least
  // one pair as well, so a URL with the host "request_from_koko" and the path "/pick" but no query
  // gives null.
  if (!decoder || !decoder->host || decoder->queryItem.empty()) return nullptr;
  if (*decoder->host == "request_from_koko") return messageWithRequestFromKoko(*decoder);
  if (*decoder->host == "response_from_koko") return messageWithResponseFromKoko(*decoder);
  return nullptr;
}

// For messages that wait in the data store as a whole: the URL is only a signal, and its host and
// path are not looked at.
std::shared_ptr<KokoApiMessage> KokoApiMessageAndUrlConverter::messageWithUrlUsedClipboard(
    std::string_view url) {
  if (KokoWebViewKit::canHanleOpenUrlFromSafari(context_, url)) {
    return KokoWebViewKit::messageWithSafariUrl(context_, url);
  }
  auto decoder = KokoApiURLDecoder::decoderWithUrl(url);
  if (!decoder) return nullptr;
  const std::string* need = decoder->value("NeedToGetData");
  // Only the exact text "true" counts; "True" or "1" gives null, and the data store is not read.
  if (!need || *need != "true") return nullptr;
  return context_.datastore().getApiMessage();
}

std::shared_ptr<KokoApiMessage> KokoApiMessageAndUrlConverter::messageWithRequestFromKoko(
    const KokoApiURLDecoder& decoder) {
  // A pick request has no content, so its message gets a null object. Code that receives it must
  // go by the type and not touch the object.
  if (decoder.path == "/pick") {
    return KokoApiMessage::messageWithObject(nullptr, kKokoMessagePickRequest);
  }
  if (decoder.path == "/view") {
    // A show request whose content cannot be read (no or an unknown "file_type") is still Koko's
    // request: it arrives without an object, and the application decides what to show.
    return KokoApiMessage::messageWithObject(getObjectByUrl(decoder), kKokoMessageShowRequest);
  }
  return nullptr;
}

// Gives a message for any response, even one without the three error items, whose fields then keep
// their defaults. "error" is taken as it stands, while the other two are decoded from base64.
std::shared_ptr<KokoApiMessage> KokoApiMessageAndUrlConverter::messageWithResponseFromKoko(
    const KokoApiURLDecoder& decoder) {
  auto result = std::make_shared<KokoApiResultObject>();
  if (const std::string* error = decoder.value("error")) result->error = *error;
  if (decoder.value("error_description")) {
    result->errorDescription = decodedText(decoder, "error_description");
  }
  if (decoder.value("error_extend_info")) {
    result->extendInfo = decodedText(decoder, "error_extend_info");
  }
  return KokoApiMessage::messageWithObject(result, kKokoMessageKokoResponse);
}

std::shared_ptr<KokoApiObject> KokoApiMessageAndUrlConverter::getObjectByUrl(
    const KokoApiURLDecoder& decoder) {
  // Tested before the data store is read, so a request without a file type does not touch the
  // stored data.
  if (!decoder.value("file_type")) return nullptr;
  return objectWithDecoder(decoder, context_.datastore().getApiLargeData().value().asDictionary());
}

// Rebuilds an object from the query and the stored dictionary, which may be null; the bulky fields
// are then left unset. Title, description and URL are decoded once and moved into the object. Each
// branch that moves them returns, so no moved-from value is used again.
std::shared_ptr<KokoApiObject> KokoApiMessageAndUrlConverter::objectWithDecoder(
    const KokoApiURLDecoder& decoder, const base::DictionaryRef& large) {
  const std::string* fileType = decoder.value("file_type");
  if (!fileType) return nullptr;
  Text title = decodedText(decoder, "title");
  Text description = decodedText(decoder, "description");
  URLValue url;
  // Text that cannot be decoded or parsed leaves the URL null, and the object is still built.
  if (const std::string* encoded = decoder.value("url")) {
    if (auto text = KokoOpenApiUtility::UTF8StringWithBase64String(*encoded)) {
      url = platform::net::URL::parse(*text);
    }
  }
  const std::string& type = *fileType;
  if (type == "text") {
    auto object = KokoApiTextObject::objectWithText(decodedText(decoder, "file_data"));
    object->title = std::move(title);
    object->description = std::move(description);
    return object;
  }
  // Both spellings are accepted, though the image builders above send "img".
  if (type == "img" || type == "image") {
    return KokoApiImageObject::objectWithData(largeData(large, "file_data"),
                                              largeData(large, "previewimagedata"),
                                              std::move(title), std::move(description));
  }
  if (type == "audio") {
    return KokoApiAudioObject::objectWithURL(std::move(url), std::move(title),
                                             std::move(description),
                                             largeData(large, "previewimagedata"));
  }
  if (type == "video") {
    return KokoApiVideoObject::objectWithURL(std::move(url), std::move(title),
                                             std::move(description),
                                             largeData(large, "previewimagedata"));
  }
  if (type == "news") {
    return KokoApiNewsObject::objectWithURL(std::move(url), std::move(title),
                                            std::move(description),
                                            largeData(large, "previewimagedata"));
  }
  if (type == "url") {
    return KokoApiURLObject::objectWithURL(std::move(url), std::move(title), std::move(description),
                                           largeData(large, "previewimagedata"), 0);
  }
  if (type == "file") {
    return KokoApiExtendObject::objectWithData(largeData(large, "file_data"),
                                               largeData(large, "previewimagedata"),
                                               std::move(title), std::move(description));
  }
  // Built from the stored dictionary alone: the title, description and URL decoded above are not
  // used, and without a dictionary there is no object.
  if (type == "common") {
    return large ? commonContentWithDictionary(*large) : nullptr;
  }
  // Other names, "localFile" and "unknown" among them, give no object.
  return nullptr;
}

}  // namespace portico::sdk::koko_message
