#include "platform/storage/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/DurableFolder.h"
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
// The file's own keys: in the dictionary form (used while it holds more than items), and the
// serial of a change on its way to the secret store.
constexpr const char* kItems = "items";
constexpr const char* kRemovals = "removed";
constexpr const char* kComplete = "complete";
constexpr const char* kSerial = "serial";
constexpr const char* kProvisional = "provisional";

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

// Whether `key` is one this version reads or writes in an item, or at the top of the file.
bool isItemKey(std::string_view key) {
  for (const char* known : {kClass, kService, kAccount, kLabel, kData, kSerial, kProvisional}) {
    if (key == known) return true;
  }
  return false;
}

bool isFileKey(std::string_view key) {
  return key == kItems || key == kRemovals || key == kComplete;
}

// The entries of `d` that `known` does not name, or null when there are none.
base::DictionaryRef unknownEntries(const base::Dictionary& d, bool (*known)(std::string_view)) {
  base::DictionaryRef others;
  d.forEach([&](const std::string& key, const base::Value& value) {
    if (known(key)) return true;
    if (!others) others = base::Dictionary::make();
    others->set(key, value);
    return true;
  });
  return others;
}

// Adds the entries of `others` (if any) to `d`, after the ones it has.
void addEntries(base::Dictionary& d, const base::DictionaryRef& others) {
  if (!others) return;
  others->forEach([&](const std::string& key, const base::Value& value) {
    if (d.find(key) == nullptr) d.set(key, value);
    return true;
  });
}

// How often the file's items are moved again when the file changed while they were on their way.
constexpr int kMoveRounds = 8;

}  // namespace

Keychain::Keychain(std::filesystem::path file, std::unique_ptr<SecretStore> secrets)
    : file_(std::move(file)), secrets_(std::move(secrets)), store_(secrets_.get()) {
  // Serials go on from the clock, so that no change of this run takes the serial of one an
  // earlier run left in the file.
  serial_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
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

bool Keychain::Record::operator==(const Record& other) const {
  return sameItems(items, other.items) && serials == other.serials &&
         provisional == other.provisional && complete == other.complete &&
         std::equal(removals.begin(), removals.end(), other.removals.begin(), other.removals.end(),
                    [](const Removal& x, const Removal& y) {
                      return x.service == y.service && x.account == y.account &&
                             x.serial == y.serial;
                    });
}

namespace {

// Puts `item` in the record with `serial`, in place of the one with its service and account.
// Written while the secret store's items are known, it is no provisional item.
void recordItem(std::vector<KeychainItem>& items, std::vector<uint64_t>& serials,
                std::vector<bool>& provisional, const KeychainItem& item, uint64_t serial) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (!sameKey(items[i], item)) continue;
    items[i] = item;
    serials[i] = serial;
    provisional[i] = false;
    return;
  }
  items.push_back(item);
  serials.push_back(serial);
  provisional.push_back(false);
}

uint64_t serialOf(const base::Dictionary& d) {
  const base::Value* v = d.find(kSerial);
  return v != nullptr ? static_cast<uint64_t>(v->intValue()) : 0;
}

}  // namespace

OSStatus Keychain::load(Record& record) const {
  record = Record();
  if (!swept_) {
    swept_ = true;
    (void)removeInterruptedWrites(file_);  // garbage only: what stays goes at the next start
  }
  auto stored = PropertyList::readFile(file_);
  if (!stored) {
    if (stored.error().code() == kFileReadNoSuchFileError) return errSecSuccess;
    if (!isDamagedStoreError(stored.error())) {
      logUnreadableStore(file_, stored.error().localizedDescription());
      return errSecIO;
    }
  }
  // The plain list of items, or the dictionary form.
  base::ArrayRef list;
  base::ArrayRef removals;
  if (stored) {
    list = stored->asArray();
    if (base::DictionaryRef form = stored->asDictionary()) {
      list = form->get(kItems).asArray();
      removals = form->get(kRemovals).asArray();
      record.complete = form->get(kComplete).boolValue();
      record.otherKeys = unknownEntries(*form, isFileKey);
      if (!removals && form->find(kRemovals) != nullptr) list = nullptr;
    }
  }
  bool parsed = list != nullptr;
  for (size_t i = 0; parsed && i < list->count(); ++i) {
    auto d = list->at(i).asDictionary();
    if (!d) {
      parsed = false;
      break;
    }
    KeychainItem item{textOf(*d, kService), textOf(*d, kAccount), textOf(*d, kLabel), {}};
    if (const base::Value* data = d->find(kData); data != nullptr && data->isData()) {
      item.data = *data->asData();
    }
    if (base::DictionaryRef others = unknownEntries(*d, isItemKey)) {
      record.otherAttributes[{item.service, item.account}] = others;
    }
    record.items.push_back(std::move(item));
    record.serials.push_back(serialOf(*d));
    record.provisional.push_back(d->get(kProvisional).boolValue());
  }
  for (size_t i = 0; parsed && removals && i < removals->count(); ++i) {
    auto d = removals->at(i).asDictionary();
    if (!d) {
      parsed = false;
      break;
    }
    record.removals.push_back({textOf(*d, kService), textOf(*d, kAccount), serialOf(*d)});
  }
  if (parsed) {
    storeReadable(file_);
    return errSecSuccess;
  }
  // Set aside once: the file is gone from here afterwards, and a new one starts empty.
  auto aside = setDamagedStoreAside(
      file_, stored ? "it holds no keychain items" : stored.error().localizedDescription());
  record = Record();
  return aside ? errSecSuccess : errSecIO;
}

OSStatus Keychain::store(const Record& record) const {
  if (record.items.empty() && record.removals.empty() && !record.complete && !record.otherKeys) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      base::log("ERROR: the keychain's file was not removed: " + std::string(std::strerror(errno)));
      return errSecIO;
    }
    // The removal is durable before the change is answered.
    int folder = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      (void)::fsync(folder);  // best effort: the file is already gone for every reader
      ::close(folder);
    }
    return errSecSuccess;
  }
  auto list = base::Array::make();
  for (size_t i = 0; i < record.items.size(); ++i) {
    const KeychainItem& item = record.items[i];
    auto entry = base::makeDictionary({{kClass, base::Value(kGenericPassword)},
                                       {kService, base::Value(item.service)},
                                       {kAccount, base::Value(item.account)},
                                       {kLabel, base::Value(item.label)},
                                       {kData, base::Value(item.data)}});
    if (record.serials[i] != 0) {
      entry.asDictionary()->set(kSerial,
                                base::Value::integer(static_cast<int64_t>(record.serials[i])));
    }
    if (record.provisional[i]) entry.asDictionary()->set(kProvisional, base::Value(true));
    if (auto others = record.otherAttributes.find({item.service, item.account});
        others != record.otherAttributes.end()) {
      addEntries(*entry.asDictionary(), others->second);
    }
    list->append(std::move(entry));
  }
  base::Value top(list);
  // The plain list while it holds only items, as a keychain file always did.
  if (!record.removals.empty() || record.complete || record.otherKeys) {
    auto removals = base::Array::make();
    for (const Removal& removal : record.removals) {
      removals->append(base::makeDictionary(
          {{kService, base::Value(removal.service)},
           {kAccount, base::Value(removal.account)},
           {kSerial, base::Value::integer(static_cast<int64_t>(removal.serial))}}));
    }
    top = base::makeDictionary({{kItems, base::Value(list)},
                                {kRemovals, base::Value(removals)},
                                {kComplete, base::Value(record.complete)}});
    addEntries(*top.asDictionary(), record.otherKeys);
  }
  // The folder is private too; it normally exists already (made by the sandbox). One made here is
  // on disk before the file in it; a failure fails the write below.
  (void)makeFoldersDurably(file_.parent_path(), 0700);
  auto written = PropertyList::writeFile(file_, top, PropertyListFormat::Binary, kOwnerOnly);
  if (!written.ok()) {
    base::log("ERROR: the keychain's file was not written: " +
              written.error().localizedDescription());
    return errSecIO;
  }
  return errSecSuccess;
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
    Record moving;
    {
      std::lock_guard lock(mutex_);
      FileLock fileLock(file_.string() + ".lock");
      if (load(moving) != errSecSuccess) {
        // A file that cannot be read stays as it is, for the user to look at; the store serves.
        base::log("The keychain's file cannot be read; its items stay there");
        cache_ = std::move(*known);
        backend_ = Backend::Secrets;
        ++epoch_;
        return;
      }
    }
    const bool complete = moving.complete;
    // The file's items were written while the store was away, so they are the newer ones; when
    // the file holds every item, what the store has beyond it was deleted meanwhile.
    std::vector<KeychainItem> merged = complete ? moving.items : *known;
    for (const Removal& removal : moving.removals) {
      if (!store_->remove(removal.service, removal.account)) {
        return stayInFile("the Secret Service could not delete an item");
      }
      std::erase_if(merged, [&](const KeychainItem& i) {
        return i.service == removal.service && i.account == removal.account;
      });
    }
    for (size_t i = 0; i < moving.items.size(); ++i) {
      const KeychainItem& item = moving.items[i];
      // An item added before the store answered, because the caller found none, while the store
      // has one: the store's is the older, real one (an identifier made once), and it stays. The
      // mark is in the file, so this holds when the application died before the store answered
      // and a later launch moves the item.
      if (!complete && moving.provisional[i] &&
          std::any_of(known->begin(), known->end(),
                      [&](const KeychainItem& held) { return sameKey(held, item); })) {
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
        if (std::any_of(moving.items.begin(), moving.items.end(),
                        [&](const auto& i) { return sameKey(i, old); }))
          continue;
        if (!store_->remove(old.service, old.account)) {
          return stayInFile("the Secret Service could not delete an item");
        }
      }
    }
    std::lock_guard lock(mutex_);
    FileLock fileLock(file_.string() + ".lock");
    Record now;
    if (load(now) != errSecSuccess || !(now == moving)) {
      *known = std::move(merged);  // the file changed meanwhile: move it again
      continue;
    }
    // Every item is confirmed in the store: only now does the file go.
    if (!moving.items.empty() || !moving.removals.empty() || moving.complete) {
      std::error_code ec;
      std::filesystem::remove(file_, ec);
      if (ec) {
        base::log("The keychain's file could not be removed after its items moved: " +
                  ec.message());
      } else {
        base::logf("The keychain moved %zu items into the Secret Service", moving.items.size());
      }
    }
    cache_ = std::move(merged);
    backend_ = Backend::Secrets;
    ++epoch_;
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
  // Every item, marked as every one: the file wins over the store's items at the next adoption.
  Record record;
  // What a later version keeps in the file stays there.
  if (Record old; load(old) == errSecSuccess) {
    record.otherKeys = old.otherKeys;
    record.otherAttributes = old.otherAttributes;
  }
  record.items = cache_;
  record.serials.assign(cache_.size(), 0);
  record.provisional.assign(cache_.size(), false);
  record.complete = true;
  OSStatus written = store(record);
  cache_.clear();
  if (written != errSecSuccess) {
    // The change records of this period are still in the file; they move at the next launch.
    base::log("ERROR: the keychain's items could not be written to its file");
  }
  return written;
}

OSStatus Keychain::modify(const std::function<OSStatus(std::vector<KeychainItem>&)>& change) {
  std::lock_guard lock(mutex_);
  if (backend_ != Backend::Secrets) {
    FileLock fileLock(file_.string() + ".lock");
    Record record;
    if (OSStatus s = load(record); s != errSecSuccess) return s;
    std::vector<KeychainItem> items = record.items;
    if (OSStatus s = change(items); s != errSecSuccess) return s;
    Record next;
    next.complete = record.complete;
    next.removals = record.removals;
    next.otherKeys = record.otherKeys;
    next.otherAttributes = record.otherAttributes;
    for (const KeychainItem& item : items) {
      auto old = std::find_if(record.items.begin(), record.items.end(),
                              [&](const auto& i) { return sameKey(i, item); });
      const bool known = old != record.items.end();
      const size_t at = static_cast<size_t>(old - record.items.begin());
      next.items.push_back(item);
      next.serials.push_back(known ? record.serials[at] : 0);
      // An item added before the secret store's items are known is provisional (see adopt());
      // it stays so while it is changed, until it is moved.
      next.provisional.push_back(known ? record.provisional[at]
                                       : secrets_ && backend_ == Backend::Unknown);
      std::erase_if(next.removals, [&](const Removal& r) {
        return r.service == item.service && r.account == item.account;
      });
    }
    // An item deleted while the file does not hold every item may still be in the secret store:
    // the deletion is recorded, to be made there when the store is taken up.
    if (secrets_ && !record.complete) {
      for (const KeychainItem& old : record.items) {
        if (std::none_of(items.begin(), items.end(),
                         [&](const auto& i) { return sameKey(i, old); })) {
          next.removals.push_back({old.service, old.account, 0});
        }
      }
    }
    return store(next);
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
  if (removals.empty() && writes.empty()) return errSecSuccess;
  // The change goes to the file first, so that it outlives a crash before the store has it.
  const uint64_t serial = ++serial_;
  {
    FileLock fileLock(file_.string() + ".lock");
    Record record;
    if (OSStatus s = load(record); s != errSecSuccess) return s;
    for (const auto& [service, account] : removals) {
      for (size_t i = record.items.size(); i-- > 0;) {
        if (record.items[i].service != service || record.items[i].account != account) continue;
        record.items.erase(record.items.begin() + static_cast<std::ptrdiff_t>(i));
        record.serials.erase(record.serials.begin() + static_cast<std::ptrdiff_t>(i));
        record.provisional.erase(record.provisional.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // The bindings are captured by name: a lambda may not capture a structured binding
      // implicitly before C++20 compilers caught up (clang 16).
      std::erase_if(record.removals, [&service = service, &account = account](const Removal& r) {
        return r.service == service && r.account == account;
      });
      record.removals.push_back({service, account, serial});
    }
    for (const KeychainItem& item : writes) {
      std::erase_if(record.removals, [&](const Removal& r) {
        return r.service == item.service && r.account == item.account;
      });
      recordItem(record.items, record.serials, record.provisional, item, serial);
    }
    if (OSStatus s = store(record); s != errSecSuccess) return s;
  }
  cache_ = std::move(items);
  // Written behind, in the order of the changes (posted under the mutex).
  post([this, epoch = epoch_, serial, removals = std::move(removals), writes = std::move(writes)] {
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
    if (written) {
      confirm(epoch, serial);
    } else {
      lose(epoch);
    }
  });
  return errSecSuccess;
}

void Keychain::confirm(unsigned epoch, uint64_t serial) {
  std::lock_guard lock(mutex_);
  // After a fall-back the file holds every item: nothing in it is a change on its way.
  if (epoch != epoch_ || backend_ != Backend::Secrets) return;
  FileLock fileLock(file_.string() + ".lock");
  Record record;
  // A record that cannot be read now is moved again at the next launch, which is harmless.
  if (load(record) != errSecSuccess) return;
  Record next = record;
  next.items.clear();
  next.serials.clear();
  next.provisional.clear();
  for (size_t i = 0; i < record.items.size(); ++i) {
    if (record.serials[i] == serial) continue;  // a later change of the item stays
    next.items.push_back(record.items[i]);
    next.serials.push_back(record.serials[i]);
    next.provisional.push_back(record.provisional[i]);
  }
  std::erase_if(next.removals, [&](const Removal& r) { return r.serial == serial; });
  if (next == record) return;
  // A record that cannot be written stays longer, which is harmless (logged by store()).
  (void)store(next);
}

OSStatus Keychain::add(const KeychainItem& item) {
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
      Record record;
      if (OSStatus s = load(record); s != errSecSuccess) return s;
      items = std::move(record.items);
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
