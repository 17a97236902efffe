/*
 * Answers settings lookups from a parsed property list that is refreshed on demand. Each lookup
 * goes through dictionary(), which compares a new stat of the file with the stamp of the last read
 * and parses again only when the two differ. Callers then use the returned reference without the
 * lock: the dictionary is immutable, and a refresh replaces the member pointer while references
 * already handed out keep the old contents.
 */
#include "container/PorticoSettings.h"

#include <sys/stat.h>

#include <map>

#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"

namespace portico::container {
namespace {

constexpr const char* kSettingsFileName = "Portico.plist";

// Joins both parts into one comparable number: 2 s and 5 ns give 2000000005.
long long nanosOf(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

}  // namespace

std::shared_ptr<PorticoSettings> PorticoSettings::forBundle(const platform::Bundle& bundle) {
  // One settings object per settings file for the whole process, as the class method promises:
  // every plug-in and the container read the same parsed file, whichever made it first.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<PorticoSettings>> objects;
  std::lock_guard lock(mutex);
  // operator[] inserts a null pointer for a path not seen before; the reference lets the
  // assignment below fill that same entry.
  std::shared_ptr<PorticoSettings>& settings = objects[bundle.bundlePath()];
  if (!settings) {
    settings = std::make_shared<PorticoSettings>(bundle.bundlePath() / kSettingsFileName);
  }
  return settings;
}

PorticoSettings::PorticoSettings(std::filesystem::path file) : file_(std::move(file)) {}

PorticoSettings::FileStamp PorticoSettings::stampOf(const std::filesystem::path& file) {
  FileStamp stamp;
  struct stat info {};
  // A failed stat leaves the default stamp, so two failures in a row compare equal and
  // dictionary() keeps answering null without a read.
  if (::stat(file.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNanos = nanosOf(info.st_mtim);
  stamp.changedNanos = nanosOf(info.st_ctim);
  return stamp;
}

base::DictionaryRef PorticoSettings::dictionary() {
  std::lock_guard lock(mutex_);
  // The stamp is taken before the read: if the file changes during parsing, the next call sees a
  // different stamp and reads again. Taken afterwards, it could mark old contents as current.
  FileStamp now = stampOf(file_);
  if (read_ && now == stamp_) return dictionary_;
  stamp_ = now;
  read_ = true;
  dictionary_ = nullptr;
  problem_.clear();
  if (!now.exists) return dictionary_;
  ++readCount_;
  base::Result<base::Value> plist =
      platform::PropertyList::readFile(file_, base::Mutability::Immutable);
  // An unreadable file answers as an empty one, as the container always has: every key takes its
  // default. It is read again once it changes.
  if (plist.ok()) dictionary_ = plist->asDictionary();
  if (!plist.ok()) {
    problem_ = plist.error().localizedDescription();
  } else if (!dictionary_) {
    problem_ = "it does not hold a dictionary";
  }
  return dictionary_;
}

std::string PorticoSettings::readProblem() {
  (void)dictionary();
  // Locked only after dictionary() has returned, because that call takes the same non-recursive
  // mutex.
  std::lock_guard lock(mutex_);
  return problem_;
}

std::string PorticoSettings::startPage() {
  if (base::DictionaryRef settings = dictionary()) {
    if (const base::Value* page = settings->find("indexurl")) {
      if (std::optional<std::string_view> text = page->asString()) return std::string(*text);
    }
  }
  return "index.html";
}

std::string PorticoSettings::getPushFunction(std::string_view key) {
  base::DictionaryRef settings = dictionary();
  if (!settings) return {};
  base::DictionaryRef functions = settings->get("PushFunctionName").asDictionary();
  if (!functions) return {};
  const base::Value* name = functions->find(key);
  return name != nullptr && name->isString() ? std::string(*name->asString()) : std::string();
}

bool PorticoSettings::boolValue(const base::DictionaryRef& settings, std::string_view key,
                                bool whenAbsent) {
  if (!settings) return whenAbsent;
  const base::Value* value = settings->find(key);
  return value == nullptr ? whenAbsent : value->boolValue();
}

size_t PorticoSettings::readCount() {
  std::lock_guard lock(mutex_);
  return readCount_;
}

}  // namespace portico::container
