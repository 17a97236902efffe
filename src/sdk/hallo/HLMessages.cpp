/*
 * Turns the messages exchanged with Hallo into base::Dictionary form and back, and checks their
 * limits. HLMessage::make gives the object for a type code, and its decodeFromNSDict fills it; a
 * nested media message picks its own media object by "mediaType". Validation runs down the same
 * tree, from request to media message to media object, and a broken limit goes to the reporter
 * with the object that broke it. The helpers in the unnamed namespace keep both directions alike:
 * an absent optional is left out when writing and comes back as nullopt, and a text or byte value
 * of the wrong kind reads as absent.
 */
#include "sdk/hallo/HLMessages.h"

#include <cstdlib>

#include "base/Text.h"
#include "platform/media/Image.h"

namespace portico::sdk::hallo::message {
namespace {

// The limits are inclusive, so a length equal to the limit passes. Those on texts are compared
// with the UTF-16 length, those on imageData, fileData and thumbData with the byte count.
constexpr size_t kUrlLimit = 10240;
constexpr size_t kTextLimit = 10240;
constexpr size_t kTitleLimit = 512;
constexpr size_t kDescriptionLimit = 1024;
constexpr size_t kThumbLimit = 65536;
constexpr size_t kExtInfoLimit = 2048;
constexpr size_t kDataLimit = 10485760;

// An absent value measures 0 and so passes a bare limit check; callers that need a value must test
// for its presence separately.
size_t length(const Text& text) { return text ? base::text::utf16Length(*text) : 0; }
size_t length(const Data& data) { return data ? data->size() : 0; }

// An absent text shows as nil and an empty one as nothing, so the two can be told apart in a
// report.
std::string show(const Text& text) { return text ? *text : "nil"; }

// An absent text leaves no key behind, so textOf returns nullopt on the other side; an empty text
// is written and stays present.
void put(base::Dictionary& dict, const char* key, const Text& text) {
  if (text) dict.set(key, base::Value(*text));
}
void put(base::Dictionary& dict, const char* key, const Data& data) {
  if (data) dict.set(key, base::Value(*data));
}

// Copies the text out, so the result does not depend on the dictionary staying alive.
Text textOf(const base::Dictionary& dict, const char* key) {
  const base::Value* v = dict.find(key);
  if (v == nullptr) return std::nullopt;
  if (std::optional<std::string_view> s = v->asString()) return std::string(*s);
  return std::nullopt;
}
Data dataOf(const base::Dictionary& dict, const char* key) {
  const base::Value* v = dict.find(key);
  if (v == nullptr) return std::nullopt;
  if (const base::Bytes* d = v->asData()) return *d;
  return std::nullopt;
}
// A number key: numbers as they are, a text by its numeric reading, anything else 0.
int64_t int64Of(const base::Dictionary& dict, const char* key) {
  const base::Value* v = dict.find(key);
  if (v == nullptr) return 0;
  if (auto b = v->asBool()) return *b ? 1 : 0;
  if (auto i = v->asInt64()) return *i;
  if (auto d = v->asDouble()) {
    // Casting a double outside the int64_t range is undefined behaviour, so such values give 0.
    // The range test is negated so that NaN, which fails both comparisons, is caught as well. A
    // value such as 3.9 passes and is cut to 3.
    if (!(*d >= -9.2e18 && *d <= 9.2e18)) return 0;
    return static_cast<int64_t>(*d);
  }
  // The view is copied because strtoll needs a terminated string. Parsing stops at the first
  // character that does not fit: "12abc" gives 12, "abc" gives 0, and a number too large is
  // clamped to the int64_t limit.
  if (std::optional<std::string_view> s = v->asString())
    return std::strtoll(std::string(*s).c_str(), nullptr, 10);
  return 0;
}
int32_t int32Of(const base::Dictionary& dict, const char* key) {
  // Keeps the low 32 bits instead of clamping: 4294967297, which is 2^32 + 1, becomes 1.
  return static_cast<int32_t>(static_cast<uint64_t>(int64Of(dict, key)));
}

// For a title of 600 units the reason reads "title 600 > 512".
std::string tooLong(std::string_view what, size_t actual, size_t limit) {
  return std::string(what) + " " + std::to_string(actual) + " > " + std::to_string(limit);
}

// For objects where one good field out of several is enough: here an empty text counts as missing,
// although put and textOf treat it as present.
bool usable(const Text& text, size_t limit) {
  return text && !text->empty() && length(text) <= limit;
}

// Leaves out the type code, which the encoders write themselves next to this call.
void putBase(base::Dictionary& dict, const HLMessage& m) {
  put(dict, "fromAppID", m.fromAppID);
  put(dict, "toAppID", m.toAppID);
}
// Replaces the type set by the constructor with the dictionary's, or with 0 when the key is
// missing. A code outside 32 bits is wrapped by int32Of.
void readBase(const base::Dictionary& dict, HLMessage& m) {
  m.type = int32Of(dict, "type");
  m.fromAppID = textOf(dict, "fromAppID");
  m.toAppID = textOf(dict, "toAppID");
}
// The code is written even when it is 0, the description only when present. Unlike readResp, this
// does not cover the base fields, so an encoder has to call putBase too.
void putResp(base::Dictionary& dict, const HLBaseResp& r) {
  dict.set("code", base::Value::integer(r.code));
  put(dict, "errDescription", r.errDescription);
}
void readResp(const base::Dictionary& dict, HLBaseResp& r) {
  readBase(dict, r);
  r.code = int32Of(dict, "code");
  r.errDescription = textOf(dict, "errDescription");
}

// A nested media message when the dictionary holds one (a value of another kind counts as none).
void readMessage(const base::Dictionary& dict, std::shared_ptr<HLMediaMessage>& message) {
  const base::Value* v = dict.find("message");
  if (v == nullptr) return;
  base::DictionaryRef nested = v->asDictionary();
  if (!nested) return;
  // Decoding into a new object keeps fields of an earlier message from mixing in. When the early
  // returns above are taken, the caller's message stays as it was.
  message = HLMediaMessage::message();
  message->decodeFromNSDict(*nested);
}

}  // namespace

// The cases must agree with what mediaType() returns in the classes, since that value is written
// by the encoders and comes back here.
std::shared_ptr<HLMediaObject> HLMediaObject::make(int64_t mediaType) {
  switch (mediaType) {
    case 1:
      return std::make_shared<HLImageObject>();
    case 2:
      return std::make_shared<HLMusicObject>();
    case 3:
      return std::make_shared<HLAppExtendObject>();
    case 4:
      return std::make_shared<HLWebpageObject>();
    case 5:
      return std::make_shared<HLVideoObject>();
    default:
      return nullptr;
  }
}

// The cases must match the type codes set in the constructors and listed in HLMessageType. Callers
// have to handle null for a code outside 1 to 6.
std::shared_ptr<HLMessage> HLMessage::make(int64_t type) {
  switch (type) {
    case 1:
      return std::make_shared<SendMessageToHLReq>();
    case 2:
      return std::make_shared<ShowMessageFromHLReq>();
    case 3:
      return std::make_shared<SendMessageToHLResp>();
    case 4:
      return std::make_shared<ShowMessageFromHLResp>();
    case 5:
      return std::make_shared<SendOAuthToHLReq>();
    case 6:
      return std::make_shared<SendOAuthToHLResp>();
    default:
      return nullptr;
  }
}

// Image.

base::DictionaryRef HLImageObject::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  // HLMediaMessage::decodeFromNSDict chooses the class by this key; without it a newly made media
  // message would drop the nested object.
  dict->set("mediaType", base::Value(mediaType()));
  put(*dict, "imageUrl", imageUrl);
  put(*dict, "imageData", imageData);
  return dict;
}
void HLImageObject::decodeFromNSDict(const base::Dictionary& dict) {
  // Both fields are assigned whether or not their keys exist, so decoding into a used object
  // clears what the dictionary lacks.
  imageUrl = textOf(dict, "imageUrl");
  imageData = dataOf(dict, "imageData");
}
bool HLImageObject::isValid(const HLReporter& report) const {
  std::string reason;
  // Presence is enough here, so an empty imageUrl passes. If both fields are set, both must fit
  // their limits, unlike the media objects below, where one good field suffices.
  if (!imageData && !imageUrl) {
    reason = "imageUrl & imageData == nil";
  } else if (length(imageData) > kDataLimit) {
    reason = tooLong("imageData", length(imageData), kDataLimit);
  } else if (length(imageUrl) > kUrlLimit) {
    reason = tooLong("imagUrl", length(imageUrl), kUrlLimit);
  } else {
    return true;
  }
  report(reason, *this);
  return false;
}
// The image bytes are not mentioned here; they reach a report through attachment().
std::string HLImageObject::stringifyToJSONString() const {
  return "{imageUrl:" + show(imageUrl) + "}";
}

// Music.

base::DictionaryRef HLMusicObject::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("mediaType", base::Value(mediaType()));
  put(*dict, "musicUrl", musicUrl);
  put(*dict, "musicDataUrl", musicDataUrl);
  put(*dict, "musicLowBandUrl", musicLowBandUrl);
  put(*dict, "musicLowBandDataUrl", musicLowBandDataUrl);
  return dict;
}
void HLMusicObject::decodeFromNSDict(const base::Dictionary& dict) {
  musicUrl = textOf(dict, "musicUrl");
  musicDataUrl = textOf(dict, "musicDataUrl");
  musicLowBandUrl = textOf(dict, "musicLowBandUrl");
  musicLowBandDataUrl = textOf(dict, "musicLowBandDataUrl");
}
bool HLMusicObject::isValid(const HLReporter& report) const {
  // One usable address makes the object valid, even if another is over the limit.
  for (const Text* url : {&musicUrl, &musicLowBandUrl, &musicDataUrl, &musicLowBandDataUrl}) {
    if (usable(*url, kUrlLimit)) return true;
  }
  // The reason describes the last address tried, whichever ones failed: with an overlong musicUrl
  // alone it reads "musicLowBandDataUrl == nil!". A non-empty value here has already failed
  // usable(), so it must be over the limit.
  report(musicLowBandDataUrl && !musicLowBandDataUrl->empty()
             ? tooLong("musicLowBandDataUrl", length(musicLowBandDataUrl), kUrlLimit)
             : "musicLowBandDataUrl == nil!",
         *this);
  return false;
}
std::string HLMusicObject::stringifyToJSONString() const {
  return "{musicUrl:" + show(musicUrl) + ",musicDataUrl:" + show(musicDataUrl) +
         ",musicLowBandUrl:" + show(musicLowBandUrl) +
         ",musicLowBandDataUrl:" + show(musicLowBandDataUrl) + "}";
}

// App extension.

base::DictionaryRef HLAppExtendObject::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("mediaType", base::Value(mediaType()));
  put(*dict, "url", url);
  put(*dict, "extInfo", extInfo);
  put(*dict, "fileData", fileData);
  return dict;
}
void HLAppExtendObject::decodeFromNSDict(const base::Dictionary& dict) {
  url = textOf(dict, "url");
  extInfo = textOf(dict, "extInfo");
  fileData = dataOf(dict, "fileData");
}
bool HLAppExtendObject::isValid(const HLReporter& report) const {
  // Any one of the three fields is enough. The texts must be non-empty, while fileData may be
  // empty as long as it is present.
  if (usable(url, kUrlLimit) || usable(extInfo, kExtInfoLimit)) return true;
  if (fileData && fileData->size() <= kDataLimit) return true;
  // If fileData is present at this point, the check above has shown it to be larger than
  // kDataLimit.
  report(fileData ? tooLong("fileData", fileData->size(), kDataLimit) : "fileData == nil!", *this);
  return false;
}
std::string HLAppExtendObject::stringifyToJSONString() const {
  return "{url:" + show(url) + ",extInfo:" + show(extInfo) + "}";
}

// Web page.

base::DictionaryRef HLWebpageObject::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("mediaType", base::Value(mediaType()));
  put(*dict, "webpageUrl", webpageUrl);
  return dict;
}
void HLWebpageObject::decodeFromNSDict(const base::Dictionary& dict) {
  webpageUrl = textOf(dict, "webpageUrl");
}
bool HLWebpageObject::isValid(const HLReporter& report) const {
  if (usable(webpageUrl, kUrlLimit)) return true;
  // A non-empty address that was not usable can only be too long; absent and empty ones share the
  // other reason.
  report(webpageUrl && !webpageUrl->empty() ? tooLong("webpageUrl", length(webpageUrl), kUrlLimit)
                                            : "webpageUrl nil!",
         *this);
  return false;
}
std::string HLWebpageObject::stringifyToJSONString() const {
  return "{webpageUrl:" + show(webpageUrl) + "}";
}

// Video.

base::DictionaryRef HLVideoObject::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("mediaType", base::Value(mediaType()));
  put(*dict, "videoUrl", videoUrl);
  put(*dict, "videoLowBandUrl", videoLowBandUrl);
  return dict;
}
void HLVideoObject::decodeFromNSDict(const base::Dictionary& dict) {
  videoUrl = textOf(dict, "videoUrl");
  videoLowBandUrl = textOf(dict, "videoLowBandUrl");
}
bool HLVideoObject::isValid(const HLReporter& report) const {
  // Either address will do. When neither does, the reason speaks of videoLowBandUrl, as the last
  // one tried.
  if (usable(videoUrl, kUrlLimit) || usable(videoLowBandUrl, kUrlLimit)) return true;
  report(videoLowBandUrl && !videoLowBandUrl->empty()
             ? tooLong("videoLowBandUrl", length(videoLowBandUrl), kUrlLimit)
             : "videoLowBandUrl == nil",
         *this);
  return false;
}
std::string HLVideoObject::stringifyToJSONString() const {
  return "{videoUrl:" + show(videoUrl) + ",videoLowBandUrl:" + show(videoLowBandUrl) + "}";
}

// Media message.

base::DictionaryRef HLMediaMessage::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  put(*dict, "title", title);
  put(*dict, "description", description);
  put(*dict, "thumbData", thumbData);
  // The media object goes in as a nested dictionary that carries its own mediaType.
  if (mediaObject) dict->set("mediaObject", base::Value(mediaObject->encodeToNSDict()));
  return dict;
}
void HLMediaMessage::decodeFromNSDict(const base::Dictionary& dict) {
  title = textOf(dict, "title");
  description = textOf(dict, "description");
  thumbData = dataOf(dict, "thumbData");
  const base::Value* v = dict.find("mediaObject");
  base::DictionaryRef nested = v ? v->asDictionary() : nullptr;
  if (!nested) return;
  // An unknown mediaType makes no new object. An existing mediaObject is then kept and decoded
  // into; on a new message it stays null and the nested data is ignored.
  if (auto made = HLMediaObject::make(int64Of(*nested, "mediaType"))) mediaObject = made;
  if (mediaObject) mediaObject->decodeFromNSDict(*nested);
}
bool HLMediaMessage::isValid(const HLReporter& report) const {
  // The label puts the media kind in front of the reason, as in "music title 600 > 512". Without a
  // media object it is empty and the reason starts with the space.
  std::string label = mediaObject ? mediaObject->label() : "";
  std::string reason;
  if (length(title) > kTitleLimit) {
    reason = tooLong(label + " title", length(title), kTitleLimit);
  } else if (length(description) > kDescriptionLimit) {
    reason = tooLong(label + " description", length(description), kDescriptionLimit);
  } else if (length(thumbData) > kThumbLimit) {
    reason = tooLong(label + " thumbData", length(thumbData), kThumbLimit);
  } else if (dynamic_cast<const HLImageObject*>(mediaObject.get()) && !thumbData) {
    reason = "image thumbData == nil";
  } else {
    // The media object is checked last and reports for itself, so the reporter then receives that
    // object and its attachment instead of this message and its thumbnail.
    return !mediaObject || mediaObject->isValid(report);
  }
  report(reason, *this);
  return false;
}
// The size is not checked here: a JPEG of 70000 bytes is stored and then refused by isValid, whose
// limit is 65536. A null image keeps the current thumbnail.
void HLMediaMessage::setThumbImage(const platform::Image* image) {
  if (image == nullptr) return;
  auto jpeg = image->JPEGRepresentation(0.75);
  if (jpeg) thumbData = std::move(*jpeg);
}

std::string HLMediaMessage::stringifyToJSONString() const {
  return "{title:" + show(title) + ",desc:" + show(description) + "}";
}

// Requests and responses.

base::DictionaryRef SendMessageToHLReq::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("type", base::Value::integer(type));
  dict->set("bText", base::Value(bText));
  put(*dict, "text", text);
  put(*dict, "comment", comment);
  dict->set("scene", base::Value(scene));
  putBase(*dict, *this);
  if (message) dict->set("message", base::Value(message->encodeToNSDict()));
  return dict;
}
void SendMessageToHLReq::decodeFromNSDict(const base::Dictionary& dict) {
  readBase(dict, *this);
  // Going through int64Of accepts a boolean, a non-zero number or a text such as "1"; the text
  // "true" has no leading digits and reads as false.
  bText = int64Of(dict, "bText") != 0;
  text = textOf(dict, "text");
  comment = textOf(dict, "comment");
  scene = int32Of(dict, "scene");
  readMessage(dict, message);
}
// Not const because it drops the half that bText does not select, so encoding after this check
// carries either the text or the media message.
bool SendMessageToHLReq::isValid(const HLReporter& report) {
  if (bText) {
    message.reset();
    // Only an absent text is refused; an empty one passes.
    if (!text) {
      report("text == nil", *this);
      return false;
    }
    if (length(text) > kTextLimit) {
      report("text;" + std::to_string(length(text)) + " > " + std::to_string(kTextLimit), *this);
      return false;
    }
    return true;
  }
  text.reset();
  // A missing message returns false without calling the reporter, while a failing one has reported
  // its own reason.
  return message && message->isValid(report);
}
std::string SendMessageToHLReq::stringifyToJSONString() const {
  return "{text:" + show(text) + ",scene:" + std::to_string(scene) + "}";
}

base::DictionaryRef ShowMessageFromHLReq::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("type", base::Value::integer(type));
  putBase(*dict, *this);
  if (message) dict->set("message", base::Value(message->encodeToNSDict()));
  return dict;
}
void ShowMessageFromHLReq::decodeFromNSDict(const base::Dictionary& dict) {
  readBase(dict, *this);
  readMessage(dict, message);
}

base::DictionaryRef SendMessageToHLResp::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("type", base::Value::integer(type));
  putBase(*dict, *this);
  putResp(*dict, *this);
  return dict;
}
// readResp covers the base fields as well, so it undoes both putBase and putResp of the encoder
// above.
void SendMessageToHLResp::decodeFromNSDict(const base::Dictionary& dict) { readResp(dict, *this); }

// Writes neither code nor errDescription, though the class inherits them, and the decoder below
// leaves them untouched.
base::DictionaryRef ShowMessageFromHLResp::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("type", base::Value::integer(type));
  putBase(*dict, *this);
  return dict;
}
void ShowMessageFromHLResp::decodeFromNSDict(const base::Dictionary& dict) {
  readBase(dict, *this);
}

base::DictionaryRef SendOAuthToHLReq::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  dict->set("type", base::Value::integer(type));
  putBase(*dict, *this);
  put(*dict, "scope", scope);
  put(*dict, "state", state);
  return dict;
}
void SendOAuthToHLReq::decodeFromNSDict(const base::Dictionary& dict) {
  readBase(dict, *this);
  scope = textOf(dict, "scope");
  state = textOf(dict, "state");
}

base::DictionaryRef SendOAuthToHLResp::encodeToNSDict() const {
  auto dict = base::Dictionary::make();
  putBase(*dict, *this);
  dict->set("type", base::Value::integer(type));
  putResp(*dict, *this);
  put(*dict, "authCode", authCode);
  put(*dict, "state", state);
  // The key's spelling is part of the exchanged form and must stay the same here and in the
  // decoder.
  dict->set("exprieSeonds", base::Value::integer(exprieSeonds));
  return dict;
}
void SendOAuthToHLResp::decodeFromNSDict(const base::Dictionary& dict) {
  readResp(dict, *this);
  authCode = textOf(dict, "authCode");
  state = textOf(dict, "state");
  // Read at full 64-bit width, whereas readResp narrows the response code to 32 bits.
  exprieSeonds = int64Of(dict, "exprieSeonds");
}

}  // namespace portico::sdk::hallo::message
