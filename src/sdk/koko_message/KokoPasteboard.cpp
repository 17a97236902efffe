/*
 * Codes a registration record and lists of objects as keyed archives, and keeps archived objects
 * on named pasteboards. An object pasteboard holds one archive; an array pasteboard holds an
 * archived list whose elements are archives themselves, so one unreadable element does not spoil
 * the others. Changes to a stored list read it, alter it in memory and write all of it back. The
 * manager keeps one shared pasteboard object per name, while the data itself is read from the
 * pasteboard at each call.
 */
#include "sdk/koko_message/KokoPasteboard.h"

#include "base/Log.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_message/KokoApiCoding.h"

namespace portico::sdk::koko_message {

using platform::ArchiveObject;

// Registration record.

void KokoPluginMetadata::encodeWithCoder(platform::KeyedArchiver& archiver) const {
  archiver.encodeInt32("ApiVersion", ApiVersion);
  // A missing text is coded as a null object, so the key is written in either case.
  auto text = [](const Text& t) { return t ? ArchiveObject(base::Value(*t)) : ArchiveObject(); };
  archiver.encodeObject("scheme", text(scheme));
  archiver.encodeObject("displayName", text(displayName));
  archiver.encodeObject("bundleIdentifier", text(bundleIdentifier));
  archiver.encodeObject("version", text(version));
  if (iconFiles) {
    auto icons = base::Dictionary::make();
    for (const auto& [name, bytes] : *iconFiles) icons->set(name, base::Value(bytes));
    archiver.encodeObject("iconFiles", ArchiveObject(base::Value(icons)));
  } else {
    archiver.encodeObject("iconFiles", ArchiveObject());
  }
}

std::shared_ptr<KokoPluginMetadata> KokoPluginMetadata::initWithCoder(
    platform::KeyedUnarchiver& unarchiver) {
  auto record = std::make_shared<KokoPluginMetadata>();
  record->ApiVersion = unarchiver.decodeInt32ForKey("ApiVersion");
  // A version of 0 or below ends the reading, yet the record is still returned, so a caller has to
  // look at ApiVersion, not for null.
  if (record->ApiVersion <= 0) return record;
  record->scheme = unarchiver.decodeStringForKey("scheme");
  record->displayName = unarchiver.decodeStringForKey("displayName");
  record->bundleIdentifier = unarchiver.decodeStringForKey("bundleIdentifier");
  record->version = unarchiver.decodeStringForKey("version");
  if (base::DictionaryRef icons =
          unarchiver.decodeObjectForKey("iconFiles").value().asDictionary()) {
    // Set as soon as a dictionary is found, so an empty icon set stays distinct from none. Entries
    // that hold no data are dropped.
    record->iconFiles.emplace();
    for (const std::string& name : icons->keys()) {
      if (const base::Bytes* bytes = (icons->find(name) ? icons->find(name)->asData() : nullptr)) {
        record->iconFiles->emplace_back(name, *bytes);
      }
    }
  }
  return record;
}

std::string KokoPluginMetadata::description() const {
  std::string out;
  out.reserve(100);
  auto show = [](const Text& t) { return t ? *t : std::string("(null)"); };
  out += "ApiVersion: " + std::to_string(ApiVersion) + "\n";
  out += "scheme: " + show(scheme) + "\n";
  out += "displayName: " + show(displayName) + "\n";
  out += "bundleIdentifier: " + show(bundleIdentifier) + "\n";
  out += "version: " + show(version) + "\n";
  out += "iconFiles:\n{\n";
  if (iconFiles) {
    for (const auto& [name, bytes] : *iconFiles) {
      out += "iconname: " + name + "\niconsize: " + std::to_string(static_cast<int>(bytes.size())) +
             "\n";
    }
  }
  out += "}";
  return out;
}

// Data arrays.

namespace {

// Turns the archiver's result into an optional, so that a failed archive becomes a null element in
// a list or empty data on a pasteboard.
std::optional<base::Bytes> archiveOf(const ArchiveObject& object) {
  auto bytes = kokoArchive(object);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

KokoDataArray::KokoDataArray(const std::vector<ArchiveObject>& objects) {
  dataArray_.reserve(objects.size());
  // A failed archive still takes its slot, which keeps element i matched to objects[i].
  for (const ArchiveObject& object : objects) dataArray_.push_back(archiveOf(object));
}

void KokoDataArray::encodeWithCoder(platform::KeyedArchiver& archiver) const {
  std::vector<ArchiveObject> elements;
  for (const auto& data : dataArray_) {
    elements.push_back(data ? ArchiveObject(base::Value(*data)) : ArchiveObject());
  }
  archiver.encodeObject("array", ArchiveObject::array(std::move(elements)));
}

std::shared_ptr<KokoDataArray> KokoDataArray::initWithCoder(platform::KeyedUnarchiver& unarchiver) {
  auto array = std::make_shared<KokoDataArray>();
  ArchiveObject elements = unarchiver.decodeObjectForKey("array");
  // The list may come back as a plain array value or as an archive array node, and both are read
  // alike. Elements that are not data become null elements to keep the positions; if there is no
  // list at all, the result is an empty array, not null.
  if (base::ArrayRef plain = elements.value().asArray()) {
    for (const base::Value& element : *plain) {
      const base::Bytes* data = element.asData();
      array->dataArray_.push_back(data ? std::optional<base::Bytes>(*data) : std::nullopt);
    }
  } else if (elements.kind() == ArchiveObject::Kind::Array) {
    for (size_t i = 0; i < elements.count(); ++i) {
      const base::Bytes* data = elements.at(i).value().asData();
      array->dataArray_.push_back(data ? std::optional<base::Bytes>(*data) : std::nullopt);
    }
  }
  return array;
}

std::vector<ArchiveObject> KokoDataArray::objectArray() const {
  std::vector<ArchiveObject> objects;
  objects.reserve(dataArray_.size());
  for (const auto& data : dataArray_) {
    objects.push_back(data ? kokoUnarchive(*data) : ArchiveObject());
  }
  return objects;
}

void KokoDataArray::addObject(const ArchiveObject& object) {
  if (object.isNull()) return;
  // Only a null object is refused; one that cannot be archived still adds a null element and
  // raises the count.
  dataArray_.push_back(archiveOf(object));
}

bool KokoDataArray::replaceObjectAtIndex(int32_t index, const ArchiveObject& object) {
  // Valid indexes run from 0 to count() - 1, so with three elements 3 is refused. The negative
  // test must precede the cast to size_t, which would turn -1 into a huge index.
  if (object.isNull() || index < 0 || index >= count()) return false;
  dataArray_[static_cast<size_t>(index)] = archiveOf(object);
  return true;
}

bool KokoDataArray::removeObjectAtIndex(int32_t index) {
  if (index < 0 || index >= count()) return false;
  dataArray_.erase(dataArray_.begin() + index);
  return true;
}

// Pasteboards.

KokoPasteboard::KokoPasteboard(std::shared_ptr<platform::PasteboardServer> server, std::string name)
    : server_(std::move(server)), name_(std::move(name)) {}

// Asks the server anew at each call. The result may be null, which readData treats as no data and
// writeData as nothing to do.
std::shared_ptr<platform::Pasteboard> KokoPasteboard::board() const {
  auto board = server_->pasteboardWithName(name_, true);
  if (board) board->setPersistent(true);
  return board;
}

std::optional<base::Bytes> KokoPasteboard::readData() const {
  auto named = board();
  if (!named) return std::nullopt;
  return named->dataForPasteboardType(name_);
}

void KokoPasteboard::writeData(const std::optional<base::Bytes>& data) {
  auto named = board();
  if (!named) return;
  // Having nothing to store is passed on as empty data; clear and a null object both arrive here
  // that way.
  named->setData(data ? *data : base::Bytes(), name_);
}

void KokoPasteboard::clear() {
  writeData(std::nullopt);
  // setObjectByGeneralPastboard writes to the general pasteboard under the same type, so both
  // places have to be emptied.
  server_->generalPasteboard()->setData(base::Bytes(), name_);
}

void KokoObjectPasteboard::setObject(const ArchiveObject& object) {
  // A null object and one that fails to archive end alike: the previous object is overwritten with
  // empty data.
  writeData(object.isNull() ? std::nullopt : archiveOf(object));
}

ArchiveObject KokoObjectPasteboard::object() const {
  auto data = readData();
  if (!data) return ArchiveObject();
  return kokoUnarchive(*data);
}

void KokoObjectPasteboard::setObjectByGeneralPastboard(const ArchiveObject& object) {
  auto data = object.isNull() ? std::nullopt : archiveOf(object);
  server_->generalPasteboard()->setData(data ? *data : base::Bytes(), name());
}

ArchiveObject KokoObjectPasteboard::objectFromGeneralPastboard() const {
  auto data = server_->generalPasteboard()->dataForPasteboardType(name());
  if (!data) return ArchiveObject();
  return kokoUnarchive(*data);
}

std::shared_ptr<KokoDataArray> KokoArrayPasteboard::readArray() const {
  auto data = readData();
  if (!data) return nullptr;
  // Null covers both nothing stored and data that is not an archived KokoDataArray. The public
  // addObject reads for itself because it has to tell the two apart.
  return kokoUnarchive(*data).objectAs<KokoDataArray>();
}

void KokoArrayPasteboard::addObject(const ArchiveObject& object) {
  if (object.isNull()) return;
  std::shared_ptr<KokoDataArray> array;
  if (auto data = readData()) {
    array = kokoUnarchive(*data).objectAs<KokoDataArray>();
    if (!array) {
      base::log("KokoArrayPasteboard addobject exception: the stored list does not unarchive");
      clear();
    }
  }
  if (!array) array = std::make_shared<KokoDataArray>();
  array->addObject(object);
  writeData(archiveOf(ArchiveObject(array)));
}

void KokoArrayPasteboard::replaceObjectAtIndex(int32_t index, const ArchiveObject& object) {
  if (object.isNull()) return;
  auto array = readArray();
  // Returns before the write when nothing was replaced, leaving the stored list as it is.
  if (!array || array->count() == 0 || !array->replaceObjectAtIndex(index, object)) return;
  writeData(archiveOf(ArchiveObject(array)));
}

std::optional<std::vector<ArchiveObject>> KokoArrayPasteboard::objectArray() const {
  auto array = readArray();
  if (!array) return std::nullopt;
  return array->objectArray();
}

bool KokoArrayPasteboard::removeObjectAtIndex(int32_t index) {
  auto array = readArray();
  if (!array || !array->removeObjectAtIndex(index)) return false;
  // Removing the only element stores an empty list, so objectArray then gives an empty vector, not
  // none.
  writeData(archiveOf(ArchiveObject(array)));
  return true;
}

// Gives the object kept for a name, making it on first use. The template can stay in this source
// file because both of its instantiations are below.
template <typename T>
std::shared_ptr<T> KokoPasteboardMgr::boardByName(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& board : boards_) {
    // The cast gives null when the name was first asked for as the other kind. The search ends
    // here even then, so a name does not get a second object.
    if (board->name() == name) return std::dynamic_pointer_cast<T>(board);
  }
  auto board = std::make_shared<T>(server_, std::string(name));
  boards_.push_back(board);
  return board;
}

std::shared_ptr<KokoObjectPasteboard> KokoPasteboardMgr::getObjectPasteboardByName(
    std::string_view name) {
  return boardByName<KokoObjectPasteboard>(name);
}

std::shared_ptr<KokoArrayPasteboard> KokoPasteboardMgr::getArrayPasteboardByName(
    std::string_view name) {
  return boardByName<KokoArrayPasteboard>(name);
}

}  // namespace portico::sdk::koko_message
