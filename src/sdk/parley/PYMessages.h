#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"

namespace portico::platform {
class Image;
}

// The values through which the application and the Parley SDK describe one exchange with the
// Parley application: requests, responses, the media message and its media objects. They hold
// values only; nothing is checked until a request is packed. A request or response tells its kind
// by its class (a subclass counts as its base). Value objects; thread rule of their holder.
namespace portico::sdk::parley::message {

using Text = std::optional<std::string>;
using Data = std::optional<base::Bytes>;

// A media object of a share: one of the classes below (a class of another kind makes the share
// fail when it is packed).
class PYMediaObject {
 public:
  virtual ~PYMediaObject() = default;
};

class PYImageObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYImageObject> object() { return std::make_shared<PYImageObject>(); }
  Data imageData;
  Text imageUrl;
};

class PYMusicObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYMusicObject> object() { return std::make_shared<PYMusicObject>(); }
  Text musicUrl;
  Text musicLowBandUrl;
  Text musicDataUrl;
  Text musicLowBandDataUrl;
};

class PYVideoObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYVideoObject> object() { return std::make_shared<PYVideoObject>(); }
  Text videoUrl;
  Text videoLowBandUrl;
};

class PYWebpageObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYWebpageObject> object() { return std::make_shared<PYWebpageObject>(); }
  Text webpageUrl;
};

class PYFileObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYFileObject> object() { return std::make_shared<PYFileObject>(); }
  Text fileExtension;
  Data fileData;
};

class PYAppExtendObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYAppExtendObject> object() {
    return std::make_shared<PYAppExtendObject>();
  }
  Text url;
  Text extInfo;
  Data fileData;
};

class PYEmoticonObject : public PYMediaObject {
 public:
  static std::shared_ptr<PYEmoticonObject> object() { return std::make_shared<PYEmoticonObject>(); }
  Data emoticonData;
};

// The media message of a share or of a message shown from Parley.
class PYMediaMessage {
 public:
  static std::shared_ptr<PYMediaMessage> message() { return std::make_shared<PYMediaMessage>(); }
  // Replaces `thumbData` by the picture as JPEG at quality 0.6; a null picture (or one that
  // cannot be encoded) changes nothing.
  void setThumbImage(const platform::Image* image);

  Text title;
  Text description;
  Data thumbData;
  Text mediaTagName;
  std::shared_ptr<PYMediaObject> mediaObject;
  Text messageExt;
  Text messageAction;
};

// A card of a card-package request or reply.
struct PYCardItem {
  uint32_t cardState = 0;
  Text cardId;
  Text extMsg;
};

class BaseReq {
 public:
  virtual ~BaseReq() = default;
  int type = 0;
  Text openID;
};

class SendMessageToPYReq : public BaseReq {
 public:
  bool bText = false;
  int scene = 0;
  Text text;
  std::shared_ptr<PYMediaMessage> message;
};

class SendAuthReq : public BaseReq {
 public:
  Text scope;
  Text state;
};

class PayReq : public BaseReq {
 public:
  uint32_t timeStamp = 0;
  Text nonceStr;
  Text package;
  Text partnerId;
  Text prepayId;
  Text sign;
};

class GetMessageFromPYReq : public BaseReq {
 public:
  Text lang;
  Text country;
};

class ShowMessageFromPYReq : public BaseReq {
 public:
  std::shared_ptr<PYMediaMessage> message;
  Text country;
  Text lang;
};

class LaunchFromPYReq : public BaseReq {
 public:
  Text lang;
  Text country;
  std::shared_ptr<PYMediaMessage> message;
};

class JumpToBizProfileReq : public BaseReq {
 public:
  int profileType = 0;
  Text username;
  Text extMsg;
};

class JumpToBizWebviewReq : public BaseReq {
 public:
  int webType = 0;
  Text tousrname;
  Text extMsg;
};

class AddCardToPYCardPackageReq : public BaseReq {
 public:
  std::vector<PYCardItem> cardAry;
};

class BaseResp {
 public:
  virtual ~BaseResp() = default;
  int errCode = 0;  // 0 success; the SDK's own: -1 no code, -2 cancelled, -4 denied
  int type = 0;
  Text errStr;
};

class SendMessageToPYResp : public BaseResp {
 public:
  Text lang;
  Text country;
};

class SendAuthResp : public BaseResp {
 public:
  Text code;
  Text state;
  Text lang;
  Text country;
};

class PayResp : public BaseResp {
 public:
  Text returnKey;
};

class GetMessageFromPYResp : public BaseResp {
 public:
  bool bText = false;
  Text text;
  std::shared_ptr<PYMediaMessage> message;
};

class ShowMessageFromPYResp : public BaseResp {};

class AddCardToPYCardPackageResp : public BaseResp {
 public:
  std::optional<std::vector<PYCardItem>> cardAry;
};

}  // namespace portico::sdk::parley::message
