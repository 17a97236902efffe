#include "platform/storage/Keychain.h"

#include <sys/stat.h>

#include <algorithm>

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

Keychain::Keychain(std::filesystem::path file) : file_(std::move(file)) {}

std::shared_ptr<Keychain> Keychain::create(const Sandbox& sandbox) {
  return std::make_shared<Keychain>(sandbox.directory("Library/Keychain") / "keychain.plist");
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

OSStatus Keychain::store(const std::vector<KeychainItem>& items) {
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

OSStatus Keychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  std::vector<KeychainItem> items;
  if (OSStatus s = load(items); s != errSecSuccess) return s;
  KeychainQuery same{item.service, item.account, std::nullopt};
  if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return matches(i, same); })) {
    return errSecDuplicateItem;
  }
  items.push_back(item);
  return store(items);
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
  if (!changes.label && !changes.data) return errSecParam;
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  std::vector<KeychainItem> items;
  if (OSStatus s = load(items); s != errSecSuccess) return s;
  bool found = false;
  for (KeychainItem& item : items) {
    if (!matches(item, query)) continue;
    found = true;
    if (changes.label) item.label = *changes.label;
    if (changes.data) item.data = *changes.data;
  }
  if (!found) return errSecItemNotFound;
  return store(items);
}

OSStatus Keychain::copyMatching(const KeychainQuery& query, std::vector<KeychainItem>* out,
                                bool all) const {
  std::lock_guard lock(mutex_);
  FileLock fileLock(file_.string() + ".lock");
  std::vector<KeychainItem> items;
  if (OSStatus s = load(items); s != errSecSuccess) return s;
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
  std::vector<KeychainItem> items;
  if (OSStatus s = load(items); s != errSecSuccess) return s;
  auto removed = std::remove_if(items.begin(), items.end(),
                                [&](const KeychainItem& i) { return matches(i, query); });
  if (removed == items.end()) return errSecItemNotFound;
  items.erase(removed, items.end());
  return store(items);
}

}  // namespace portico::platform
