/*
 * Turns request and response objects into keyed records and back. On the way out, ReqToData and
 * RespToData choose a command code from the object's dynamic type, initCommonField starts the
 * dictionary, and the Make methods add the message's own values. On the way in,
 * initWithPropertList copies a record and lifts its common values into members, after which the
 * readers and DataToReq and DataToResp work from command_ and the dictionary. Media objects pass
 * through the flat LinkFields in both directions. The result and the account enter a record when
 * initCommonField runs, so they have to be set before a converter is called.
 */
#include "sdk/parley/AppCommunicateData.h"

#include <cstdlib>

#include "base/Text.h"
#include "platform/media/Image.h"

namespace portico::sdk::parley {

namespace {

// Text limits count UTF-16 units; kThumbLimit and kFileLimit count bytes, 32 KiB and 10 MiB (10 *
// 1024 * 1024 = 10485760).
constexpr size_t kTextLimit = 10240;
constexpr size_t kTitleLimit = 512;
constexpr size_t kDescriptionLimit = 1024;
constexpr size_t kThumbLimit = 32768;
constexpr size_t kTagLimit = 64;
constexpr size_t kExtLimit = 2048;
constexpr size_t kUrlLimit = 10240;
constexpr size_t kFileExtLimit = 64;
constexpr size_t kFileLimit = 10485760;
constexpr size_t kScopeLimit = 1024;

// An absent text is never over, so required values need their own test. The limit itself is
// allowed: a title of 512 units passes, one of 513 does not.
bool over(const message::Text& text, size_t limit) {
  return text && base::text::utf16Length(*text) > limit;
}
bool over(const message::Data& data, size_t limit) { return data && data->size() > limit; }

// Reads the leading decimal digits and ignores the rest: "12x" gives 12, "x" gives 0. Absent text
// also gives 0, so callers that must tell a missing key from "0" test the text first.
int64_t integerOf(const message::Text& text) {
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

// The kind code and fields of a media object, flat.
struct LinkFields {
  // This struct is filled by position. Neighbouring members share the type message::Text, so
  // reordering them would still compile and put URLs in the wrong places.
  uint64_t kind = 0;
  message::Text mediaUrl, mediaLowBandUrl, mediaDataUrl, mediaLowBandDataUrl, extInfo, fileExt;
  message::Data fileData;
};

// Gives the first class that fits its kind code, 2 to 8. A null pointer and an unknown class both
// end in nullopt, since dynamic_cast of null is null.
std::optional<LinkFields> linkFields(const message::PYMediaObject* object) {
  LinkFields f;
  if (auto* o = dynamic_cast<const message::PYImageObject*>(object)) {
    f = {2, o->imageUrl, {}, {}, {}, {}, {}, o->imageData};
  } else if (auto* o = dynamic_cast<const message::PYMusicObject*>(object)) {
    f = {3, o->musicUrl, o->musicLowBandUrl, o->musicDataUrl, o->musicLowBandDataUrl, {}, {}, {}};
  } else if (auto* o = dynamic_cast<const message::PYVideoObject*>(object)) {
    f = {4, o->videoUrl, o->videoLowBandUrl, {}, {}, {}, {}, {}};
  } else if (auto* o = dynamic_cast<const message::PYWebpageObject*>(object)) {
    f = {5, o->webpageUrl, {}, {}, {}, {}, {}, {}};
  } else if (auto* o = dynamic_cast<const message::PYFileObject*>(object)) {
    f = {6, {}, {}, {}, {}, {}, o->fileExtension, o->fileData};
  } else if (auto* o = dynamic_cast<const message::PYAppExtendObject*>(object)) {
    f = {7, o->url, {}, {}, {}, o->extInfo, {}, o->fileData};
  } else if (auto* o = dynamic_cast<const message::PYEmoticonObject*>(object)) {
    f = {8, {}, {}, {}, {}, {}, {}, o->emoticonData};
  } else {
    return std::nullopt;
  }
  return f;
}

// The reverse of linkFields: copies just the fields the class for that kind has and drops the
// rest. For kind 5 the result holds mediaUrl alone, even when the record also carried file bytes.
std::shared_ptr<message::PYMediaObject> objectOf(const LinkFields& f) {
  switch (f.kind) {
    case 2: {
      auto o = message::PYImageObject::object();
      o->imageUrl = f.mediaUrl;
      o->imageData = f.fileData;
      return o;
    }
    case 3: {
      auto o = message::PYMusicObject::object();
      o->musicUrl = f.mediaUrl;
      o->musicLowBandUrl = f.mediaLowBandUrl;
      o->musicDataUrl = f.mediaDataUrl;
      o->musicLowBandDataUrl = f.mediaLowBandDataUrl;
      return o;
    }
    case 4: {
      auto o = message::PYVideoObject::object();
      o->videoUrl = f.mediaUrl;
      o->videoLowBandUrl = f.mediaLowBandUrl;
      return o;
    }
    case 5: {
      auto o = message::PYWebpageObject::object();
      o->webpageUrl = f.mediaUrl;
      return o;
    }
    case 6: {
      auto o = message::PYFileObject::object();
      o->fileExtension = f.fileExt;
      o->fileData = f.fileData;
      return o;
    }
    case 7: {
      auto o = message::PYAppExtendObject::object();
      o->url = f.mediaUrl;
      o->extInfo = f.extInfo;
      o->fileData = f.fileData;
      return o;
    }
    case 8: {
      auto o = message::PYEmoticonObject::object();
      o->emoticonData = f.fileData;
      return o;
    }
    default:
      return nullptr;
  }
}

// The limits every media object value obeys, and the rule that one of the three is given.
bool linkAcceptable(const LinkFields& f) {
  // Presence counts, not content, so an empty URL string is enough. A music object with just a
  // low-band or data URL is refused, as those do not count here.
  if (!f.mediaUrl && !f.fileData && !f.extInfo) return false;
  return !over(f.mediaUrl, kUrlLimit) && !over(f.mediaLowBandUrl, kUrlLimit) &&
         !over(f.mediaDataUrl, kUrlLimit) && !over(f.mediaLowBandDataUrl, kUrlLimit) &&
         !over(f.extInfo, kExtLimit) && !over(f.fileExt, kFileExtLimit) &&
         !over(f.fileData, kFileLimit);
}

}  // namespace

AppCommunicateData::AppCommunicateData(bool iOS7plus) : iOS7plus_(iOS7plus) {}

std::unique_ptr<AppCommunicateData> AppCommunicateData::initWithPropertList(
    const base::Dictionary& record, bool iOS7plus) {
  auto data = std::make_unique<AppCommunicateData>(iOS7plus);
  // Replaces the member default of 1, so an incoming record without "result" reads as 0.
  data->result_ = 0;
  // A command of the wrong kind counts as none.
  if (!record.get("command").isString()) return data;
  // text() reads dictionaryData_, so the copy has to be in place before the lines below.
  data->dictionaryData_ = record.copy(base::Mutability::Mutable);
  // Numbers travel as decimal text: "1010" becomes 1010. Text without leading digits becomes 0, a
  // code that no reader or converter accepts.
  data->command_ = static_cast<uint64_t>(integerOf(data->text("command")));
  data->conversationAccount_ = data->text("account");
  data->returnFromApp_ = data->text("returnFromApp") == "1";
  data->openID_ = data->text("openID");
  data->sdkVer_ = data->text("sdkver");
  data->lang_ = data->text("language");
  data->country_ = data->text("country");
  if (auto result = data->text("result")) data->result_ = static_cast<int>(integerOf(result));
  if (auto scene = data->text("scene")) data->scene_ = static_cast<int>(integerOf(scene));
  return data;
}

message::Text AppCommunicateData::text(std::string_view key) const {
  if (!dictionaryData_) return std::nullopt;
  const base::Value* v = dictionaryData_->find(key);
  if (!v) return std::nullopt;
  if (std::optional<std::string_view> s = v->asString()) return std::string(*s);
  return std::nullopt;
}

message::Data AppCommunicateData::data(std::string_view key) const {
  if (!dictionaryData_) return std::nullopt;
  const base::Value* v = dictionaryData_->find(key);
  if (!v) return std::nullopt;
  if (const base::Bytes* b = v->asData()) return *b;
  return std::nullopt;
}

// An absent value writes nothing, so it leaves its key as it was. Without a dictionary the write
// is dropped, which is why initCommonField has to run before a Make method that does not start a
// record itself.
void AppCommunicateData::set(std::string_view key, const message::Text& value) {
  if (value && dictionaryData_) dictionaryData_->set(key, base::Value(*value));
}

void AppCommunicateData::set(std::string_view key, const message::Data& value) {
  if (value && dictionaryData_) dictionaryData_->set(key, base::Value(*value));
}

// On the older transport the bytes stay in fileData_, where the sender gets them through
// fileData(). Absent bytes leave earlier ones in place.
void AppCommunicateData::setFileBytes(const message::Data& bytes) {
  if (!bytes) return;
  if (iOS7plus_) {
    set("fileData", bytes);
  } else {
    fileData_ = bytes;
  }
}

// Before iOS 7 the receiver has to hand over the file bytes with setFileData first; otherwise the
// media readers find none.
message::Data AppCommunicateData::fileBytes() const {
  return iOS7plus_ ? data("fileData") : fileData_;
}

// Replaces the dictionary, so keys set earlier are gone and the converters call it before any
// other write. result_ is 1 on a new object, so the record says "1" unless setResult ran first.
void AppCommunicateData::initCommonField(uint64_t command) {
  command_ = command;
  dictionaryData_ = base::Dictionary::make();
  set("command", message::Text(std::to_string(command)));
  set("returnFromApp", message::Text(returnFromApp_ ? "1" : "0"));
  set("result", message::Text(std::to_string(result_)));
  set("account", conversationAccount_);
  set("sdkver", message::Text("1.5"));
}

// The scope is required, the state optional. Both are checked before the first write, so a refused
// request adds no key.
bool AppCommunicateData::MakeAuthRequest(const message::SendAuthReq* request) {
  if (!request || !request->scope || over(request->scope, kScopeLimit) ||
      over(request->state, kScopeLimit)) {
    return false;
  }
  set("scope", request->scope);
  set("state", request->state);
  return true;
}

bool AppCommunicateData::MakeAuthResp(const message::SendAuthResp* response) {
  if (!response || over(response->state, kScopeLimit)) return false;
  set("state", response->state);
  return true;
}

// The text travels under "title", the key media messages use for their title; command 1020 tells
// the two apart.
bool AppCommunicateData::MakeTextMessage(const message::Text& text) {
  if (!text || text->empty() || over(text, kTextLimit)) return false;
  set("title", text);
  return true;
}

bool AppCommunicateData::MakeMediaMessage(const message::PYMediaMessage* m) {
  if (!m) return false;
  if (over(m->title, kTitleLimit) || over(m->description, kDescriptionLimit) ||
      over(m->thumbData, kThumbLimit)) {
    return false;
  }
  // The size was tested above, so decoding runs on at most 32768 bytes. Bytes that do not decode
  // as an image refuse the whole message.
  if (m->thumbData && !platform::Image::decode(*m->thumbData).ok()) return false;
  if (over(m->mediaTagName, kTagLimit) || over(m->messageExt, kExtLimit) ||
      over(m->messageAction, kExtLimit)) {
    return false;
  }
  set("title", m->title);
  set("description", m->description);
  set("thumbData", m->thumbData);
  set("mediaTagName", m->mediaTagName);
  set("messageExt", m->messageExt);
  set("messageAction", m->messageAction);
  // The message's own keys are already written here, so a refused object leaves a partly filled
  // record; go by the return value.
  return MakeLinkObject(m->mediaObject.get());
}

bool AppCommunicateData::MakeLinkObject(const message::PYMediaObject* object) {
  if (!object) return false;
  auto f = linkFields(object);
  if (!f || !linkAcceptable(*f)) return false;
  set("objectType", message::Text(std::to_string(f->kind)));
  set("mediaUrl", f->mediaUrl);
  set("mediaLowBandUrl", f->mediaLowBandUrl);
  set("mediaDataUrl", f->mediaDataUrl);
  set("mediaLowBandDataUrl", f->mediaLowBandDataUrl);
  set("extInfo", f->extInfo);
  set("fileExt", f->fileExt);
  setFileBytes(f->fileData);
  return true;
}

bool AppCommunicateData::MakeMediaInternalMessage(const PYMediaInternalMessage* m) {
  if (!m) return false;
  // A record already started keeps its command: ReqToData relies on this for 2040, which would
  // otherwise turn into 1010.
  if (!dictionaryData_) initCommonField(1010);
  set("title", m->title);
  set("description", m->description);
  set("thumbData", m->thumbData);
  set("mediaTagName", m->mediaTagName);
  set("objectType", message::Text(std::to_string(m->objectType)));
  set("extInfo", m->extInfo);
  set("fileExt", m->fileExt);
  set("mediaUrl", m->mediaUrl);
  set("mediaLowBandUrl", m->mediaLowBandUrl);
  set("mediaDataUrl", m->mediaDataUrl);
  set("mediaLowBandDataUrl", m->mediaLowBandDataUrl);
  set("messageExt", m->messageExt);
  set("messageAction", m->messageAction);
  setFileBytes(m->fileData);
  return true;
}

// Applies MakeAuthRequest's conditions again on receipt, so a record without a scope gives nothing
// even when its command fits.
std::optional<PYAuthInternal> AppCommunicateData::authRequest() const {
  if (command_ != 1030) return std::nullopt;
  PYAuthInternal auth{text("scope"), text("state")};
  if (!auth.scope || over(auth.scope, kScopeLimit) || over(auth.state, kScopeLimit)) {
    return std::nullopt;
  }
  return auth;
}

std::shared_ptr<message::SendAuthResp> AppCommunicateData::authResp() const {
  if (command_ != 1030) return nullptr;
  message::Text state = text("state");
  if (over(state, kScopeLimit)) return nullptr;
  auto response = std::make_shared<message::SendAuthResp>();
  response->state = state;
  return response;
}

message::Text AppCommunicateData::textMessage() const {
  if (command_ != 1020) return std::nullopt;
  message::Text title = text("title");
  if (over(title, kTextLimit)) return std::nullopt;
  return title;
}

std::shared_ptr<message::PYMediaMessage> AppCommunicateData::mediaMessage() const {
  // A launch record yields a message with these two texts and no media object.
  if (command_ == 2040) {
    auto m = message::PYMediaMessage::message();
    m->messageExt = text("messageExt");
    m->messageAction = text("messageAction");
    return m;
  }
  if (command_ != 1010) return nullptr;
  message::Text objectType = text("objectType");
  if (!objectType) return nullptr;
  int64_t kind = integerOf(objectType);
  // The bounds match the cases of objectOf, so mediaObject is set below. The signed comparison
  // refuses "-1" before the cast; "abc" parses to 0 and is refused too, as is "9".
  if (kind < 2 || kind > 8) return nullptr;
  LinkFields f{
      static_cast<uint64_t>(kind), text("mediaUrl"), text("mediaLowBandUrl"), text("mediaDataUrl"),
      text("mediaLowBandDataUrl"), text("extInfo"),  text("fileExt"),         fileBytes()};
  auto m = message::PYMediaMessage::message();
  m->title = text("title");
  m->description = text("description");
  m->thumbData = data("thumbData");
  m->mediaTagName = text("mediaTagName");
  m->messageExt = text("messageExt");
  m->messageAction = text("messageAction");
  m->mediaObject = objectOf(f);
  return m;
}

// Keeps the media object flat, and gives up the whole message when one value is over its limit
// rather than dropping that value.
std::shared_ptr<PYMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const {
  if (command_ != 1010) return nullptr;
  message::Text objectType = text("objectType");
  if (!objectType) return nullptr;
  auto m = PYMediaInternalMessage::message();
  m->title = text("title");
  m->description = text("description");
  m->thumbData = data("thumbData");
  m->mediaTagName = text("mediaTagName");
  m->objectType = static_cast<uint64_t>(integerOf(objectType));
  m->extInfo = text("extInfo");
  m->fileExt = text("fileExt");
  m->fileData = fileBytes();
  m->mediaUrl = text("mediaUrl");
  m->mediaLowBandUrl = text("mediaLowBandUrl");
  m->mediaDataUrl = text("mediaDataUrl");
  m->mediaLowBandDataUrl = text("mediaLowBandDataUrl");
  m->messageExt = text("messageExt");
  m->messageAction = text("messageAction");
  if (over(m->title, kTitleLimit) || over(m->description, kDescriptionLimit) ||
      over(m->thumbData, kThumbLimit) || over(m->mediaTagName, kTagLimit) ||
      over(m->messageExt, kExtLimit) || over(m->messageAction, kExtLimit)) {
    return nullptr;
  }
  // Regroups the values so that linkAcceptable, the check used for sending, also decides here.
  LinkFields f{m->objectType,          m->mediaUrl, m->mediaLowBandUrl, m->mediaDataUrl,
               m->mediaLowBandDataUrl, m->extInfo,  m->fileExt,         m->fileData};
  if (!linkAcceptable(f)) return nullptr;
  return m;
}

bool AppCommunicateData::ReqToData(const message::BaseReq& request,
                                   const PYMediaInternalMessage* internal) {
  if (auto* auth = dynamic_cast<const message::SendAuthReq*>(&request)) {
    initCommonField(1030);
    return MakeAuthRequest(auth);
  }
  if (auto* share = dynamic_cast<const message::SendMessageToPYReq*>(&request)) {
    bool made;
    if (share->bText) {
      initCommonField(1020);
      made = MakeTextMessage(share->text);
    } else {
      initCommonField(1010);
      made = MakeMediaMessage(share->message.get());
    }
    set("scene", message::Text(std::to_string(share->scene)));
    set("openID", share->openID);
    // Scene and openID are written even for a refused message, so the return value, not the
    // record, tells success.
    return made;
  }
  auto fromParley = [&](uint64_t command, const message::Text& lang, const message::Text& country) {
    initCommonField(command);
    set("openID", request.openID);
    set("language", lang);
    set("country", country);
  };
  if (auto* get = dynamic_cast<const message::GetMessageFromPYReq*>(&request)) {
    fromParley(2000, get->lang, get->country);
    return true;
  }
  if (auto* show = dynamic_cast<const message::ShowMessageFromPYReq*>(&request)) {
    initCommonField(1010);
    // Without `internal` the record has no "objectType", and mediaMessage() then gives null for
    // it.
    if (internal) MakeMediaInternalMessage(internal);
    set("openID", request.openID);
    set("language", show->lang);
    set("country", show->country);
    return true;
  }
  if (auto* launch = dynamic_cast<const message::LaunchFromPYReq*>(&request)) {
    initCommonField(2040);
    if (internal) MakeMediaInternalMessage(internal);
    set("openID", request.openID);
    set("language", launch->lang);
    set("country", launch->country);
    return true;
  }
  return false;
}

// The record's result comes from result_ by way of initCommonField, not from the response, so
// setResult has to run first.
bool AppCommunicateData::RespToData(const message::BaseResp& response) {
  if (auto* auth = dynamic_cast<const message::SendAuthResp*>(&response)) {
    initCommonField(2030);
    return MakeAuthResp(auth);
  }
  if (auto* get = dynamic_cast<const message::GetMessageFromPYResp*>(&response)) {
    // An answer with content uses the codes of an outgoing share, 1020 and 1010, so the same
    // readers serve both.
    if (get->bText) {
      initCommonField(1020);
      return MakeTextMessage(get->text);
    }
    initCommonField(1010);
    return MakeMediaMessage(get->message.get());
  }
  if (dynamic_cast<const message::ShowMessageFromPYResp*>(&response)) {
    initCommonField(1070);
    return true;
  }
  if (auto* share = dynamic_cast<const message::SendMessageToPYResp*>(&response)) {
    initCommonField(2020);
    set("language", share->lang);
    set("country", share->country);
    return true;
  }
  return false;
}

std::shared_ptr<message::BaseReq> AppCommunicateData::DataToReq() const {
  switch (command_) {
    case 2040: {
      auto req = std::make_shared<message::LaunchFromPYReq>();
      req->message = mediaMessage();
      req->openID = openID_;
      req->lang = lang_;
      req->country = country_;
      return req;
    }
    case 2000: {
      auto req = std::make_shared<message::GetMessageFromPYReq>();
      req->openID = openID_;
      req->lang = lang_;
      req->country = country_;
      return req;
    }
    case 1010: {
      // A 1010 record becomes a request just when its object is of kind 7; a web page, kind 5,
      // gives null.
      auto m = mediaMessage();
      if (!m || !std::dynamic_pointer_cast<message::PYAppExtendObject>(m->mediaObject))
        return nullptr;
      auto req = std::make_shared<message::ShowMessageFromPYReq>();
      req->openID = openID_;
      req->message = m;
      req->lang = lang_;
      req->country = country_;
      return req;
    }
    default:
      return nullptr;
  }
}

std::shared_ptr<message::BaseResp> AppCommunicateData::DataToResp() const {
  switch (command_) {
    case 2030: {
      auto resp = std::make_shared<message::SendAuthResp>();
      resp->errCode = result_;
      return resp;
    }
    // Both codes give the same response class, but language and country are filled for 2010 alone.
    case 2020:
    case 2010: {
      auto resp = std::make_shared<message::SendMessageToPYResp>();
      resp->errCode = result_;
      if (command_ == 2010) {
        resp->lang = lang_;
        resp->country = country_;
      }
      return resp;
    }
    default:
      return nullptr;
  }
}

}  // namespace portico::sdk::parley
