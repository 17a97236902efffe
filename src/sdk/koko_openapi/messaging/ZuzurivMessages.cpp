/*
 * Archives message, request and response objects under string keys, rebuilds them from such
 * archives, and checks their size limits. Encoding a message writes the base keys first and then
 * its own; decoding makes a default object, fills the base part with decodeBase and then reads the
 * remaining keys, so a key or width changed on one side must change on the other. Neither
 * direction calls isVaild, so checking the limits is left to the caller. The combined picture and
 * video message holds two child messages, and its setters empty one child when the other gets
 * usable content.
 */
#include "sdk/koko_openapi/messaging/ZuzurivMessages.h"

#include "base/Exception.h"
#include "base/Text.h"
#include "platform/media/Image.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace portico::sdk::koko_openapi {

namespace {

// The default limit for a single field, counted in UTF-16 units for text and in bytes for data.
// Only the full picture of an image message gets the larger limit below.
constexpr size_t kOneMiB = 1048576;
constexpr size_t kTenMiB = 10485760;

// An absent text passes, and the limit itself still fits. Counting UTF-16 units lets a text take
// more bytes than the limit suggests: 1048576 Chinese characters of three UTF-8 bytes each are
// 3145728 bytes but 1048576 units, so they pass. An emoji outside the basic plane counts as two
// units.
bool textFits(const std::optional<std::string>& s, size_t limit = kOneMiB) {
  return !s || base::text::utf16Length(*s) <= limit;
}
// Counts bytes and includes the limit: with the default, 1048576 bytes pass and 1048577 do not.
// Absent data passes.
bool dataFits(const std::optional<base::Bytes>& d, size_t limit = kOneMiB) {
  return !d || d->size() <= limit;
}
// Absent and empty data are rejected before the decoder runs. The result is not kept, so each call
// on non-empty data decodes it again; call it late in a chain of checks.
bool decodesAsImage(const std::optional<base::Bytes>& d) {
  return d && !d->empty() && platform::Image::decode(*d).ok();
}

// The limits of the link fields that audio and video messages share.
bool linkFieldsFit(const std::optional<std::string>& url,
                   const std::optional<std::string>& previewUrl,
                   const std::optional<base::Bytes>& preview,
                   const std::optional<std::string>& description) {
  // Absent fields pass here, so a message without any URL still fits; this checks size, not
  // completeness.
  return textFits(url) && textFits(previewUrl) && dataFits(preview) && textFits(description);
}

// An absent text still reaches the encoder, as an empty archive object under its key. An empty
// string is archived as a real value, so the two stay distinct in what is written.
platform::ArchiveObject text(const std::optional<std::string>& s) {
  return s ? platform::ArchiveObject(base::Value(*s)) : platform::ArchiveObject();
}
platform::ArchiveObject data(const std::optional<base::Bytes>& d) {
  return d ? platform::ArchiveObject(base::Value(*d)) : platform::ArchiveObject();
}
// A missing key and a value that is not data both give nullopt, so a field of the wrong kind reads
// as absent instead of stopping the decoding. The bytes are copied out because the pointer refers
// into the local value.
std::optional<base::Bytes> decodeData(platform::KeyedUnarchiver& u, std::string_view key) {
  if (!u.containsValueForKey(key)) return std::nullopt;
  base::Value v = u.decodeObjectForKey(key).value();
  if (const base::Bytes* bytes = v.asData()) return *bytes;
  return std::nullopt;
}

// The ancestors are given nearest first and leave out T itself.
template <typename T>
platform::CodingClass messageClass(std::vector<std::string> ancestors) {
  return platform::CodingClass::of<T>(T::kClassName, std::move(ancestors));
}

}  // namespace

// Base

bool ZuzurivBaseMessageObj::isVaild() const { return textFits(sName); }

// Virtual, so archiving through a base pointer reaches the subclass, which then calls this version
// by its qualified name to write the shared keys.
void ZuzurivBaseMessageObj::encodeWithCoder(platform::KeyedArchiver& a) const {
  a.encodeInt64("nVersion", nVersion);
  a.encodeObject("sName", text(sName));
  a.encodeObject("dictExpandInfo", dictExpandInfo
                                       ? platform::ArchiveObject(base::Value(dictExpandInfo))
                                       : platform::ArchiveObject());
}

// Fills an existing object instead of making one, so every message factory here can run it on its
// own subclass. The archived nVersion replaces the number the constructor set, such as 1 for an
// image message.
void ZuzurivBaseMessageObj::decodeBase(platform::KeyedUnarchiver& u) {
  nVersion = u.decodeInt64ForKey("nVersion");
  sName = u.decodeStringForKey("sName");
  dictExpandInfo = u.decodeObjectForKey("dictExpandInfo").value().asDictionary();
}

std::shared_ptr<ZuzurivBaseMessageObj> ZuzurivBaseMessageObj::initWithCoder(
    platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivBaseMessageObj>();
  o->decodeBase(u);
  return o;
}

// Text

bool ZuzurivTextMessageObjV1::isVaild() const {
  return ZuzurivBaseMessageObj::isVaild() && textFits(sText);
}

void ZuzurivTextMessageObjV1::encodeWithCoder(platform::KeyedArchiver& a) const {
  ZuzurivBaseMessageObj::encodeWithCoder(a);
  a.encodeObject("sText", text(sText));
}

std::shared_ptr<ZuzurivTextMessageObjV1> ZuzurivTextMessageObjV1::initWithCoder(
    platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivTextMessageObjV1>();
  o->decodeBase(u);
  o->sText = u.decodeStringForKey("sText");
  return o;
}

// Image

std::shared_ptr<ZuzurivImageMessageObjV1> ZuzurivImageMessageObjV1::initWithImageData(
    base::Bytes d) {
  // nType stays 0, so isVaild checks only the size of these bytes and not whether they decode.
  auto o = std::make_shared<ZuzurivImageMessageObjV1>();
  o->dataImage = std::move(d);
  return o;
}

std::shared_ptr<ZuzurivImageMessageObjV1> ZuzurivImageMessageObjV1::initWithImageUrl(
    std::string url) {
  auto o = std::make_shared<ZuzurivImageMessageObjV1>();
  o->sUrl = std::move(url);
  return o;
}

// Sets nothing but the type. For type 1 the caller must still fill in sUrl, and for type 2
// dataImage, before isVaild can succeed.
std::shared_ptr<ZuzurivImageMessageObjV1> ZuzurivImageMessageObjV1::initWithType(int32_t type) {
  auto o = std::make_shared<ZuzurivImageMessageObjV1>();
  o->nType = type;
  return o;
}

bool ZuzurivImageMessageObjV1::isVaild() const {
  // dataImage may take 10485760 bytes, while the thumbnail and the texts keep the default limit. A
  // 2 MiB picture therefore passes as dataImage but fails as dataThumbImage.
  if (!ZuzurivBaseMessageObj::isVaild() || !dataFits(dataImage, kTenMiB) || !textFits(sUrl) ||
      !dataFits(dataThumbImage) || !textFits(sDescription)) {
    return false;
  }
  // The type decides which content is required: 1 needs a non-empty URL, 2 needs data that decodes
  // as an image. Any other value, including the default 0, asks for neither, so a fresh image
  // message is valid.
  if (nType == 1 && (!sUrl || sUrl->empty())) return false;
  // Decoding comes last because it is the costly check, and by now the data is known to be within
  // its size limit.
  if (nType == 2 && !decodesAsImage(dataImage)) return false;
  return true;
}

void ZuzurivImageMessageObjV1::encodeWithCoder(platform::KeyedArchiver& a) const {
  ZuzurivBaseMessageObj::encodeWithCoder(a);
  a.encodeObject("dataImage", data(dataImage));
  a.encodeObject("sUrl", text(sUrl));
  a.encodeObject("dataThumbImage", data(dataThumbImage));
  // The key is "description" although the field is sDescription; initWithCoder reads the same key.
  a.encodeObject("description", text(sDescription));
  a.encodeFloat("imageWidth", imageWidth);
  a.encodeFloat("imageHeight", imageHeight);
  // Written with 32 bits here, unlike the 64-bit nType of the video message; the decoding call
  // must match.
  a.encodeInt32("nType", nType);
}

std::shared_ptr<ZuzurivImageMessageObjV1> ZuzurivImageMessageObjV1::initWithCoder(
    platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivImageMessageObjV1>();
  o->decodeBase(u);
  o->dataImage = decodeData(u, "dataImage");
  o->sUrl = u.decodeStringForKey("sUrl");
  o->dataThumbImage = decodeData(u, "dataThumbImage");
  o->sDescription = u.decodeStringForKey("description");
  o->imageWidth = u.decodeFloatForKey("imageWidth");
  o->imageHeight = u.decodeFloatForKey("imageHeight");
  o->nType = u.decodeInt32ForKey("nType");
  return o;
}

// Audio

bool ZuzurivAudioMessageObjV1::isVaild() const {
  // The base check runs first, and a failure there skips the link fields.
  return ZuzurivBaseMessageObj::isVaild() &&
         linkFieldsFit(sUrl, sImagePreviewUrl, dataImagePreview, sDescription);
}

void ZuzurivAudioMessageObjV1::encodeWithCoder(platform::KeyedArchiver& a) const {
  ZuzurivBaseMessageObj::encodeWithCoder(a);
  a.encodeObject("sUrl", text(sUrl));
  a.encodeObject("sImagePreviewUrl", text(sImagePreviewUrl));
  a.encodeObject("dataImagePreview", data(dataImagePreview));
  a.encodeObject("description", text(sDescription));
}

std::shared_ptr<ZuzurivAudioMessageObjV1> ZuzurivAudioMessageObjV1::initWithCoder(
    platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivAudioMessageObjV1>();
  o->decodeBase(u);
  o->sUrl = u.decodeStringForKey("sUrl");
  o->sImagePreviewUrl = u.decodeStringForKey("sImagePreviewUrl");
  o->dataImagePreview = decodeData(u, "dataImagePreview");
  o->sDescription = u.decodeStringForKey("description");
  return o;
}

// Video

bool ZuzurivVideoMessageV1::isVaild() const {
  // nType is not looked at, so every value of it is accepted.
  return ZuzurivBaseMessageObj::isVaild() &&
         linkFieldsFit(sUrl, sImagePreviewUrl, dataImagePreview, sDescription);
}

void ZuzurivVideoMessageV1::encodeWithCoder(platform::KeyedArchiver& a) const {
  ZuzurivBaseMessageObj::encodeWithCoder(a);
  a.encodeObject("sUrl", text(sUrl));
  // A 64-bit integer, read back with decodeInt64ForKey; the image message uses the same key name
  // with 32 bits.
  a.encodeInt64("nType", nType);
  a.encodeObject("sImagePreviewUrl", text(sImagePreviewUrl));
  a.encodeObject("dataImagePreview", data(dataImagePreview));
  a.encodeObject("description", text(sDescription));
}

std::shared_ptr<ZuzurivVideoMessageV1> ZuzurivVideoMessageV1::initWithCoder(
    platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivVideoMessageV1>();
  o->decodeBase(u);
  o->sUrl = u.decodeStringForKey("sUrl");
  o->nType = u.decodeInt64ForKey("nType");
  o->sImagePreviewUrl = u.decodeStringForKey("sImagePreviewUrl");
  o->dataImagePreview = decodeData(u, "dataImagePreview");
  o->sDescription = u.decodeStringForKey("description");
  return o;
}

// Image and video

std::shared_ptr<ZuzurivImageAndVideoMessageObjV1> ZuzurivImageAndVideoMessageObjV1::initWithMessage(
    const std::optional<base::Bytes>& data, const std::optional<std::string>& videoUrl) {
  // Both children are made even though only one gets content, because isVaild requires both to
  // exist.
  auto o = std::make_shared<ZuzurivImageAndVideoMessageObjV1>();
  o->objImageMessage = std::make_shared<ZuzurivImageMessageObjV1>();
  o->objVideoMessage = std::make_shared<ZuzurivVideoMessageV1>();
  // The picture wins when both are given: decodable data with a URL keeps the data and drops the
  // URL. If the data does not decode, it is dropped and the URL is stored as given, even when
  // absent.
  if (decodesAsImage(data)) {
    o->objImageMessage->dataImage = data;
  } else {
    o->objVideoMessage->sUrl = videoUrl;
  }
  return o;
}

void ZuzurivImageAndVideoMessageObjV1::setDataImage(base::Bytes d) {
  if (!objImageMessage) objImageMessage = std::make_shared<ZuzurivImageMessageObjV1>();
  // The bytes are stored before they are tested, so data that does not decode replaces the old
  // picture too but leaves the video link alone.
  objImageMessage->dataImage = std::move(d);
  if (decodesAsImage(objImageMessage->dataImage) && objVideoMessage) objVideoMessage->sUrl.reset();
}

void ZuzurivImageAndVideoMessageObjV1::setVideoUrl(std::string url) {
  if (!objVideoMessage) objVideoMessage = std::make_shared<ZuzurivVideoMessageV1>();
  // Must be read before the move below, since a moved-from string has no specified content. An
  // empty URL replaces the old link but keeps the picture.
  const bool nonEmpty = !url.empty();
  objVideoMessage->sUrl = std::move(url);
  // Only the picture bytes go; the image child itself and its other fields, such as its own sUrl,
  // remain.
  if (nonEmpty && objImageMessage) objImageMessage->dataImage.reset();
}

void ZuzurivImageAndVideoMessageObjV1::setObjImageMessage(
    std::shared_ptr<ZuzurivImageMessageObjV1> image) {
  // Passing null removes the image child, leaves the video link as it is, and makes isVaild false
  // until a child is set again.
  objImageMessage = std::move(image);
  if (objImageMessage && decodesAsImage(objImageMessage->dataImage) && objVideoMessage) {
    // The video child is shared, so whoever else holds it sees its URL disappear as well.
    objVideoMessage->sUrl.reset();
  }
}

void ZuzurivImageAndVideoMessageObjV1::setObjVideoMessage(
    std::shared_ptr<ZuzurivVideoMessageV1> video) {
  objVideoMessage = std::move(video);
  // The mirror of setObjImageMessage: a child with an absent or empty URL is stored without
  // touching the picture.
  if (objVideoMessage && objVideoMessage->sUrl && !objVideoMessage->sUrl->empty() &&
      objImageMessage) {
    objImageMessage->dataImage.reset();
  }
}

bool ZuzurivImageAndVideoMessageObjV1::isVaild() const {
  // The null tests must precede the calls through the pointers. Both children are checked in full,
  // so one oversized description in the otherwise unused child fails the whole message.
  return ZuzurivBaseMessageObj::isVaild() && objImageMessage && objVideoMessage &&
         objImageMessage->isVaild() && objVideoMessage->isVaild();
}

void ZuzurivImageAndVideoMessageObjV1::encodeWithCoder(platform::KeyedArchiver& a) const {
  ZuzurivBaseMessageObj::encodeWithCoder(a);
  a.encodeObject("imageMessage", platform::ArchiveObject(objImageMessage));
  a.encodeObject("videoMessage", platform::ArchiveObject(objVideoMessage));
}

std::shared_ptr<ZuzurivImageAndVideoMessageObjV1> ZuzurivImageAndVideoMessageObjV1::initWithCoder(
    platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivImageAndVideoMessageObjV1>();
  o->decodeBase(u);
  o->objImageMessage = u.decodeObjectOfClassForKey<ZuzurivImageMessageObjV1>("imageMessage");
  o->objVideoMessage = u.decodeObjectOfClassForKey<ZuzurivVideoMessageV1>("videoMessage");
  return o;
}

// Request and response

void ZuzurivApiReq::encodeWithCoder(platform::KeyedArchiver& a) const {
  a.encodeInt64("nMessageType", nMessageType);
  a.encodeInt64("nPlatform", nPlatform);
  a.encodeInt64("nSdkVersion", nSdkVersion);
  a.encodeInt64("nSeq", nSeq);
  std::vector<platform::ArchiveObject> messages;
  // Each message becomes its own archive object in the order of arrMessage, so the concrete class
  // is kept for decoding.
  for (const auto& m : arrMessage) messages.emplace_back(m);
  a.encodeObject("arrMessage", platform::ArchiveObject::array(std::move(messages)));
  a.encodeObject("sAppID", text(sAppID));
  a.encodeObject("description", text(sDescription));
}

std::shared_ptr<ZuzurivApiReq> ZuzurivApiReq::initWithCoder(platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivApiReq>();
  o->nMessageType = u.decodeInt64ForKey("nMessageType");
  o->nPlatform = u.decodeInt64ForKey("nPlatform");
  o->nSdkVersion = u.decodeInt64ForKey("nSdkVersion");
  o->nSeq = u.decodeInt64ForKey("nSeq");
  platform::ArchiveObject messages = u.decodeObjectForKey("arrMessage");
  // Archive order is kept and a skipped element leaves no gap: a text message, a number and an
  // image message give two entries, with the image at index 1.
  for (size_t i = 0; i < messages.count(); ++i) {
    // Elements of other kinds are not messages; the check of outgoing messages skips them too.
    if (auto m = messages.at(i).objectAs<ZuzurivBaseMessageObj>()) o->arrMessage.push_back(m);
  }
  o->sAppID = u.decodeStringForKey("sAppID");
  o->sDescription = u.decodeStringForKey("description");
  return o;
}

std::shared_ptr<ZuzurivApiResp> ZuzurivApiResp::respFromReq(
    std::shared_ptr<ZuzurivApiReq> request) {
  // Stops here so that a response made this way always has a request to answer.
  if (!request) {
    throw base::Exception("ZuzurivApiResp init error",
                          "req is not ZuzurivApiReq class or subClass");
  }
  auto response = std::make_shared<ZuzurivApiResp>();
  // The response shares the request instead of copying it, so later changes to the request show up
  // in the response. nRetCode stays 0 and sRetMsg absent until the caller sets them.
  response->objReq = std::move(request);
  return response;
}

void ZuzurivApiResp::encodeWithCoder(platform::KeyedArchiver& a) const {
  a.encodeInt64("nRetCode", nRetCode);
  a.encodeObject("sRetMsg", text(sRetMsg));
  // The request is nested whole, including its messages and their picture data, so a response
  // archive can be as large as the request it answers.
  a.encodeObject("objReq", platform::ArchiveObject(objReq));
}

std::shared_ptr<ZuzurivApiResp> ZuzurivApiResp::initWithCoder(platform::KeyedUnarchiver& u) {
  auto o = std::make_shared<ZuzurivApiResp>();
  o->nRetCode = u.decodeInt64ForKey("nRetCode");
  o->sRetMsg = u.decodeStringForKey("sRetMsg");
  o->objReq = u.decodeObjectOfClassForKey<ZuzurivApiReq>("objReq");
  return o;
}

// Message subclasses list the message base before NSObject, while the request and the response
// derive from NSObject alone. A new message class needs an entry here and in
// zuzurivMessageClassNames.
void registerZuzurivMessageClasses(platform::CodingRegistry& registry) {
  const std::string base = ZuzurivBaseMessageObj::kClassName;
  registry.add(messageClass<ZuzurivBaseMessageObj>({"NSObject"}));
  registry.add(messageClass<ZuzurivTextMessageObjV1>({base, "NSObject"}));
  registry.add(messageClass<ZuzurivImageMessageObjV1>({base, "NSObject"}));
  registry.add(messageClass<ZuzurivAudioMessageObjV1>({base, "NSObject"}));
  registry.add(messageClass<ZuzurivVideoMessageV1>({base, "NSObject"}));
  registry.add(messageClass<ZuzurivImageAndVideoMessageObjV1>({base, "NSObject"}));
  registry.add(messageClass<ZuzurivApiReq>({"NSObject"}));
  registry.add(messageClass<ZuzurivApiResp>({"NSObject"}));
}

// Names the same eight classes that registerZuzurivMessageClasses adds; keep the two lists in
// step.
std::vector<std::string> zuzurivMessageClassNames() {
  return {ZuzurivBaseMessageObj::kClassName,
          ZuzurivTextMessageObjV1::kClassName,
          ZuzurivImageMessageObjV1::kClassName,
          ZuzurivAudioMessageObjV1::kClassName,
          ZuzurivVideoMessageV1::kClassName,
          ZuzurivImageAndVideoMessageObjV1::kClassName,
          ZuzurivApiReq::kClassName,
          ZuzurivApiResp::kClassName};
}

}  // namespace portico::sdk::koko_openapi
