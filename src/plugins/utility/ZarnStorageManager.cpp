#include "plugins/utility/ZarnStorageManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "base/Log.h"
#include "base/Text.h"
#include "container/PluginResult.h"
#include "container/json/JSON.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/SqliteDatabase.h"
#include "plugins/utility/UtilityValues.h"
#include "platform/storage/DurableFolder.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

void noteFailure(int code, const std::string& why, const std::filesystem::path& path);

// Opens (creating) the database at `path` (Documents/<name>.db) for one call; null when it cannot
// be opened. A file that is no database (or a damaged one) is noted as a failed statement's
// would be (see noteFailure()), and `damage` then says what SQLite found. The file and its journals
// are opened confined to Documents: no link is followed, nothing but a regular file with one name
// is opened (see openSqliteDatabase), so a link planted in Documents leads nowhere. The home is
// taken as it really is (it may lie behind a link of the user's own), Documents and the file as
// they are in it. The connection can attach no other database (so ATTACH and VACUUM INTO fail) and
// loads no extensions.
Database openDatabaseAt(const std::filesystem::path& path, std::string* damage = nullptr) {
  // A folder made here is on disk before the database in it; a failure fails the open below.
  (void)platform::makeFoldersDurably(path.parent_path(), 0777);
  std::error_code ec;
  std::filesystem::path home = std::filesystem::canonical(path.parent_path().parent_path(), ec);
  if (ec) return nullptr;
  base::Result<sqlite3*> opened = platform::openSqliteDatabase(
      home / path.parent_path().filename() / path.filename(), {.noMutex = true, .confined = true});
  if (!opened.ok()) {
    const int code = static_cast<int>(opened.error().code());
    if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT) {
      std::string why = sqlite3_errstr(code);
      noteFailure(code, why, path);
      if (damage != nullptr) *damage = std::move(why);
    }
    return nullptr;
  }
  Database db(*opened);
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return db;
}

// What one call may spend: it is interrupted once past its deadline, or once the plug-in goes.
struct Budget {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stopping;
};

// SQLite's progress handler: nonzero interrupts the statement (SQLITE_INTERRUPT, "interrupted").
int overBudget(void* context) noexcept {
  const auto* budget = static_cast<const Budget*>(context);
  return budget->stopping->load(std::memory_order_relaxed) ||
                 std::chrono::steady_clock::now() >= budget->deadline
             ? 1
             : 0;
}

// How many virtual-machine steps run between two looks at the budget: a look costs a clock read,
// and a few thousand steps take well under a millisecond.
constexpr int kStepsBetweenLooks = 4096;

// After a statement failed with `code` on the database at `path` (its connection closed first):
// a file that is no database (or a damaged one) is set aside, so that the page's next call
// starts a new one; one that cannot be read is left alone; a change the disk did not take is
// logged. Faults of the page's own SQL are only answered.
void noteFailure(int code, const std::string& why, const std::filesystem::path& path) {
  switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      (void)platform::setDamagedStoreAside(path, why);  // logged either way
      return;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      platform::logUnreadableStore(path, why);
      return;
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
      base::log("The page's database " + base::logField(path.filename().string()) +
                " was not changed: " + base::logField(why));
      return;
    default:
      return;
  }
}

// The failure of the last statement on `db`, noted as noteFailure() says; its message.
std::string failedOn(Database& db, const std::filesystem::path& path) {
  const int code = sqlite3_errcode(db.get());
  std::string why = sqlite3_errmsg(db.get());
  db.reset();
  noteFailure(code, why, path);
  return why;
}

// Runs `sql` (every statement of it) without reading rows; the error message on failure.
std::optional<std::string> exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
  return std::string(sqlite3_errmsg(db));
}

// The columns of one statement's result, shared by all its rows: the distinct names in the order
// they first appear, and for each column the slot of its value (a later column of the same name
// takes the earlier one's slot, so its value wins).
struct ResultColumns {
  std::vector<std::string> names;
  std::vector<size_t> slotOfColumn;

  explicit ResultColumns(sqlite3_stmt* statement) {
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
      const char* text = sqlite3_column_name(statement, i);
      std::string name = text != nullptr ? text : "";
      size_t slot = 0;
      while (slot < names.size() && names[slot] != name) ++slot;
      if (slot == names.size()) names.push_back(std::move(name));
      slotOfColumn.push_back(slot);
    }
  }
};

// One result row as an immutable dictionary: column name to the value's text, or null. The names
// are shared with the other rows of the statement and the values live in the statement's block,
// so a row costs no allocation of its own.
class ResultRow final : public base::Dictionary {
 public:
  ResultRow(const ResultColumns* columns, const base::Value* values)
      : columns_(columns), values_(values) {}

  size_t count() const override { return columns_->names.size(); }
  const base::Value* find(std::string_view key) const override {
    for (size_t i = 0; i < columns_->names.size(); ++i) {
      if (columns_->names[i] == key) return &values_[i];
    }
    return nullptr;
  }
  bool isMutable() const override { return false; }
  void set(std::string_view, base::Value) override { base::throwImmutable("setObject:forKey:"); }
  void remove(std::string_view) override { base::throwImmutable("removeObjectForKey:"); }
  void removeAll() override { base::throwImmutable("removeAllObjects"); }
  void forEach(
      const std::function<bool(const std::string&, const base::Value&)>& fn) const override {
    for (size_t i = 0; i < columns_->names.size(); ++i) {
      if (!fn(columns_->names[i], values_[i])) return;
    }
  }

 private:
  const ResultColumns* columns_;
  const base::Value* values_;
};

// The rows of one statement, in chunks of kRowsPerChunk: its columns, every value row after row,
// and the row dictionaries, which the result hands out as references sharing the block's
// ownership. Chunks never move once filled, and are small enough to come from the allocator's
// reusable heap rather than from fresh pages for every large query.
struct ResultBlock {
  static constexpr size_t kRowsPerChunk = 256;

  struct Chunk {
    std::unique_ptr<base::Value[]> values;
    std::vector<ResultRow> rows;
  };

  explicit ResultBlock(sqlite3_stmt* statement) : columns(statement) {}

  // Room for one more row's values; the row dictionary is added with them.
  base::Value* appendRow() {
    const size_t width = columns.names.size();
    if (chunks.empty() || chunks.back().rows.size() == kRowsPerChunk) {
      Chunk chunk;
      chunk.values = std::make_unique<base::Value[]>(kRowsPerChunk * std::max<size_t>(width, 1));
      chunk.rows.reserve(kRowsPerChunk);
      chunks.push_back(std::move(chunk));
    }
    Chunk& chunk = chunks.back();
    base::Value* values = chunk.values.get() + chunk.rows.size() * width;
    chunk.rows.emplace_back(&columns, values);
    return values;
  }

  ResultColumns columns;
  std::vector<Chunk> chunks;
};

// Runs every statement of `sql` and collects the rows of all of them, straight from the
// statement into dictionaries; at most `limit` bytes of values. The error message on failure.
base::Result<base::ArrayRef> query(sqlite3* db, const std::string& sql, size_t limit) {
  std::vector<base::Value> rows;
  size_t collected = 0;
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, next, -1, &raw, &tail) != SQLITE_OK) {
      return base::Error::withDescription("SQLite", sqlite3_errcode(db), sqlite3_errmsg(db));
    }
    Statement statement(raw);
    next = tail;
    if (!statement) continue;  // white space or a comment
    auto block = std::make_shared<ResultBlock>(raw);
    const int count = static_cast<int>(block->columns.slotOfColumn.size());
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      base::Value* values = block->appendRow();
      for (int i = 0; i < count; ++i) {
        const unsigned char* text = sqlite3_column_text(raw, i);
        base::Value& value = values[block->columns.slotOfColumn[static_cast<size_t>(i)]];
        collected += sizeof(base::Value);
        if (text == nullptr) {
          value = base::Value();
        } else {
          const auto length = static_cast<size_t>(sqlite3_column_bytes(raw, i));
          collected += length;
          if (collected > limit) {
            return base::Error::withDescription("SQLite", SQLITE_TOOBIG,
                                                ZarnStorageManager::kResultTooLarge);
          }
          value = base::Value(std::in_place_type<std::string>, reinterpret_cast<const char*>(text),
                              length);
        }
      }
    }
    if (rc != SQLITE_DONE) {
      return base::Error::withDescription("SQLite", sqlite3_errcode(db), sqlite3_errmsg(db));
    }
    size_t total = rows.size();
    for (const ResultBlock::Chunk& chunk : block->chunks) total += chunk.rows.size();
    rows.reserve(total);
    for (ResultBlock::Chunk& chunk : block->chunks) {
      for (ResultRow& row : chunk.rows) rows.emplace_back(base::DictionaryRef(block, &row));
    }
  }
  return base::Array::make(std::move(rows), base::Mutability::Immutable);
}

// Runs `sqls` split at every ";" in one transaction on `db` (closed on failure); its outcome.
ZarnStorageManager::Outcome runBatch(Database& db, const std::string& sqls,
                                     const std::filesystem::path& path) {
  if (exec(db.get(), "begin transaction")) return {false, failedOn(db, path)};
  // Every ";" ends a piece, inside a literal too; the piece after a final ";" is empty.
  size_t start = 0;
  while (true) {
    size_t end = sqls.find(';', start);
    std::string piece = sqls.substr(start, end == std::string::npos ? end : end - start);
    if (exec(db.get(), piece)) {
      // The failure's own code and message, taken before the rollback can replace them. The
      // rollback itself is never interrupted (closing would roll back all the same).
      const int code = sqlite3_errcode(db.get());
      std::string why = sqlite3_errmsg(db.get());
      sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
      (void)exec(db.get(), "rollback transaction");
      db.reset();
      noteFailure(code, why, path);
      return {false, why};
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (exec(db.get(), "commit transaction")) return {false, failedOn(db, path)};
  return {true, "OK"};
}

}  // namespace

ZarnStorageManager::ZarnStorageManager(const container::PluginContext& context)
    : PTPlugin(context) {
  registerAction("openDatabase", &ZarnStorageManager::openDatabase);
  registerAction("executeSql", &ZarnStorageManager::executeSql);
  registerAction("executeSqls", &ZarnStorageManager::executeSqls);
}

ZarnStorageManager::~ZarnStorageManager() {
  // No answer comes after this; a statement still running is interrupted at its next look at
  // the budget, and the queue's destructor waits for it and drops the calls not started.
  weak_.invalidate();
  stopping_->store(true);
}

bool ZarnStorageManager::isDLL(std::string_view sql) {
  for (std::string_view prefix :
       {"alter", "create", "drop", "truncate", "insert", "delete", "update"}) {
    if (sql.size() >= prefix.size() &&
        base::text::equalsIgnoringCase(sql.substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

std::optional<std::filesystem::path> ZarnStorageManager::databasePath(
    const base::Value* fileName) const {
  std::optional<std::string_view> name;
  if (fileName != nullptr) name = fileName->asString();
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string_view::npos || name->find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::shared_ptr<platform::Sandbox>& sandbox = context().platform.sandbox;
  if (!sandbox) return std::nullopt;
  return sandbox->documentsDirectory() / (std::string(*name) + ".db");
}

void ZarnStorageManager::setLimits(Limits limits) { limits_ = limits; }

void ZarnStorageManager::answer(const std::string& callbackId, bool successCallback,
                                std::string message) {
  PluginResult result = PluginResult::resultWithStatus(
      successCallback ? CommandStatus::OK : CommandStatus::Error, base::Value(std::move(message)));
  if (successCallback) {
    success(result, callbackId);
  } else {
    error(result, callbackId);
  }
}

void ZarnStorageManager::inBackground(
    const std::string& callbackId,
    std::function<Outcome(const Limits&, const std::atomic<bool>& stopping)> work) {
  if (!worker_) {
    // One call at a time, in the order the page made them: a page that writes and then reads
    // gets what it wrote.
    worker_ = std::make_unique<platform::OperationQueue>("ZarnStorageManager");
    worker_->setMaxConcurrentOperationCount(1);
  }
  platform::RunLoop* loop = &context().mainRunLoop();
  auto deliver = weak_.bind([callbackId](ZarnStorageManager& self, Outcome outcome) {
    self.answer(callbackId, outcome.success, std::move(outcome.message));
  });
  worker_->addOperationWithBlock([loop, deliver, limits = limits_, stopping = stopping_,
                                  work = std::move(work)]() mutable {
    Outcome outcome = work(limits, *stopping);
    loop->post([deliver, outcome = std::move(outcome)]() mutable { deliver(std::move(outcome)); });
  });
}

namespace {

// Opens the page's database at `path` for one call and runs `work` on it, within the call's
// budget: its statements are interrupted past the time limit or once `stopping` is set. A file
// that cannot be opened is answered with `cannotOpen`, a damaged one with SQLite's message.
template <typename Work>
ZarnStorageManager::Outcome withDatabase(const std::filesystem::path& path,
                                         const ZarnStorageManager::Limits& limits,
                                         const std::atomic<bool>& stopping, const char* cannotOpen,
                                         Work work) {
  std::string damage;
  Database db = openDatabaseAt(path, &damage);
  if (!db) return {false, damage.empty() ? cannotOpen : damage};
  Budget budget{std::chrono::steady_clock::now() + limits.time, &stopping};
  sqlite3_progress_handler(db.get(), kStepsBetweenLooks, &overBudget, &budget);
  return work(db);
}

}  // namespace

void ZarnStorageManager::openDatabase(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  std::optional<std::filesystem::path> path = databasePath(options.find("fileName"));
  if (!path) {
    answer(callbackId, false, "Error");
    return;
  }
  inBackground(callbackId, [path = *path](const Limits& limits, const std::atomic<bool>& stopping) {
    return withDatabase(path, limits, stopping, "Error", [](Database&) {
      return Outcome{true, "OK"};
    });
  });
}

void ZarnStorageManager::executeSql(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  std::optional<std::filesystem::path> path = databasePath(options.find("fileName"));
  std::optional<std::string_view> sqlOption = stringOption(options, "sql");
  if (!sqlOption || sqlOption->empty()) {
    answer(callbackId, false, "sql is NULL");
    return;
  }
  if (!path) {
    answer(callbackId, false, "Open Database Error");
    return;
  }
  inBackground(callbackId, [path = *path, sql = std::string(*sqlOption)](
                               const Limits& limits, const std::atomic<bool>& stopping) {
    return withDatabase(
        path, limits, stopping, "Open Database Error", [&](Database& db) -> Outcome {
          if (isDLL(sql)) {
            if (exec(db.get(), sql)) return {false, failedOn(db, path)};
            return {true, "OK"};
          }
          base::Result<base::ArrayRef> rows = query(db.get(), sql, limits.resultBytes);
          if (!rows.ok()) {
            (void)failedOn(db, path);  // the same text as the error's
            return {false, rows.error().localizedDescription()};
          }
          db.reset();
          base::Result<std::string> json = container::json::JSONString(base::Value(rows.value()));
          if (!json.ok()) return {false, json.error().localizedDescription()};
          return {true, std::move(json).value()};
        });
  });
}

void ZarnStorageManager::executeSqls(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  std::optional<std::filesystem::path> path = databasePath(options.find("fileName"));
  std::optional<std::string_view> sqlsOption = stringOption(options, "sqls");
  if (!sqlsOption) {
    answer(callbackId, false, "sql is null");
    return;
  }
  if (!path) {
    answer(callbackId, false, "Open Database Error");
    return;
  }
  inBackground(callbackId, [path = *path, sqls = std::string(*sqlsOption)](
                               const Limits& limits, const std::atomic<bool>& stopping) {
    return withDatabase(path, limits, stopping, "Open Database Error",
                        [&](Database& db) { return runBatch(db, sqls, path); });
  });
}

}  // namespace portico::plugins
