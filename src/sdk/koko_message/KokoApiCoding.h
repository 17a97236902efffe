#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/storage/KeyedCoding.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::platform {
class KeyedArchiver;
}

namespace portico::sdk::koko_message {

// The keyed coding of the Koko message SDK: the classes Koko reads and writes on the shared
// pasteboards, under the class names Koko knows ("KokoApiMessage", "KokoApiObjectCoderImpl",
// "KokoApiAdItem", "KokoPluginMetadata", "KokoDataArray", and the platform's "NSURL"). Archives
// come from another application: every read is bounded and takes only these classes.
// Thread-safe (the registry is filled once).

// The SDK's class registry and the unarchiving limits for pasteboard data.
const platform::CodingRegistry& kokoCodingRegistry();
platform::UnarchiveOptions kokoUnarchiveOptions();

// The keyed archive of `root` (root object "root"), or an error when a class is unknown.
base::Result<base::Bytes> kokoArchive(const platform::ArchiveObject& root);
// The root object of a keyed archive; a null node when `data` is not one the SDK reads.
platform::ArchiveObject kokoUnarchive(std::span<const uint8_t> data);

// A URL as the platform archives it ("NSURL": "NS.base" null, "NS.relative" the text).
class NSURLCoding : public platform::Codable {
 public:
  static constexpr const char* kClassName = "NSURL";
  explicit NSURLCoding(platform::net::URL url) : url(std::move(url)) {}
  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  // Null when the text is missing or not a URL.
  static std::shared_ptr<NSURLCoding> initWithCoder(platform::KeyedUnarchiver& unarchiver);
  platform::net::URL url;
};

// The archive form of a content object: "objectType", "ApiVersion" and the fields of the first
// class row the object belongs to. Decoding makes the named class, or leaves `obj` empty.
class KokoApiObjectCoderImpl : public platform::Codable {
 public:
  static constexpr const char* kClassName = "KokoApiObjectCoderImpl";
  explicit KokoApiObjectCoderImpl(std::shared_ptr<KokoApiObject> object) : obj(std::move(object)) {}
  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<KokoApiObjectCoderImpl> initWithCoder(
      platform::KeyedUnarchiver& unarchiver);
  std::shared_ptr<KokoApiObject> obj;
};

// The archive form of a KokoApiMessage: "ApiVersion" 1, "type" and "object" (the bytes of a keyed
// archive of the object's KokoApiObjectCoderImpl).
class KokoApiMessageCoding : public platform::Codable {
 public:
  static constexpr const char* kClassName = "KokoApiMessage";
  explicit KokoApiMessageCoding(std::shared_ptr<KokoApiMessage> message)
      : message(std::move(message)) {}
  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<KokoApiMessageCoding> initWithCoder(platform::KeyedUnarchiver& unarchiver);
  std::shared_ptr<KokoApiMessage> message;
};

// The archive form of an advertisement item: "version" 1, "title", "desc", "imgdata", "target".
class KokoApiAdItemCoding : public platform::Codable {
 public:
  static constexpr const char* kClassName = "KokoApiAdItem";
  explicit KokoApiAdItemCoding(std::shared_ptr<KokoApiAdItem> item) : item(std::move(item)) {}
  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<KokoApiAdItemCoding> initWithCoder(platform::KeyedUnarchiver& unarchiver);
  std::shared_ptr<KokoApiAdItem> item;
};

// A message as a pasteboard archive, and back (null when the data is not a message archive).
base::Result<base::Bytes> archiveMessage(const std::shared_ptr<KokoApiMessage>& message);
std::shared_ptr<KokoApiMessage> unarchiveMessage(std::span<const uint8_t> data);

// The dictionary form of common content: "textArray", "pictureArray", "layoutType" (32-bit),
// "previewimageData"; absent arrays and data are left out.
base::DictionaryRef toDictionary(const KokoApiCommonContentObject& object);
// Common content from that form: none when both arrays are absent or a value has the wrong kind.
std::shared_ptr<KokoApiCommonContentObject> commonContentWithDictionary(
    const base::Dictionary& dictionary);

}  // namespace portico::sdk::koko_message
