#include "platform/storage/Keychain.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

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

bool sameKey(const KeychainItem& a, const KeychainItem& b) {
  return a.service == b.service && a.account == b.account;
}

bool sameItems(const std::vector<KeychainItem>& a, const std::vector<KeychainItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return sameKey(x, y) && x.label == y.label && x.data == y.data;
  });
}

// How often the file's items are moved again when the file changed while they were on their way.
constexpr int kMoveRounds = 8;

}  // namespace

Keychain::Keychain(std::filesystem::path file, std::unique_ptr<SecretStore> secrets)
    : file_(std::move(file)), secrets_(std::move(secrets)), store_(secrets_.get()) {
  if (!secrets_) {
    backend_ = Backend::File;
    return;
  }
  // The first word of the store (available or not) counts as outstanding work for settle().
  outstanding_ = 1;
  auto first = std::make_shared<std::once_flag>();
  auto looked = [this, first] {
    std::call_once(*first, [this] {
      std::lock_guard lock(mutex_);
      --outstanding_;
      settled_.notify_all();
    });
  };
  secrets_->start({[this, looked] {
                     adopt();
                     looked();
                   },
                   [this, looked] {
                     lose(std::nullopt);
                     looked();
                   }});
}

Keychain::~Keychain() {
  // The store's worker finishes what was posted, and tells nothing after this, while every member
  // it may touch is still here.
  secrets_.reset();
}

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
  return backend_ == Backend::Secrets;
}

bool Keychain::settle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, limit, [&] { return outstanding_ == 0; });
}

void Keychain::post(std::function<void()> job) {
  ++outstanding_;
  secrets_->post([this, job = std::move(job)] {
    job();
    std::lock_guard lock(mutex_);
    --outstanding_;
    settled_.notify_all();
  });
}

void Keychain::adopt() {
  {
    std::lock_guard lock(mutex_);
    if (backend_ == Backend::Secrets) return;
  }
  // Gives up on the store for now: the file keeps serving (the store may become usable later).
  auto stayInFile = [this](const char* why) {
    std::lock_guard lock(mutex_);
    if (backend_ == Backend::Unknown)
      base::log(std::string("The keychain keeps its items in its file: ") + why);
    backend_ = Backend::File;
  };
  std::optional<std::vector<KeychainItem>> known = store_->loadAll();
  if (!known) return stayInFile("no Secret Service is usable");
  for (int round = 0; round < kMoveRounds; ++round) {
    std::vector<KeychainItem> moving;
    bool complete = false;
    std::vector<std::pair<std::string, std::string>> provisional;
    {
      std::lock_guard lock(mutex_);
      FileLock fileLock(file_.string() + ".lock");
      if (load(moving) != errSecSuccess) {
        // A file that cannot be read stays as it is, for the user to look at; the store serves.
        base::log("The keychain's file cannot be read; its items stay there");
        cache_ = std::move(*known);
        backend_ = Backend::Secrets;
        ++epoch_;
        fileComplete_ = false;
        return;
      }
      complete = fileComplete_;
      provisional = provisional_;
    }
    // The file's items were written while the store was away, so they are the newer ones; when
    // the file holds every item, what the store has beyond it was deleted meanwhile.
    std::vector<KeychainItem> merged = complete ? moving : *known;
    for (const KeychainItem& item : moving) {
      // An item added before the store answered, because the caller found none, while the store
      // has one: the store's is the older, real one (an identifier made once), and it stays.
      auto isItem = [&](const auto& key) {
        return key.first == item.service && key.second == item.account;
      };
      if (!complete && std::any_of(provisional.begin(), provisional.end(), isItem) &&
          std::any_of(known->begin(), known->end(),
                      [&](const KeychainItem& i) { return sameKey(i, item); })) {
        base::log("The keychain keeps the Secret Service's item over one added before it answered");
        continue;
      }
      if (!store_->store(item)) return stayInFile("the Secret Service could not store an item");
      if (complete) continue;
      std::erase_if(merged, [&](const KeychainItem& i) { return sameKey(i, item); });
      merged.push_back(item);
    }
    if (complete) {
      for (const KeychainItem& old : *known) {
        if (std::any_of(moving.begin(), moving.end(),
                        [&](const auto& i) { return sameKey(i, old); }))
          continue;
        if (!store_->remove(old.service, old.account)) {
          return stayInFile("the Secret Service could not delete an item");
        }
      }
    }
    std::lock_guard lock(mutex_);
    FileLock fileLock(file_.string() + ".lock");
    std::vector<KeychainItem> now;
    if (load(now) != errSecSuccess || !sameItems(now, moving)) {
      *known = std::move(merged);  // the file changed meanwhile: move it again
      continue;
    }
    // Every item is confirmed in the store: only now does the file go.
    if (!moving.empty()) {
      std::error_code ec;
      std::filesystem::remove(file_, ec);
      if (ec) {
        base::log("The keychain's file could not be removed after its items moved: " +
                  ec.message());
      } else {
        base::logf("The keychain moved %zu items into the Secret Service", moving.size());
      }
    }
    cache_ = std::move(merged);
    backend_ = Backend::Secrets;
    ++epoch_;
    fileComplete_ = false;
    provisional_.clear();
    return;
  }
  stayInFile("its file kept changing while its items were moved");
}

void Keychain::lose(std::optional<unsigned> epoch) {
  std::lock_guard lock(mutex_);
  if (backend_ == Backend::Unknown) {
    base::log("The keychain keeps its items in its file: no Secret Service is available");
    backend_ = Backend::File;
    return;
  }
  if (backend_ != Backend::Secrets || (epoch && *epoch != epoch_)) return;
  (void)fallBack();  // logged; nothing more to do when even the file cannot be written
}

OSStatus Keychain::fallBack() {
  base::log("The Secret Service is gone: the keychain keeps its items in its file from now on");
  FileLock fileLock(file_.string() + ".lock");
  backend_ = Backend::File;
  ++epoch_;
  OSStatus written = store(cache_);
  cache_.clear();
  fileComplete_ = written == errSecSuccess;
  if (written != errSecSuccess) {
    base::log("ERROR: the keychain's items could not be written to its file");
  }
  return written;
}

OSStatus Keychain::modify(const std::function<OSStatus(std::vector<KeychainItem>&)>& change) {
  std::lock_guard lock(mutex_);
  if (backend_ != Backend::Secrets) {
    FileLock fileLock(file_.string() + ".lock");
    std::vector<KeychainItem> items;
    if (OSStatus s = load(items); s != errSecSuccess) return s;
    if (OSStatus s = change(items); s != errSecSuccess) return s;
    return store(items);
  }
  std::vector<KeychainItem> items = cache_;
  if (OSStatus s = change(items); s != errSecSuccess) return s;
  // What the store is to do, in order: the deletions, then the new and changed items.
  std::vector<std::pair<std::string, std::string>> removals;
  std::vector<KeychainItem> writes;
  for (const KeychainItem& old : cache_) {
    if (std::none_of(items.begin(), items.end(), [&](const auto& i) { return sameKey(i, old); })) {
      removals.emplace_back(old.service, old.account);
    }
  }
  for (const KeychainItem& item : items) {
    auto old =
        std::find_if(cache_.begin(), cache_.end(), [&](const auto& i) { return sameKey(i, item); });
    if (old != cache_.end() && old->label == item.label && old->data == item.data) continue;
    writes.push_back(item);
  }
  cache_ = std::move(items);
  // Written behind, in the order of the changes (posted under the mutex).
  post([this, epoch = epoch_, removals = std::move(removals), writes = std::move(writes)] {
    {
      std::lock_guard lock(mutex_);
      // Dropped when the items left the store meanwhile: the file store has this change then.
      if (epoch != epoch_) return;
    }
    bool written = true;
    for (const auto& [service, account] : removals) {
      written = written && store_->remove(service, account);
    }
    for (const KeychainItem& item : writes) written = written && store_->store(item);
    // The change is kept either way: in the file store when the secret store failed it.
    if (!written) lose(epoch);
  });
  return errSecSuccess;
}

OSStatus Keychain::add(const KeychainItem& item) {
  return modify([&](std::vector<KeychainItem>& items) {
    KeychainQuery same{item.service, item.account, std::nullopt};
    if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return matches(i, same); })) {
      return errSecDuplicateItem;
    }
    items.push_back(item);
    // Added without seeing the store's items (modify holds the mutex): see adopt().
    if (backend_ == Backend::Unknown) provisional_.emplace_back(item.service, item.account);
    return errSecSuccess;
  });
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
  if (!changes.label && !changes.data) return errSecParam;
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
  std::vector<KeychainItem> items;
  {
    std::lock_guard lock(mutex_);
    if (backend_ == Backend::Secrets) {
      items = cache_;
    } else {
      FileLock fileLock(file_.string() + ".lock");
      if (OSStatus s = load(items); s != errSecSuccess) return s;
    }
  }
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
  return modify([&](std::vector<KeychainItem>& items) {
    auto removed = std::remove_if(items.begin(), items.end(),
                                  [&](const KeychainItem& i) { return matches(i, query); });
    if (removed == items.end()) return errSecItemNotFound;
    items.erase(removed, items.end());
    return errSecSuccess;
  });
}

}  // namespace portico::platform
