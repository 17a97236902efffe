#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/storage/KeyedCoding.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::platform {
class KeyedArchiver;
class KeyedUnarchiver;
class Pasteboard;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::koko_message {

// The application's registration record, as Koko reads it from "com.zuzuriv.mkoko.api.
// registerAppPlugin" (class name "KokoPluginMetadata"). Icons are kept in the order found.
class KokoPluginMetadata : public platform::Codable {
 public:
  static constexpr const char* kClassName = "KokoPluginMetadata";
  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  // Reads the five fields only when "ApiVersion" is above 0.
  static std::shared_ptr<KokoPluginMetadata> initWithCoder(platform::KeyedUnarchiver& unarchiver);
  // "ApiVersion: …\nscheme: …\n…iconFiles:\n{\niconname: …\niconsize: …\n}".
  std::string description() const;

  int32_t ApiVersion = 1;
  Text scheme;
  Text displayName;
  Text bundleIdentifier;
  Text version;
  std::optional<std::vector<std::pair<std::string, base::Bytes>>> iconFiles;
};

// A list of keyed archives, one per stored object (an archive that cannot be made or read is a
// null element), coded under "array". Value type; not thread-safe.
class KokoDataArray : public platform::Codable {
 public:
  static constexpr const char* kClassName = "KokoDataArray";
  KokoDataArray() = default;
  explicit KokoDataArray(const std::vector<platform::ArchiveObject>& objects);
  static std::shared_ptr<KokoDataArray> arrayWithObjectArray(
      const std::vector<platform::ArchiveObject>& objects) {
    return std::make_shared<KokoDataArray>(objects);
  }
  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<KokoDataArray> initWithCoder(platform::KeyedUnarchiver& unarchiver);

  // The unarchived elements in order; a null node where an element is missing or unreadable.
  std::vector<platform::ArchiveObject> objectArray() const;
  int32_t count() const { return static_cast<int32_t>(dataArray_.size()); }
  // A null object does nothing.
  void addObject(const platform::ArchiveObject& object);
  // False for a null object or an index outside the list.
  bool replaceObjectAtIndex(int32_t index, const platform::ArchiveObject& object);
  bool removeObjectAtIndex(int32_t index);
  void removeAllObjects() { dataArray_.clear(); }

 private:
  std::vector<std::optional<base::Bytes>> dataArray_;
};

// A named persistent pasteboard shared with Koko; data is kept under the type equal to the name.
// Every operation opens (or makes) the named pasteboard and marks it persistent first. Main thread
// only.
class KokoPasteboard {
 public:
  KokoPasteboard(std::shared_ptr<platform::PasteboardServer> server, std::string name);
  virtual ~KokoPasteboard() = default;
  const std::string& name() const { return name_; }
  // Removes the entry of this name from the named pasteboard and from the general one.
  void clear();

 protected:
  std::shared_ptr<platform::Pasteboard> board() const;
  std::optional<base::Bytes> readData() const;
  void writeData(const std::optional<base::Bytes>& data);
  std::shared_ptr<platform::PasteboardServer> server_;

 private:
  std::string name_;
};

// A pasteboard holding one archived object (data that does not unarchive reads as absent).
class KokoObjectPasteboard : public KokoPasteboard {
 public:
  using KokoPasteboard::KokoPasteboard;
  // Stores the object's archive; a null object removes the data.
  void setObject(const platform::ArchiveObject& object);
  platform::ArchiveObject object() const;
  void setObjectByGeneralPastboard(const platform::ArchiveObject& object);
  platform::ArchiveObject objectFromGeneralPastboard() const;
};

// A pasteboard holding an archived KokoDataArray.
class KokoArrayPasteboard : public KokoPasteboard {
 public:
  using KokoPasteboard::KokoPasteboard;
  // Appends the object (null does nothing). Stored data that does not unarchive is logged
  // ("KokoArrayPasteboard addobject exception …"), the pasteboard cleared and a new list begun.
  void addObject(const platform::ArchiveObject& object);
  // Replaces element `index`; nothing stored, an empty list or an index outside it changes
  // nothing.
  void replaceObjectAtIndex(int32_t index, const platform::ArchiveObject& object);
  // The stored objects, or none when nothing (readable) is stored.
  std::optional<std::vector<platform::ArchiveObject>> objectArray() const;
  // Removes element `index`; true when it was there.
  bool removeObjectAtIndex(int32_t index);

 private:
  std::shared_ptr<KokoDataArray> readArray() const;
};

// The pasteboard objects handed out so far, by name: a name once handed out as one kind stays
// that kind. Main thread only.
class KokoPasteboardMgr {
 public:
  explicit KokoPasteboardMgr(std::shared_ptr<platform::PasteboardServer> server)
      : server_(std::move(server)) {}
  // Null for an empty name or a name handed out as the other kind.
  std::shared_ptr<KokoObjectPasteboard> getObjectPasteboardByName(std::string_view name);
  std::shared_ptr<KokoArrayPasteboard> getArrayPasteboardByName(std::string_view name);

 private:
  template <typename T>
  std::shared_ptr<T> boardByName(std::string_view name);
  std::shared_ptr<platform::PasteboardServer> server_;
  std::vector<std::shared_ptr<KokoPasteboard>> boards_;
};

}  // namespace portico::sdk::koko_message
