#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"

namespace portico::platform {
class Image;
}

namespace portico::sdk::hallo::message {

// An absent text or byte buffer is nullopt; an empty one is present.
using Text = std::optional<std::string>;
using Data = std::optional<base::Bytes>;

class HLObject;

// Where validation failures go: the reason and the failing object.
using HLReporter = std::function<void(const std::string& reason, const HLObject& related)>;

// Every object of the exchange: its class name and its short diagnostic text (empty for the
// classes that have none).
class HLObject {
 public:
  virtual ~HLObject() = default;
  virtual const char* className() const = 0;
  virtual std::string stringifyToJSONString() const { return {}; }
  // The bytes an exception report attaches for this object (none by default).
  virtual const Data* attachment() const { return nullptr; }
};

// A media object: its dictionary form and its limits.
class HLMediaObject : public HLObject {
 public:
  virtual int32_t mediaType() const = 0;
  virtual base::DictionaryRef encodeToNSDict() const = 0;
  virtual void decodeFromNSDict(const base::Dictionary& dict) = 0;
  virtual bool isValid(const HLReporter& report) const = 0;
  // The media kind's label in reports ("image", "music", "webpage", "video", "appExtend").
  virtual const char* label() const = 0;
  // A new media object of the media type (1–5), or null.
  static std::shared_ptr<HLMediaObject> make(int64_t mediaType);
};

class HLImageObject : public HLMediaObject {
 public:
  Data imageData;
  Text imageUrl;
  const char* className() const override { return "HLImageObject"; }
  int32_t mediaType() const override { return 1; }
  const char* label() const override { return "image"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter& report) const override;
  std::string stringifyToJSONString() const override;
  const Data* attachment() const override { return &imageData; }
};

class HLMusicObject : public HLMediaObject {
 public:
  Text musicUrl, musicLowBandUrl, musicDataUrl, musicLowBandDataUrl;
  const char* className() const override { return "HLMusicObject"; }
  int32_t mediaType() const override { return 2; }
  const char* label() const override { return "music"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter& report) const override;
  std::string stringifyToJSONString() const override;
};

class HLAppExtendObject : public HLMediaObject {
 public:
  Text url, extInfo;
  Data fileData;
  const char* className() const override { return "HLAppExtendObject"; }
  int32_t mediaType() const override { return 3; }
  const char* label() const override { return "appExtend"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter& report) const override;
  std::string stringifyToJSONString() const override;
};

class HLWebpageObject : public HLMediaObject {
 public:
  Text webpageUrl;
  const char* className() const override { return "HLWebpageObject"; }
  int32_t mediaType() const override { return 4; }
  const char* label() const override { return "webpage"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter& report) const override;
  std::string stringifyToJSONString() const override;
};

class HLVideoObject : public HLMediaObject {
 public:
  Text videoUrl, videoLowBandUrl;
  const char* className() const override { return "HLVideoObject"; }
  int32_t mediaType() const override { return 5; }
  const char* label() const override { return "video"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter& report) const override;
  std::string stringifyToJSONString() const override;
};

class HLMediaMessage : public HLObject {
 public:
  Text title, description;
  Data thumbData;
  std::shared_ptr<HLMediaObject> mediaObject;

  static std::shared_ptr<HLMediaMessage> message() { return std::make_shared<HLMediaMessage>(); }
  // Stores the image as a JPEG of quality 0.75; an image that does not encode changes nothing.
  void setThumbImage(const platform::Image* image);
  const char* className() const override { return "HLMediaMessage"; }
  base::DictionaryRef encodeToNSDict() const;
  void decodeFromNSDict(const base::Dictionary& dict);
  bool isValid(const HLReporter& report) const;
  std::string stringifyToJSONString() const override;
  const Data* attachment() const override { return &thumbData; }
};

// The message kinds, by their "type" code.
enum class HLMessageType : int64_t {
  SendMessageToHLReq = 1,
  ShowMessageFromHLReq = 2,
  SendMessageToHLResp = 3,
  ShowMessageFromHLResp = 4,
  SendOAuthToHLReq = 5,
  SendOAuthToHLResp = 6,
};

// What every request and response has: the type code and the two ends.
class HLMessage : public HLObject {
 public:
  int64_t type = 0;
  Text fromAppID, toAppID;
  virtual bool isRequest() const = 0;
  virtual base::DictionaryRef encodeToNSDict() const = 0;
  virtual void decodeFromNSDict(const base::Dictionary& dict) = 0;
  // Checks the limits; may drop the part of a share that its flag does not select.
  virtual bool isValid(const HLReporter& report) = 0;
  // A new message of the type code (1–6), or null.
  static std::shared_ptr<HLMessage> make(int64_t type);
};

class HLBaseReq : public HLMessage {
 public:
  bool isRequest() const override { return true; }
};

class HLBaseResp : public HLMessage {
 public:
  int64_t code = 0;
  Text errDescription;
  bool isRequest() const override { return false; }
};

class SendMessageToHLReq : public HLBaseReq {
 public:
  SendMessageToHLReq() { type = 1; }
  bool bText = false;
  int32_t scene = 0;
  Text text, comment;
  std::shared_ptr<HLMediaMessage> message;
  std::shared_ptr<void> internalData;  // never exchanged
  const char* className() const override { return "SendMessageToHLReq"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter& report) override;
  std::string stringifyToJSONString() const override;
};

class ShowMessageFromHLReq : public HLBaseReq {
 public:
  ShowMessageFromHLReq() { type = 2; }
  std::shared_ptr<HLMediaMessage> message;
  const char* className() const override { return "ShowMessageFromHLReq"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter&) override { return true; }
};

class SendMessageToHLResp : public HLBaseResp {
 public:
  SendMessageToHLResp() { type = 3; }
  const char* className() const override { return "SendMessageToHLResp"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter&) override { return true; }
};

class ShowMessageFromHLResp : public HLBaseResp {
 public:
  ShowMessageFromHLResp() { type = 4; }
  const char* className() const override { return "ShowMessageFromHLResp"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter&) override { return true; }
};

class SendOAuthToHLReq : public HLBaseReq {
 public:
  SendOAuthToHLReq() { type = 5; }
  Text scope, state;
  const char* className() const override { return "SendOAuthToHLReq"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter&) override { return true; }
};

class SendOAuthToHLResp : public HLBaseResp {
 public:
  SendOAuthToHLResp() { type = 6; }
  Text authCode, state;
  int64_t exprieSeonds = 0;
  const char* className() const override { return "SendOAuthToHLResp"; }
  base::DictionaryRef encodeToNSDict() const override;
  void decodeFromNSDict(const base::Dictionary& dict) override;
  bool isValid(const HLReporter&) override { return true; }
};

}  // namespace portico::sdk::hallo::message
