#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/storage/KeyedCoding.h"

namespace portico::platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

// The records of the content-URL protocol with Koko and Plaza, archived under their class names
// with the keys and widths the peers decode (integers 64-bit unless noted). A subclass archives the
// base's keys first. Thread rule: as values.

// The base of the message objects.
class ZuzurivBaseMessageObj : public platform::Codable {
 public:
  static constexpr const char* kClassName = "ZuzurivBaseMessageObj";
  explicit ZuzurivBaseMessageObj(int64_t version = 0) : nVersion(version) {}

  int64_t nVersion = 0;                // "nVersion"
  std::optional<std::string> sName;    // "sName"
  base::DictionaryRef dictExpandInfo;  // "dictExpandInfo"

  std::string codingClassName() const override { return kClassName; }
  // The size limits (texts in UTF-16 units, data in bytes) of the object and its base.
  virtual bool isVaild() const;
  virtual void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<ZuzurivBaseMessageObj> initWithCoder(platform::KeyedUnarchiver& u);

 protected:
  void decodeBase(platform::KeyedUnarchiver& u);
};

class ZuzurivTextMessageObjV1 : public ZuzurivBaseMessageObj {
 public:
  static constexpr const char* kClassName = "ZuzurivTextMessageObjV1";
  explicit ZuzurivTextMessageObjV1(std::optional<std::string> text = std::nullopt)
      : ZuzurivBaseMessageObj(0), sText(std::move(text)) {}
  std::optional<std::string> sText;  // "sText"

  std::string codingClassName() const override { return kClassName; }
  bool isVaild() const override;
  void encodeWithCoder(platform::KeyedArchiver& archiver) const override;
  static std::shared_ptr<ZuzurivTextMessageObjV1> initWithCoder(platform::KeyedUnarchiver& u);
};

class ZuzurivImageMessageObjV1 : public ZuzurivBaseMessageObj {
 public:
  static constexpr const char* kClassName = "ZuzurivImageMessageObjV1";
  // initWithImageData: / initWithImageUrl: (type 0) / initWithType:.
  static std::shared_ptr<ZuzurivImageMessageObjV1> initWithImageData(base::Bytes data);
  static std::shared_ptr<ZuzurivImageMessageObjV1> initWithImageUrl(std::string url);
  static std::shared_ptr<ZuzurivImageMessageObjV1> initWithType(int32_t type);
  ZuzurivImageMessageObjV1() : ZuzurivBaseMessageObj(1) {}

  std::optional<base::Bytes> dataImage;       // "dataImage"
  std::optional<std::string> sUrl;            // "sUrl"
  std::optional<base::Bytes> dataThumbImage;  // "dataThumbImage"
  std::optional<std::string> sDescription;    // "description"
  float imageWidth = 0, imageHeight = 0;      // "imageWidth", "imageHeight" (32-bit floats)
  int32_t nType = 0;                          // "nType" (32-bit)

  std::string codingClassName() const override { return kClassName; }
  bool isVaild() const override;
  void encodeWithCoder(platform::KeyedArchiver& archiver) const override;
  static std::shared_ptr<ZuzurivImageMessageObjV1> initWithCoder(platform::KeyedUnarchiver& u);
};

class ZuzurivAudioMessageObjV1 : public ZuzurivBaseMessageObj {
 public:
  static constexpr const char* kClassName = "ZuzurivAudioMessageObjV1";
  explicit ZuzurivAudioMessageObjV1(std::optional<std::string> url = std::nullopt)
      : ZuzurivBaseMessageObj(2), sUrl(std::move(url)) {}
  std::optional<std::string> sUrl;              // "sUrl"
  std::optional<std::string> sImagePreviewUrl;  // "sImagePreviewUrl"
  std::optional<base::Bytes> dataImagePreview;  // "dataImagePreview"
  std::optional<std::string> sDescription;      // "description"

  std::string codingClassName() const override { return kClassName; }
  bool isVaild() const override;
  void encodeWithCoder(platform::KeyedArchiver& archiver) const override;
  static std::shared_ptr<ZuzurivAudioMessageObjV1> initWithCoder(platform::KeyedUnarchiver& u);
};

class ZuzurivVideoMessageV1 : public ZuzurivBaseMessageObj {
 public:
  static constexpr const char* kClassName = "ZuzurivVideoMessageV1";
  ZuzurivVideoMessageV1(std::optional<std::string> url = std::nullopt, int64_t type = 0)
      : ZuzurivBaseMessageObj(3), sUrl(std::move(url)), nType(type) {}
  std::optional<std::string> sUrl;              // "sUrl"
  int64_t nType = 0;                            // "nType"
  std::optional<std::string> sImagePreviewUrl;  // "sImagePreviewUrl"
  std::optional<base::Bytes> dataImagePreview;  // "dataImagePreview"
  std::optional<std::string> sDescription;      // "description"

  std::string codingClassName() const override { return kClassName; }
  bool isVaild() const override;
  void encodeWithCoder(platform::KeyedArchiver& archiver) const override;
  static std::shared_ptr<ZuzurivVideoMessageV1> initWithCoder(platform::KeyedUnarchiver& u);
};

// Either a picture or a video link, never both.
class ZuzurivImageAndVideoMessageObjV1 : public ZuzurivBaseMessageObj {
 public:
  static constexpr const char* kClassName = "ZuzurivImageAndVideoMessageObjV1";
  ZuzurivImageAndVideoMessageObjV1() : ZuzurivBaseMessageObj(4) {}
  // The picture when `data` decodes as one, else the video link.
  static std::shared_ptr<ZuzurivImageAndVideoMessageObjV1> initWithMessage(
      const std::optional<base::Bytes>& data, const std::optional<std::string>& videoUrl);

  std::shared_ptr<ZuzurivImageMessageObjV1> objImageMessage;  // "imageMessage"
  std::shared_ptr<ZuzurivVideoMessageV1> objVideoMessage;     // "videoMessage"

  void setDataImage(base::Bytes data);
  void setVideoUrl(std::string url);
  void setObjImageMessage(std::shared_ptr<ZuzurivImageMessageObjV1> image);
  void setObjVideoMessage(std::shared_ptr<ZuzurivVideoMessageV1> video);

  std::string codingClassName() const override { return kClassName; }
  bool isVaild() const override;
  void encodeWithCoder(platform::KeyedArchiver& archiver) const override;
  static std::shared_ptr<ZuzurivImageAndVideoMessageObjV1> initWithCoder(
      platform::KeyedUnarchiver& u);
};

// A request from Koko (platform 0) or Plaza (1). Only received.
class ZuzurivApiReq : public platform::Codable {
 public:
  static constexpr const char* kClassName = "ZuzurivApiReq";
  int64_t nMessageType = 0;                                        // "nMessageType"
  int64_t nPlatform = 0;                                           // "nPlatform"
  int64_t nSdkVersion = 0;                                         // "nSdkVersion"
  int64_t nSeq = 0;                                                // "nSeq"
  std::vector<std::shared_ptr<ZuzurivBaseMessageObj>> arrMessage;  // "arrMessage"
  std::optional<std::string> sAppID;                               // "sAppID"
  std::optional<std::string> sDescription;                         // "description"

  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<ZuzurivApiReq> initWithCoder(platform::KeyedUnarchiver& u);
};

// The answer to a request, carrying the whole request.
class ZuzurivApiResp : public platform::Codable {
 public:
  static constexpr const char* kClassName = "ZuzurivApiResp";
  int64_t nRetCode = 0;                   // "nRetCode"
  std::optional<std::string> sRetMsg;     // "sRetMsg"
  std::shared_ptr<ZuzurivApiReq> objReq;  // "objReq"

  // A response with nRetCode 0 for `request`; throws base::Exception ("ZuzurivApiResp init
  // error") when there is no request.
  static std::shared_ptr<ZuzurivApiResp> respFromReq(std::shared_ptr<ZuzurivApiReq> request);

  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<ZuzurivApiResp> initWithCoder(platform::KeyedUnarchiver& u);
};

// Registers the message classes (part of the SDK's registration list).
void registerZuzurivMessageClasses(platform::CodingRegistry& registry);
// The classes a received message may hold.
std::vector<std::string> zuzurivMessageClassNames();

}  // namespace portico::sdk::koko_openapi
