#include "platform/ipc/Pasteboard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/FileStream.h"
#include "platform/crypto/UUID.h"
#include "platform/ipc/SharedFolder.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/RegularFile.h"
#include "platform/storage/ScopedFd.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileSuffix = ".pasteboard";
constexpr const char* kLockFileName = ".lock";
// Pasteboard files larger than this are treated as damaged rather than read into memory.
constexpr uint64_t kMaxFileSize = PropertyList::kMaxFileSize;

// Keys of a pasteboard file.
constexpr const char* kKeyName = "name";
constexpr const char* kKeyPersistent = "persistent";
constexpr const char* kKeyOwnerPid = "ownerPid";
constexpr const char* kKeyOwnerStart = "ownerStart";
constexpr const char* kKeyItems = "items";
constexpr const char* kKeyType = "type";
constexpr const char* kKeyValue = "value";

// A process identity that survives pid reuse: the pid and the process's start time in clock
// ticks since boot (0 when unknown).
struct ProcessId {
  int64_t pid = 0;
  int64_t start = 0;
};

enum class ProcessState { Alive, Gone };

// Reads the state letter and start time of `pid` from /proc; false when it cannot.
bool readProcStat(int64_t pid, char* state, int64_t* start) {
  InputFileStream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name is in parentheses and may hold anything; fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 is the state, field 22 the start time.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3) *state = field.empty() ? '?' : field[0];
    if (index == 22) {
      *start = std::strtoll(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

ProcessId selfId() {
  ProcessId id{static_cast<int64_t>(::getpid()), 0};
  char state = 0;
  readProcStat(id.pid, &state, &id.start);
  return id;
}

ProcessState stateOf(const ProcessId& id) {
  if (id.pid <= 0) return ProcessState::Gone;
  if (::kill(static_cast<pid_t>(id.pid), 0) != 0 && errno == ESRCH) return ProcessState::Gone;
  char state = 0;
  int64_t start = 0;
  if (readProcStat(id.pid, &state, &start)) {
    // A zombie has ended; a different start time means the pid now names another process.
    if (state == 'Z' || state == 'X') return ProcessState::Gone;
    if (id.start != 0 && start != id.start) return ProcessState::Gone;
  }
  return ProcessState::Alive;
}

// True for the values an entry may hold: anything a property list can hold except empty data.
bool isStorable(const base::Value& value) {
  if (value.isNull()) return false;
  if (const base::Bytes* data = value.asData()) return !data->empty();
  if (auto text = value.asString()) return !text->empty();
  return true;
}

}  // namespace

// The shared folder and the records in it. See PasteboardServer for the rules.
class PasteboardStore {
 public:
  struct Record {
    bool persistent = false;
    ProcessId owner;
    std::vector<PasteboardItem> items;
  };

  explicit PasteboardStore(fs::path folder) : folder_(std::move(folder)), self_(selfId()) {}

  const fs::path& folder() const { return folder_; }

  // Looks the pasteboard up, removing it when its maker has gone; makes it when missing and
  // `create`. True when it exists afterwards.
  bool lookUp(std::string_view name, bool create) {
    Lock lock(*this, LOCK_EX);
    if (!lock.ok()) return false;
    std::optional<Record> record = load(name);
    if (record && !record->persistent && !isGeneral(name) &&
        stateOf(record->owner) == ProcessState::Gone) {
      ::unlink(pathFor(name).c_str());
      record.reset();
    }
    if (record) return true;
    if (!create) return false;
    Record made = newRecord(name);
    if (!made.persistent) remember(name);
    return save(name, made);
  }

  std::optional<Record> read(std::string_view name) {
    Lock lock(*this, LOCK_SH);
    if (!lock.ok()) return std::nullopt;
    return load(name);
  }

  // Applies `change` to the pasteboard's record under the exclusive lock and writes it back; a
  // missing pasteboard is made again first.
  void update(std::string_view name, const std::function<void(Record&)>& change) {
    Lock lock(*this, LOCK_EX);
    if (!lock.ok()) return;
    std::optional<Record> loaded = load(name);
    Record record = loaded ? std::move(*loaded) : newRecord(name);
    change(record);
    if (isGeneral(name)) record.persistent = true;
    if (!record.persistent) remember(name);
    save(name, record);
  }

  void remove(std::string_view name) {
    Lock lock(*this, LOCK_EX);
    if (!lock.ok()) return;
    if (isGeneral(name)) {
      save(name, newRecord(name));
      return;
    }
    ::unlink(pathFor(name).c_str());
    std::lock_guard<std::mutex> guard(madeMutex_);
    made_.erase(std::string(name));
  }

  // Removes the not-persistent pasteboards this process made.
  void removeOwnTransient() {
    std::set<std::string> made;
    {
      std::lock_guard<std::mutex> guard(madeMutex_);
      made.swap(made_);
    }
    if (made.empty()) return;
    Lock lock(*this, LOCK_EX);
    if (!lock.ok()) return;
    for (const std::string& name : made) {
      std::optional<Record> record = load(name);
      ProcessId me = self();
      if (record && !record->persistent && record->owner.pid == me.pid &&
          record->owner.start == me.start) {
        ::unlink(pathFor(name).c_str());
      }
    }
  }

  Record newRecord(std::string_view name) {
    Record record;
    record.persistent = isGeneral(name);
    record.owner = self();
    return record;
  }

  // This process. Looked up again after a fork, so a child never writes its parent's identity.
  ProcessId self() {
    std::lock_guard<std::mutex> guard(selfMutex_);
    if (self_.pid != static_cast<int64_t>(::getpid())) self_ = selfId();
    return self_;
  }

  static bool isGeneral(std::string_view name) {
    return name == PasteboardServer::kGeneralPasteboardName;
  }

 private:
  // The store's advisory lock, held for one operation. flock locks belong to the open file
  // description, so separate opens exclude each other across threads as well as processes.
  class Lock {
   public:
    Lock(PasteboardStore& store, int mode)
        : fd_(::open((store.folder_ / kLockFileName).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
      if (fd_.get() < 0) {
        base::logf("Pasteboard: cannot open the lock file in %s (errno %d)", store.folder_.c_str(),
                   errno);
        return;
      }
      while (::flock(fd_.get(), mode) != 0) {
        if (errno != EINTR) {
          base::logf("Pasteboard: cannot lock %s (errno %d)", store.folder_.c_str(), errno);
          return;
        }
      }
      locked_ = true;
    }
    bool ok() const { return locked_; }  // the lock goes with the descriptor

   private:
    ScopedFd fd_;
    bool locked_ = false;
  };

  fs::path pathFor(std::string_view name) const {
    return folder_ / safeFileName(name, kFileSuffix);
  }

  void remember(std::string_view name) {
    std::lock_guard<std::mutex> guard(madeMutex_);
    made_.insert(std::string(name));
  }

  // Reads the record of `name`; empty when there is no file. The folder is shared, so the file
  // is read as one another program may have replaced (readRegularFile): a FIFO, a link or a
  // folder in its place is never waited on or followed. Such a file, one that does not parse or
  // one that expands to more values than pasteboards exchange reads as a damaged file: a
  // persistent empty pasteboard, neither trusted nor silently deleted.
  std::optional<Record> load(std::string_view name) const {
    const fs::path path = pathFor(name);
    Record damaged;
    damaged.persistent = true;
    base::Result<base::Bytes> bytes = readRegularFile(path, kMaxFileSize);
    if (!bytes) {
      if (bytes.error().code() == kFileReadNoSuchFileError) return std::nullopt;
      base::logf("Pasteboard: ignoring the damaged file %s (%s)", path.c_str(),
                 bytes.error().localizedDescription().c_str());
      return damaged;
    }
    auto parsed = PropertyList::read(*bytes, base::Mutability::Immutable, nullptr,
                                     PropertyList::kMaxExchangedValues);
    base::DictionaryRef dict = parsed.ok() ? parsed->asDictionary() : nullptr;
    const base::Value* storedName = dict ? dict->find(kKeyName) : nullptr;
    if (!dict || !storedName || !storedName->asString() || *storedName->asString() != name) {
      base::logf("Pasteboard: ignoring the damaged file %s", path.c_str());
      return damaged;
    }
    Record record;
    record.persistent = dict->get(kKeyPersistent).boolValue();
    record.owner.pid = dict->get(kKeyOwnerPid).intValue();
    record.owner.start = dict->get(kKeyOwnerStart).intValue();
    if (base::ArrayRef items = dict->get(kKeyItems).asArray()) {
      for (const base::Value& item : *items) {
        base::DictionaryRef entry = item.asDictionary();
        if (!entry) continue;
        const base::Value* type = entry->find(kKeyType);
        const base::Value* value = entry->find(kKeyValue);
        if (!type || !type->asString() || !value) continue;
        record.items.push_back({std::string(*type->asString()), *value});
      }
    }
    return record;
  }

  bool save(std::string_view name, const Record& record) const {
    base::ArrayRef items = base::Array::make();
    for (const PasteboardItem& item : record.items) {
      items->append(base::makeDictionary({{kKeyType, item.type}, {kKeyValue, item.value}}));
    }
    base::Value dict = base::makeDictionary({
        {kKeyName, std::string(name)},
        {kKeyPersistent, record.persistent},
        {kKeyOwnerPid, base::Value::integer(record.owner.pid)},
        {kKeyOwnerStart, base::Value::integer(record.owner.start)},
        {kKeyItems, items},
    });
    base::Status written = PropertyList::writeFile(pathFor(name), dict, PropertyListFormat::Binary,
                                                   fs::perms::owner_read | fs::perms::owner_write);
    if (!written.ok()) {
      base::logf("Pasteboard: cannot write %s: %s", pathFor(name).c_str(),
                 written.error().localizedDescription().c_str());
    }
    return written.ok();
  }

  const fs::path folder_;
  std::mutex selfMutex_;
  ProcessId self_;  // guarded by selfMutex_
  std::mutex madeMutex_;
  std::set<std::string> made_;  // guarded by madeMutex_
};

// Pasteboard

Pasteboard::Pasteboard(std::shared_ptr<PasteboardStore> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

Pasteboard::~Pasteboard() = default;

bool Pasteboard::isPersistent() const {
  auto record = store_->read(name_);
  return record && record->persistent;
}

void Pasteboard::setPersistent(bool persistent) {
  store_->update(name_, [&](PasteboardStore::Record& record) {
    if (record.persistent == persistent) return;
    record.persistent = persistent;
    // A pasteboard made transient again belongs to the process that said so.
    if (!persistent) record.owner = store_->self();
  });
}

std::optional<base::Bytes> Pasteboard::dataForPasteboardType(std::string_view type) const {
  base::Value value = valueForPasteboardType(type);
  if (const base::Bytes* data = value.asData()) return *data;
  if (auto text = value.asString()) return base::Bytes(text->begin(), text->end());
  return std::nullopt;
}

void Pasteboard::setData(const base::Bytes& data, std::string_view type) {
  setValue(base::Value(data), type);
}

base::Value Pasteboard::valueForPasteboardType(std::string_view type) const {
  auto record = store_->read(name_);
  if (!record) return {};
  for (const PasteboardItem& item : record->items) {
    if (item.type == type) return item.value;
  }
  return {};
}

void Pasteboard::setValue(const base::Value& value, std::string_view type) {
  // Values a property list cannot hold (nested nulls) are refused here rather than failing the
  // whole file later.
  bool storable = isStorable(value) && PropertyList::write(value, PropertyListFormat::Binary).ok();
  store_->update(name_, [&](PasteboardStore::Record& record) {
    auto& items = record.items;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const PasteboardItem& item) { return item.type == type; });
    if (!storable) {
      if (it != items.end()) items.erase(it);
    } else if (it != items.end()) {
      it->value = value;
    } else {
      items.push_back({std::string(type), value});
    }
  });
}

std::optional<std::string> Pasteboard::string() const {
  base::Value value = valueForPasteboardType(kPasteboardTypeUTF8PlainText);
  if (auto text = value.asString()) return std::string(*text);
  if (const base::Bytes* data = value.asData()) {
    std::string text(data->begin(), data->end());
    if (base::text::isValidUtf8(text)) return text;
  }
  return std::nullopt;
}

void Pasteboard::setString(std::string_view text) {
  setValue(base::Value(text), kPasteboardTypeUTF8PlainText);
}

std::vector<std::string> Pasteboard::pasteboardTypes() const {
  std::vector<std::string> types;
  for (const PasteboardItem& item : items()) types.push_back(item.type);
  return types;
}

std::vector<PasteboardItem> Pasteboard::items() const {
  auto record = store_->read(name_);
  return record ? record->items : std::vector<PasteboardItem>{};
}

void Pasteboard::setItems(const std::vector<PasteboardItem>& items) {
  std::vector<PasteboardItem> kept;
  for (const PasteboardItem& item : items) {
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const PasteboardItem& k) { return k.type == item.type; });
    bool storable =
        isStorable(item.value) && PropertyList::write(item.value, PropertyListFormat::Binary).ok();
    if (it != kept.end()) kept.erase(it);
    if (storable) kept.push_back(item);
  }
  store_->update(name_, [&](PasteboardStore::Record& record) { record.items = kept; });
}

// PasteboardServer

base::Result<std::shared_ptr<PasteboardServer>> PasteboardServer::create(const fs::path& folder) {
  base::Status made = ensurePrivateFolder(folder);
  if (!made.ok()) return made.error();
  return std::shared_ptr<PasteboardServer>(
      new PasteboardServer(std::make_shared<PasteboardStore>(folder)));
}

fs::path PasteboardServer::defaultFolder() { return sharedFolder(kSharedFolderName); }

PasteboardServer::PasteboardServer(std::shared_ptr<PasteboardStore> store)
    : store_(std::move(store)) {}

PasteboardServer::~PasteboardServer() { store_->removeOwnTransient(); }

std::shared_ptr<Pasteboard> PasteboardServer::generalPasteboard() {
  return pasteboardWithName(kGeneralPasteboardName, true);
}

std::shared_ptr<Pasteboard> PasteboardServer::pasteboardWithName(std::string_view name,
                                                                 bool create) {
  // The general pasteboard always exists.
  if (PasteboardStore::isGeneral(name)) create = true;
  if (name.empty() || !store_->lookUp(name, create)) return nullptr;
  return std::make_shared<Pasteboard>(store_, std::string(name));
}

std::shared_ptr<Pasteboard> PasteboardServer::pasteboardWithUniqueName() {
  // A random UUID does not repeat in practice; the loop only guards against the impossible.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = crypto::randomUUIDString();
    if (store_->lookUp(name, false)) continue;
    return pasteboardWithName(name, true);
  }
  return nullptr;
}

void PasteboardServer::removePasteboardWithName(std::string_view name) {
  if (!name.empty()) store_->remove(name);
}

const fs::path& PasteboardServer::folder() const { return store_->folder(); }

}  // namespace portico::platform
