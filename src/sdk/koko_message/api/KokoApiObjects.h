#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/net/URL.h"

namespace portico::sdk::koko_message {

// The content that the application hands to Koko, Plaza or a Koko group, and the envelope that
// pairs it with a message type. Plain value holders: they check nothing themselves (the SDK applies
// Koko's limits when a message is sent) and are shared by reference (std::shared_ptr), as the
// application, the SDK and its preview task may all hold one. Header only; their keyed coding
// lives in the SDK. Not thread-safe: the SDK uses them on the main thread.

// An absent text, byte buffer or URL is nullopt; an empty one is present.
using Text = std::optional<std::string>;
using Data = std::optional<base::Bytes>;
using URLValue = std::optional<platform::net::URL>;
using DataArray = std::optional<std::vector<base::Bytes>>;
using TextArray = std::optional<std::vector<std::string>>;

// The root of the content classes. `cflag` carries control flags to Koko (the SDK tests 4, 8
// and 16).
class KokoApiObject {
 public:
  virtual ~KokoApiObject() = default;
  // The class name, as the SDK's class tests and logs name it.
  virtual const char* className() const { return "KokoApiObject"; }

  Text title;
  Text description;
  uint64_t cflag = 0;
};

class KokoApiTextObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiTextObject"; }
  static std::shared_ptr<KokoApiTextObject> objectWithText(Text text) {
    auto object = std::make_shared<KokoApiTextObject>();
    object->text = std::move(text);
    return object;
  }
  Text text;
};

// Content that carries bytes (image, file); its subclasses share its factories.
class KokoApiExtendObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiExtendObject"; }
  static std::shared_ptr<KokoApiExtendObject> objectWithData(Data data, Data previewImageData,
                                                             Text title, Text description,
                                                             DataArray imageDataArray = {}) {
    return fill(std::make_shared<KokoApiExtendObject>(), std::move(data),
                std::move(previewImageData), std::move(title), std::move(description),
                std::move(imageDataArray));
  }

  Data data;
  Data previewImageData;
  DataArray imageDataArray;

 protected:
  template <typename T>
  static std::shared_ptr<T> fill(std::shared_ptr<T> object, Data data, Data previewImageData,
                                 Text title, Text description, DataArray imageDataArray) {
    object->data = std::move(data);
    object->previewImageData = std::move(previewImageData);
    object->imageDataArray = std::move(imageDataArray);
    object->title = std::move(title);
    object->description = std::move(description);
    return object;
  }
};

class KokoApiImageObject : public KokoApiExtendObject {
 public:
  const char* className() const override { return "KokoApiImageObject"; }
  static std::shared_ptr<KokoApiImageObject> objectWithData(Data data, Data previewImageData,
                                                            Text title, Text description,
                                                            DataArray imageDataArray = {}) {
    return fill(std::make_shared<KokoApiImageObject>(), std::move(data),
                std::move(previewImageData), std::move(title), std::move(description),
                std::move(imageDataArray));
  }
};

// An image for a Koko group tribe.
class KokoApiGroupTribeImageObject : public KokoApiImageObject {
 public:
  const char* className() const override { return "KokoApiGroupTribeImageObject"; }
  static std::shared_ptr<KokoApiGroupTribeImageObject> objectWithData(
      Data data, Data previewImageData, Text title, Text description,
      DataArray imageDataArray = {}) {
    return fill(std::make_shared<KokoApiGroupTribeImageObject>(), std::move(data),
                std::move(previewImageData), std::move(title), std::move(description),
                std::move(imageDataArray));
  }
  Text bid;    // group tribe id
  Text bname;  // group tribe name
};

class KokoApiFileObject : public KokoApiExtendObject {
 public:
  const char* className() const override { return "KokoApiFileObject"; }
  static std::shared_ptr<KokoApiFileObject> objectWithData(Data data, Data previewImageData,
                                                           Text title, Text description,
                                                           DataArray imageDataArray = {}) {
    return fill(std::make_shared<KokoApiFileObject>(), std::move(data), std::move(previewImageData),
                std::move(title), std::move(description), std::move(imageDataArray));
  }
  Text fileName;
};

// Koko's result of a share (and the application's answer to a show request).
class KokoApiResultObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiResultObject"; }
  Text error;
  Text errorDescription;
  Text extendInfo;
};

// A shared link. `targetContentType`: 1 audio, 2 video, 3 news, 0 not given.
class KokoApiURLObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiURLObject"; }
  static std::shared_ptr<KokoApiURLObject> objectWithURL(URLValue url) {
    auto object = std::make_shared<KokoApiURLObject>();
    object->url = std::move(url);
    return object;
  }
  static std::shared_ptr<KokoApiURLObject> objectWithURL(URLValue url, Text title, Text description,
                                                         Data previewImageData,
                                                         int32_t targetContentType) {
    return withData(std::make_shared<KokoApiURLObject>(), std::move(url), std::move(title),
                    std::move(description), std::move(previewImageData), targetContentType);
  }
  static std::shared_ptr<KokoApiURLObject> objectWithURL(URLValue url, Text title, Text description,
                                                         URLValue previewImageURL,
                                                         int32_t targetContentType) {
    return withURL(std::make_shared<KokoApiURLObject>(), std::move(url), std::move(title),
                   std::move(description), std::move(previewImageURL), targetContentType);
  }

  int32_t targetContentType = 0;
  URLValue url;
  Data previewImageData;
  URLValue previewImageURL;

  // True for the audio and video objects, which carry a flash address.
  virtual const URLValue* flashURLField() const { return nullptr; }

 protected:
  template <typename T>
  static std::shared_ptr<T> withData(std::shared_ptr<T> object, URLValue url, Text title,
                                     Text description, Data previewImageData, int32_t type) {
    object->url = std::move(url);
    object->title = std::move(title);
    object->description = std::move(description);
    object->previewImageData = std::move(previewImageData);
    object->targetContentType = type;
    return object;
  }
  template <typename T>
  static std::shared_ptr<T> withURL(std::shared_ptr<T> object, URLValue url, Text title,
                                    Text description, URLValue previewImageURL, int32_t type) {
    object->url = std::move(url);
    object->title = std::move(title);
    object->description = std::move(description);
    object->previewImageURL = std::move(previewImageURL);
    object->targetContentType = type;
    return object;
  }
};

// The audio, video and news links: the URL factories on their own class, with their content type.
template <typename Self, int32_t kType>
class KokoApiTypedURLObject : public KokoApiURLObject {
 public:
  static std::shared_ptr<Self> objectWithURL(URLValue url, Text title, Text description,
                                             Data previewImageData) {
    return withData(std::make_shared<Self>(), std::move(url), std::move(title),
                    std::move(description), std::move(previewImageData), kType);
  }
  static std::shared_ptr<Self> objectWithURL(URLValue url, Text title, Text description,
                                             URLValue previewImageURL) {
    return withURL(std::make_shared<Self>(), std::move(url), std::move(title),
                   std::move(description), std::move(previewImageURL), kType);
  }
};

class KokoApiAudioObject : public KokoApiTypedURLObject<KokoApiAudioObject, 1> {
 public:
  const char* className() const override { return "KokoApiAudioObject"; }
  const URLValue* flashURLField() const override { return &flashURL; }
  URLValue flashURL;
};

class KokoApiVideoObject : public KokoApiTypedURLObject<KokoApiVideoObject, 2> {
 public:
  const char* className() const override { return "KokoApiVideoObject"; }
  const URLValue* flashURLField() const override { return &flashURL; }
  URLValue flashURL;
};

class KokoApiNewsObject : public KokoApiTypedURLObject<KokoApiNewsObject, 3> {
 public:
  const char* className() const override { return "KokoApiNewsObject"; }
};

// A payment in Koko's wallet.
class KokoApiPayObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiPayObject"; }
  static std::shared_ptr<KokoApiPayObject> objectWithOrderNo(Text orderNo, Text appInfo) {
    auto object = std::make_shared<KokoApiPayObject>();
    object->OrderNo = std::move(orderNo);
    object->AppInfo = std::move(appInfo);
    return object;
  }
  Text OrderNo;
  Text AppInfo;
};

// Laid-out content: texts and pictures. Its dictionary form (toDictionary, objectWithDictionary)
// belongs to the SDK.
class KokoApiCommonContentObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiCommonContentObject"; }
  static std::shared_ptr<KokoApiCommonContentObject> objectWithLayoutType(uint32_t layoutType,
                                                                          TextArray textArray,
                                                                          DataArray pictureArray,
                                                                          Data previewImageData) {
    auto object = std::make_shared<KokoApiCommonContentObject>();
    object->layoutType = layoutType;
    object->previewImageData = std::move(previewImageData);
    object->textArray = std::move(textArray);
    object->pictureDataArray = std::move(pictureArray);
    return object;
  }
  uint32_t layoutType = 0;
  Data previewImageData;
  TextArray textArray;
  DataArray pictureDataArray;
};

// A chat with a Koko number.
class KokoApiWPAObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiWPAObject"; }
  static std::shared_ptr<KokoApiWPAObject> objectWithUin(Text uin) {
    auto object = std::make_shared<KokoApiWPAObject>();
    object->uin = std::move(uin);
    return object;
  }
  Text uin;
};

class KokoApiAddFriendObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiAddFriendObject"; }
  static std::shared_ptr<KokoApiAddFriendObject> objecWithOpenID(Text openID) {
    auto object = std::make_shared<KokoApiAddFriendObject>();
    object->openID = std::move(openID);
    return object;
  }
  Text openID;
  Text subID;
  Text remark;
};

// Binds a game consortium to a Koko group.
class KokoApiGameConsortiumBindingGroupObject : public KokoApiObject {
 public:
  const char* className() const override { return "KokoApiGameConsortiumBindingGroupObject"; }
  static std::shared_ptr<KokoApiGameConsortiumBindingGroupObject> objectWithGameConsortium(
      Text signature, Text unionid, Text zoneID, Text appDisplayName) {
    auto object = std::make_shared<KokoApiGameConsortiumBindingGroupObject>();
    object->signature = std::move(signature);
    object->unionid = std::move(unionid);
    object->zoneID = std::move(zoneID);
    object->appDisplayName = std::move(appDisplayName);
    return object;
  }
  Text signature;
  Text unionid;
  Text zoneID;
  Text appDisplayName;
};

// An advertisement item on Koko's advertisement pasteboard (not message content).
class KokoApiAdItem {
 public:
  Text title;
  Text description;
  Data imageData;
  URLValue target;
};

// Message types (the `type` of KokoApiMessage).
enum KokoApiMessageType : uint64_t {
  kKokoMessageShowRequest = 1,   // Koko asks the application to show content ("/view")
  kKokoMessageShowResponse = 2,  // the application's answer to a show request
  kKokoMessagePickRequest = 3,   // Koko asks the application for content ("/pick")
  kKokoMessagePickResponse = 4,  // the application's answer to a pick request
  kKokoMessageToKoko = 5,        // share to a Koko friend
  kKokoMessageKokoResponse = 6,  // Koko's result of a share
  kKokoMessageToPlaza = 7,       // share to Plaza
  kKokoMessageToGroupTribe = 8,  // share to a Koko group tribe
};

// One content object with its message type.
class KokoApiMessage {
 public:
  static std::shared_ptr<KokoApiMessage> messageWithObject(std::shared_ptr<KokoApiObject> object,
                                                           uint64_t type = kKokoMessageToKoko) {
    auto message = std::make_shared<KokoApiMessage>();
    message->object = std::move(object);
    message->type = type;
    return message;
  }
  std::shared_ptr<KokoApiObject> object;
  uint64_t type = 0;
};

// True when `object` is of class T or a subclass of it.
template <typename T>
bool isKindOf(const KokoApiObject* object) {
  return dynamic_cast<const T*>(object) != nullptr;
}
// True when `object` is exactly of class T (not a subclass).
template <typename T>
bool isMemberOf(const KokoApiObject* object) {
  return object != nullptr && typeid(*object) == typeid(T);
}

}  // namespace portico::sdk::koko_message
