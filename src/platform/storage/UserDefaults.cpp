#include "platform/storage/UserDefaults.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Number.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/FileLock.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"

namespace portico::platform {
namespace {

constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

bool isPropertyList(const base::Value& v) {
  switch (v.type()) {
    case base::ValueType::Null:
      return false;
    case base::ValueType::Array:
      for (const base::Value& e : *v.asArray()) {
        if (!isPropertyList(e)) return false;
      }
      return true;
    case base::ValueType::Dictionary: {
      bool ok = true;
      v.asDictionary()->forEach([&](const std::string&, const base::Value& e) {
        ok = isPropertyList(e);
        return ok;
      });
      return ok;
    }
    default:
      return true;
  }
}

// The stored dictionary: empty when there is no file yet, or when the file did not parse (it is
// set aside first). Fails when the file cannot be read, or a damaged one cannot be set aside:
// then nothing may be written over it.
base::Result<base::DictionaryRef> readStore(const std::filesystem::path& file) {
  auto stored = readDictionaryStore(file);
  if (!stored) return stored.error();
  return *stored ? *stored : base::Dictionary::make(base::Mutability::Immutable);
}

base::DictionaryRef initialStore(const std::filesystem::path& file) {
  auto stored = readStore(file);
  // Unreadable now: the defaults start empty, and synchronize() writes nothing until it reads.
  return stored.ok() ? *stored : base::Dictionary::make(base::Mutability::Immutable);
}

// Removes what writes of `file` cut short by a crash left beside it, under the lock its writers
// take, so no write under way loses its temporary file.
void removeInterruptedWritesOf(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_directory(file.parent_path(), ec)) return;  // nothing written yet
  // The lock (and its file) is taken only when there is something to remove, so opening the
  // defaults of a home that never wrote any leaves its folder as it was.
  if (interruptedWritesOf(file).empty()) return;
  FileLock fileLock(file.string() + ".lock");
  (void)removeInterruptedWrites(file);  // garbage only: what stays is tried again next start
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)),
      values_((removeInterruptedWritesOf(file_), initialStore(file_))),
      registered_(base::Dictionary::make(base::Mutability::Mutable)) {}

std::shared_ptr<UserDefaults> UserDefaults::create(const Sandbox& sandbox,
                                                   std::string_view bundleIdentifier) {
  return std::make_shared<UserDefaults>(sandbox.preferencesDirectory() /
                                        (std::string(bundleIdentifier) + ".plist"));
}

base::Value UserDefaults::lookup(std::string_view key) const {
  if (const base::Value* v = values_->find(key)) return *v;
  return registered_->get(key);
}

base::Value UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return lookup(key);
}

void UserDefaults::change(std::string_view key, std::optional<base::Value> value) {
  std::lock_guard lock(mutex_);
  auto next = values_->copy(base::Mutability::Mutable);
  if (value) {
    next->set(key, *value);
  } else {
    next->remove(key);
  }
  values_ = next->copy(base::Mutability::Immutable);
  pending_.insert_or_assign(std::string(key), std::move(value));
}

void UserDefaults::setObject(std::string_view key, const base::Value& value) {
  if (value.isNull()) {
    removeObject(key);
    return;
  }
  if (!isPropertyList(value)) {
    throw base::Exception(base::kInvalidArgumentException,
                          "Attempt to insert non-property list object " + value.debugDescription() +
                              " for key " + std::string(key));
  }
  change(key, value.deepCopy(base::Mutability::Immutable));
}

void UserDefaults::removeObject(std::string_view key) { change(key, std::nullopt); }
void UserDefaults::setInteger(std::string_view key, int64_t value) {
  change(key, base::Value::integer(value));
}
void UserDefaults::setBool(std::string_view key, bool value) { change(key, base::Value(value)); }
void UserDefaults::setDouble(std::string_view key, double value) {
  change(key, base::Value(value));
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  base::Value v = objectForKey(key);
  if (auto s = v.asString()) return std::string(*s);
  if (auto b = v.asBool()) return std::string(*b ? "1" : "0");
  if (const base::Integer* i = v.asInteger()) {
    return i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
  }
  if (auto d = v.asDouble()) return base::formatShortest(*d);
  return std::nullopt;
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  return objectForKey(key).intValue();
}

bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

double UserDefaults::doubleForKey(std::string_view key) const {
  return objectForKey(key).doubleValue();
}

std::optional<base::Bytes> UserDefaults::dataForKey(std::string_view key) const {
  base::Value v = objectForKey(key);
  if (const base::Bytes* b = v.asData()) return *b;
  return std::nullopt;
}

base::DictionaryRef UserDefaults::dictionaryForKey(std::string_view key) const {
  return objectForKey(key).asDictionary();
}

base::ArrayRef UserDefaults::arrayForKey(std::string_view key) const {
  return objectForKey(key).asArray();
}

void UserDefaults::registerDefaults(const base::Dictionary& defaults) {
  std::lock_guard lock(mutex_);
  defaults.forEach([&](const std::string& k, const base::Value& v) {
    registered_->set(k, v.deepCopy(base::Mutability::Immutable));
    return true;
  });
}

base::Status UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  // A folder made here is on disk before the file written in it is.
  (void)makeFoldersDurably(file_.parent_path(), 0700);  // a failure fails the write below
  FileLock fileLock(file_.string() + ".lock");
  auto stored = readStore(file_);
  if (!stored) return stored.error();  // logged; the changes stay pending
  auto merged = (*stored)->copy(base::Mutability::Mutable);
  for (const auto& [key, value] : pending_) {
    if (value) {
      merged->set(key, *value);
    } else {
      merged->remove(key);
    }
  }
  if (!pending_.empty()) {
    auto written =
        PropertyList::writeFile(file_, base::Value(merged), PropertyListFormat::Binary, kOwnerOnly);
    if (!written) {
      base::log("ERROR: the user defaults were not saved: " +
                written.error().localizedDescription());
      return written;
    }
    pending_.clear();
  }
  values_ = merged->copy(base::Mutability::Immutable);
  return base::Status::success();
}

}  // namespace portico::platform
