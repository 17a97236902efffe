#include "platform/storage/Keychain.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/Log.h"
#include "platform/storage/FileLock.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"

namespace portico::platform {
namespace {

// Attribute names as the platform's keychain spells them.
constexpr const char* kService = "svce";
constexpr const char* kAccount = "acct";
constexpr const char* kLabel = "labl";
constexpr const char* kData = "v_Data";
constexpr const char* kClass = "class";
constexpr const char* kGenericPassword = "genp";

constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

bool matches(const KeychainItem& item, const KeychainQuery& q) {
  return (!q.service || *q.service == item.service) && (!q.account || *q.account == item.account) &&
         (!q.label || *q.label == item.label);
}

std::string textOf(const base::Dictionary& d, const char* key) {
  const base::Value* v = d.find(key);
  return v != nullptr && v->isString() ? std::string(*v->asString()) : std::string();
}

}  // namespace

Keychain::Keychain(std::filesystem::path file, std::unique_ptr<SecretStore> secrets)
    : file_(std::move(file)), secrets_(std::move(secrets)) {}

Keychain::~Keychain() = default;

std::shared_ptr<Keychain> Keychain::create(const Sandbox& sandbox) {
  return create(sandbox, nullptr);
}

std::shared_ptr<Keychain> Keychain::create(const Sandbox& sandbox,
                                           std::unique_ptr<SecretStore> secrets) {
  return std::make_shared<Keychain>(sandbox.directory("Library/Keychain") / "keychain.plist",
                                    std::move(secrets));
}

OSStatus Keychain::load(std::vector<KeychainItem>& items) const {
  auto stored = PropertyList::readFile(file_);
  if (!stored) {
    return stored.error().code() == kFileReadNoSuchFileError ? errSecSuccess : errSecDecode;
  }
  auto list = stored->asArray();
  if (!list) return errSecDecode;
  for (const base::Value& e : *list) {
    auto d = e.asDictionary();
    if (!d) return errSecDecode;
    KeychainItem item{textOf(*d, kService), textOf(*d, kAccount), textOf(*d, kLabel), {}};
    if (const base::Value* data = d->find(kData); data != nullptr && data->isData()) {
      item.data = *data->asData();
    }
    items.push_back(std::move(item));
  }
  return errSecSuccess;
}

OSStatus Keychain::store(const std::vector<KeychainItem>& items) const {
  auto list = base::Array::make();
  for (const KeychainItem& item : items) {
    list->append(base::makeDictionary({{kClass, base::Value(kGenericPassword)},
                                       {kService, base::Value(item.service)},
                                       {kAccount, base::Value(item.account)},
                                       {kLabel, base::Value(item.label)},
                                       {kData, base::Value(item.data)}}));
  }
  // The folder is private too; it normally exists already (made by the sandbox).
  ::mkdir(file_.parent_path().c_str(), 0700);
  auto written =
      PropertyList::writeFile(file_, base::Value(list), PropertyListFormat::Binary, kOwnerOnly);
  return written.ok() ? errSecSuccess : errSecIO;
}

bool Keychain::usesSecretStore() const {
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  choose();
  return backend_ == Backend::Secrets;
}

void Keychain::choose() const {
  if (backend_ != Backend::Unknown) return;
  backend_ = Backend::File;
  if (!secrets_) return;
  std::optional<std::vector<KeychainItem>> stored = secrets_->loadAll();
  if (!stored) {
    base::log("The keychain keeps its items in its file: no Secret Service is available");
    return;
  }
  known_ = std::move(*stored);
  std::vector<KeychainItem> moving;
  if (load(moving) != errSecSuccess) {
    // A file that cannot be read stays as it is, for the user to look at; the store serves.
    base::log("The keychain's file cannot be read; its items stay there");
    backend_ = Backend::Secrets;
    return;
  }
  // The file's items were written while the store was away, so they are the newer ones.
  for (const KeychainItem& item : moving) {
    if (!secrets_->store(item)) {
      std::vector<KeychainItem> all = known_;
      for (const KeychainItem& kept : moving) {
        KeychainQuery same{kept.service, kept.account, std::nullopt};
        std::erase_if(all, [&](const KeychainItem& i) { return matches(i, same); });
        all.push_back(kept);
      }
      (void)fallBack(all);  // logged; the file keeps what it had when the write fails
      return;
    }
    KeychainQuery same{item.service, item.account, std::nullopt};
    std::erase_if(known_, [&](const KeychainItem& i) { return matches(i, same); });
    known_.push_back(item);
  }
  // Every item is confirmed in the store: only now does the file go.
  if (!moving.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    if (ec) {
      base::log("The keychain's file could not be removed after its items moved: " + ec.message());
    } else {
      base::logf("The keychain moved %zu items into the Secret Service", moving.size());
    }
  }
  backend_ = Backend::Secrets;
}

OSStatus Keychain::fallBack(const std::vector<KeychainItem>& items) const {
  base::log("The Secret Service is gone: the keychain keeps its items in its file from now on");
  backend_ = Backend::File;
  OSStatus written = store(items);  // `items` may be known_ itself: cleared only after this
  known_.clear();
  if (written != errSecSuccess) {
    base::log("ERROR: the keychain's items could not be written to its file");
  }
  return written;
}

OSStatus Keychain::read(std::vector<KeychainItem>& items) const {
  choose();
  if (backend_ == Backend::Secrets) {
    if (std::optional<std::vector<KeychainItem>> stored = secrets_->loadAll()) {
      known_ = *stored;
      items = std::move(*stored);
      return errSecSuccess;
    }
    if (OSStatus s = fallBack(known_); s != errSecSuccess) return s;
  }
  return load(items);
}

OSStatus Keychain::modify(const std::function<OSStatus(std::vector<KeychainItem>&)>& change) {
  std::vector<KeychainItem> items;
  if (OSStatus s = read(items); s != errSecSuccess) return s;
  const std::vector<KeychainItem> before = items;
  if (OSStatus s = change(items); s != errSecSuccess) return s;
  if (backend_ == Backend::File) return store(items);
  auto same = [](const KeychainItem& a, const KeychainItem& b) {
    return a.service == b.service && a.account == b.account;
  };
  bool written = true;
  for (const KeychainItem& old : before) {
    if (std::none_of(items.begin(), items.end(), [&](const auto& i) { return same(i, old); })) {
      written = written && secrets_->remove(old.service, old.account);
    }
  }
  for (const KeychainItem& item : items) {
    auto old =
        std::find_if(before.begin(), before.end(), [&](const auto& i) { return same(i, item); });
    if (old != before.end() && old->label == item.label && old->data == item.data) continue;
    written = written && secrets_->store(item);
  }
  // The change is kept either way: in the file store when the secret store was lost.
  if (!written) return fallBack(items);
  known_ = items;
  return errSecSuccess;
}

OSStatus Keychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  return modify([&](std::vector<KeychainItem>& items) {
    KeychainQuery same{item.service, item.account, std::nullopt};
    if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return matches(i, same); })) {
      return errSecDuplicateItem;
    }
    items.push_back(item);
    return errSecSuccess;
  });
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
  if (!changes.label && !changes.data) return errSecParam;
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  return modify([&](std::vector<KeychainItem>& items) {
    bool found = false;
    for (KeychainItem& item : items) {
      if (!matches(item, query)) continue;
      found = true;
      if (changes.label) item.label = *changes.label;
      if (changes.data) item.data = *changes.data;
    }
    return found ? errSecSuccess : errSecItemNotFound;
  });
}

OSStatus Keychain::copyMatching(const KeychainQuery& query, std::vector<KeychainItem>* out,
                                bool all) const {
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  std::vector<KeychainItem> items;
  if (OSStatus s = read(items); s != errSecSuccess) return s;
  bool found = false;
  for (KeychainItem& item : items) {
    if (!matches(item, query)) continue;
    found = true;
    if (out != nullptr) out->push_back(std::move(item));
    if (!all) break;
  }
  return found ? errSecSuccess : errSecItemNotFound;
}

OSStatus Keychain::deleteItem(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  return modify([&](std::vector<KeychainItem>& items) {
    auto removed = std::remove_if(items.begin(), items.end(),
                                  [&](const KeychainItem& i) { return matches(i, query); });
    if (removed == items.end()) return errSecItemNotFound;
    items.erase(removed, items.end());
    return errSecSuccess;
  });
}

}  // namespace portico::platform
