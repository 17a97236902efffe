#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/storage/KeyedCoding.h"

namespace portico::platform {

namespace plist {
class BinaryWriter;
}

// Writes the platform's keyed-archive format: a binary property list with "$archiver" =
// "NSKeyedArchiver", "$version" = 100000, "$objects" (index 0 is "$null") and "$top", in which
// objects refer to each other by UID. Plain texts, data and numbers are stored inline in
// "$objects"; dates, arrays, dictionaries and null container elements as NSDate, NSArray /
// NSMutableArray, NSDictionary / NSMutableDictionary and NSNull objects; objects of registered
// classes through their encode function, with a "$classes" chain from the registry.
//
// The encode calls write to $top until an object is being encoded, and to that object inside its
// encode function. An object encoded twice is stored once. One archive per archiver; not
// thread-safe.
class KeyedArchiver {
 public:
  // `registry` (which must outlive the archiver) supplies the classes of Codable objects.
  explicit KeyedArchiver(const CodingRegistry& registry);
  // An archiver for plain values only.
  KeyedArchiver();
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // Stores `object` (any node, null included) under `key`.
  void encodeObject(std::string_view key, const ArchiveObject& object);
  void encodeString(std::string_view key, std::string_view text);
  void encodeInt32(std::string_view key, int32_t value);
  void encodeInt64(std::string_view key, int64_t value);
  // Stores an integer with the width and sign it carries.
  void encodeInteger(std::string_view key, const base::Integer& value);
  void encodeDouble(std::string_view key, double value);
  // Stores a 4-byte real, as the platform does for single-precision values.
  void encodeFloat(std::string_view key, float value);
  void encodeBool(std::string_view key, bool value);
  // Stores bytes inline (not as an NSData object).
  void encodeData(std::string_view key, std::span<const uint8_t> bytes);

  // Completes the archive. Fails (kCocoaErrorDomain, kPropertyListWriteInvalidError) when an
  // object's class is not registered or nesting exceeds 512 levels. Call once.
  base::Result<base::Bytes> finishEncoding();

  // The archive of `root` stored under "root".
  static base::Result<base::Bytes> archivedDataWithRootObject(const ArchiveObject& root,
                                                              const CodingRegistry& registry);
  static base::Result<base::Bytes> archivedDataWithRootObject(const ArchiveObject& root);

 private:
  struct Frame {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> values;
  };
  void put(std::string_view key, uint64_t writerIndex);
  uint64_t encodeNode(const ArchiveObject& node, size_t depth);
  uint64_t encodeValue(const base::Value& value, size_t depth);
  uint64_t encodeCodable(const CodableRef& object, size_t depth);
  uint64_t newSlot(uint64_t writerIndex);
  uint64_t reserveSlot();
  uint64_t classUid(const std::string& name, const std::vector<std::string>& ancestors);
  uint64_t nullUid();
  void fail(std::string_view why);

  const CodingRegistry& registry_;
  std::unique_ptr<plist::BinaryWriter> writer_;
  std::vector<uint64_t> slots_;  // $objects: UID → writer index
  std::vector<Frame> frames_;    // frames_[0] is $top
  std::map<std::string, uint64_t, std::less<>> strings_;
  std::map<std::string, uint64_t, std::less<>> classes_;
  // Objects already stored, kept alive so their addresses stay theirs.
  std::map<const Codable*, std::pair<CodableRef, uint64_t>> objects_;
  // Containers already stored, by the address of their contents and kept alive the same way, so
  // a container reached through several references is stored once (as the platform does) and a
  // graph that shares containers does not grow into a tree.
  std::map<const void*, std::pair<base::Value, uint64_t>> values_;
  std::map<const void*, std::pair<ArchiveObject, uint64_t>> nodes_;
  std::optional<uint64_t> nsNull_;
  std::optional<base::Error> error_;
  size_t baseDepth_ = 0;  // nesting of the object whose fields are being encoded
  bool finished_ = false;
};

}  // namespace portico::platform
