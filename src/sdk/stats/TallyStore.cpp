/*
 * Keeps statistics events, the user row and online configurations in SQLite, and moves events
 * through a cycle: inserted with status 1, marked 2 while their batch is being sent, then deleted
 * on success, or on failure put back to 1 with a higher send count until the retry limit. Most
 * writes are tasks on the kStore queue, which take the process-wide lock around their database
 * access. Methods ending in Locked expect the caller to hold that lock; it is not recursive, so
 * code holding it must go on through those variants. numStoredEvents_ caches the number of status
 * 1 rows, so sending and eviction can be decided without a query.
 */
#include "sdk/stats/TallyStore.h"

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>

#include "base/Text.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/SqliteDatabase.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyEnvironment.h"
#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyQueues.h"

namespace portico::sdk::stats {
namespace {

// The one lock ("__TALLY_LOCK__") around every statement of the store, in the whole process.
std::mutex& tallyLock() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static std::mutex lock;
  return lock;
}

// Each statement tolerates an existing table, so the list can run against a file that already has
// them. AUTOINCREMENT keeps SQLite from reusing the event_id of a deleted row, so an update or
// delete queued for an old event cannot hit a newer one.
constexpr const char* kCreateStatements[] = {
    "create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "content TEXT, status INTEGER, send_count INTEGER, ts INTEGER)",
    "create table if not exists user(uid TEXT, user_type INTEGER, app_ver TEXT, ts INTEGER, "
    "PRIMARY KEY(uid))",
    "create table if not exists config(type INTEGER, content TEXT, md5sum TEXT, version INTEGER, "
    "PRIMARY KEY(type))",
};

// Compares primary result codes; a caller holding an extended code must mask it first.
bool isCorrupt(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Text without a leading number gives 0, which is also how a NULL column reads after executeLocked
// has turned it into "".
int64_t toInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Binds by position, stopping at the first failure. Named parameters such as @CONTENT are numbered
// in order of appearance, so `values` must follow the order in the SQL text.
int bindAll(sqlite3_stmt* statement, const std::vector<TallySqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    int index = static_cast<int>(i + 1);
    int code;
    if (const int64_t* number = std::get_if<int64_t>(&values[i])) {
      code = sqlite3_bind_int64(statement, index, *number);
    } else {
      const std::string& text = std::get<std::string>(values[i]);
      // SQLITE_TRANSIENT makes SQLite copy the text. The cached insert and replace statements need
      // this: their values sit in a temporary vector that is gone before sqlite3_step runs.
      code = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    }
    if (code != SQLITE_OK) return code;
  }
  return SQLITE_OK;
}

}  // namespace

TallyStore::TallyStore(const TallyConfig& config, TallyQueues& queues,
                       const platform::Sandbox& sandbox, platform::UserDefaults& defaults,
                       const platform::Clock& clock, const TallyEnvironment& environment,
                       Uplink uplink)
    : config_(config),
      queues_(queues),
      sandbox_(sandbox),
      defaults_(defaults),
      clock_(clock),
      environment_(environment),
      uplink_(std::move(uplink)) {}

TallyStore::~TallyStore() {
  std::lock_guard lock(tallyLock());
  closeDBLocked();
}

std::filesystem::path TallyStore::databasePath() const {
  return sandbox_.documentsDirectory() / ".zuzuriv_tally_analysis.db";
}

// The first use goes through initDBLocked, which opens the file and makes the tables. A reopening
// after close() finds the tables in the file and needs just the connection. Null when opening
// fails.
sqlite3* TallyStore::getDBLocked() {
  if (db_) return db_;
  if (!prepared_) {
    prepared_ = true;
    initDBLocked();
    return db_;
  }
  return openDBLocked();
}

sqlite3* TallyStore::openDBLocked() {
  if (db_) return db_;
  std::filesystem::path path = databasePath();
  std::filesystem::path old = path.parent_path() / "zuzuriv_tally_analysis.db";
  std::error_code ec;
  if (std::filesystem::exists(old, ec)) {
    // When both names exist, the file under the old name wins: the current database is closed and
    // removed to make room for the rename.
    if (std::filesystem::exists(path, ec)) deleteDBLocked();
    std::filesystem::rename(old, path, ec);
    if (ec) tallyDebug(config_, "Unable to move file: %s", ec.message().c_str());
  }
  base::Result<sqlite3*> db = platform::openSqliteDatabase(path);
  // Extended SQLite codes keep the primary code in their low byte: 267 & 0xff is 11,
  // SQLITE_CORRUPT, so such variants are recognised too.
  if (!db.ok() && isCorrupt(static_cast<int>(db.error().code() & 0xff))) {
    // A file that is no database is kept aside and a new one started, as after a statement.
    if (platform::setDamagedStoreAside(path, db.error().localizedDescription()).ok()) {
      db = platform::openSqliteDatabase(path);
    }
  }
  if (!db.ok()) {
    tallyDebug(config_, "open sqlite db failed.");
    return nullptr;
  }
  db_ = *db;
  return db_;
}

// Statements are finalized before the connection, because sqlite3_close refuses to close one that
// still has prepared statements. Clearing the pointers lets the next use prepare and open again.
void TallyStore::closeDBLocked() {
  if (insertEventStatement_) sqlite3_finalize(insertEventStatement_);
  if (replaceConfigStatement_) sqlite3_finalize(replaceConfigStatement_);
  insertEventStatement_ = nullptr;
  replaceConfigStatement_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void TallyStore::close() {
  std::lock_guard lock(tallyLock());
  closeDBLocked();
}

void TallyStore::deleteDBLocked() {
  closeDBLocked();
  std::error_code ec;
  std::filesystem::remove(databasePath(), ec);
  if (ec) tallyDebug(config_, "Delete database failed reason:%s", ec.message().c_str());
}

void TallyStore::deleteDB() {
  std::lock_guard lock(tallyLock());
  deleteDBLocked();
}

// Opens the database and makes its tables; also called by updateLocked to start afresh after a
// corrupt file was set aside.
void TallyStore::initDBLocked() {
  if (!openDBLocked()) {
    tallyDebug(config_, "NULL database to init table.");
    return;
  }
  platform::UserDefaults& defaults = defaults_;
  if (defaults.integerForKey("TALLY_SDK_DB_VER") == 0) {
    defaults.setInteger("TALLY_SDK_DB_VER", 1);
    // A failed write stays pending for the next synchronisation; nothing reads the key.
    (void)defaults.synchronize();
  }
  // SQLite may not read the file until a statement needs it, so damage can first show here, after
  // a successful open.
  for (const char* sql : kCreateStatements) {
    int code = executeLocked(sql, {}, nullptr);
    // A file that is no database (or a damaged one) is kept aside and a new one started; any
    // other failure (a read error) leaves the file alone.
    if (isCorrupt(code)) {
      setAsideLocked();
      if (openDBLocked()) {
        for (const char* again : kCreateStatements) executeLocked(again, {}, nullptr);
      }
      return;
    }
  }
}

void TallyStore::setAsideLocked() {
  // The message belongs to the connection, so it is copied before the close.
  std::string why = db_ ? sqlite3_errmsg(db_) : "it is not a database";
  closeDBLocked();
  // Left where it is when it cannot be moved: the store then fails its statements, unwritten.
  (void)platform::setDamagedStoreAside(databasePath(), why);
}

// Prepares, binds and steps one statement, turning SQLITE_DONE into SQLITE_OK so that callers
// compare with a single success code. With `rows` null, result rows are stepped over and dropped.
int TallyStore::executeLocked(const char* sql, const std::vector<TallySqlValue>& values,
                              std::vector<Row>* rows) {
  sqlite3* db = getDBLocked();
  if (!db) return -1;
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (code == SQLITE_OK) code = bindAll(statement, values);
  if (code == SQLITE_OK) {
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      int columns = sqlite3_column_count(statement);
      // A row whose first column is NULL is left out altogether; a NULL in a later column becomes
      // "". Callers can therefore rely on the column count but not on a value being present.
      if (!rows || columns < 1 || sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
      Row row;
      for (int i = 0; i < columns; ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows->push_back(std::move(row));
    }
    if (code == SQLITE_DONE) code = SQLITE_OK;
  }
  if (code != SQLITE_OK) {
    tallyDebug(config_, "Failed to execute sql:%s for reason:%s", sql, sqlite3_errmsg(db));
  }
  // Runs after the logging above, since finalizing could change the connection's error message. A
  // null statement, left by a failed prepare, is a harmless no-op.
  sqlite3_finalize(statement);
  return code;
}

// After corruption the database is replaced by a new one, but the statement is not repeated: the
// caller still gets the corruption code and its change is not in the new file.
int TallyStore::updateLocked(const char* sql, const std::vector<TallySqlValue>& values) {
  int code = executeLocked(sql, values, nullptr);
  if (isCorrupt(code)) {
    setAsideLocked();
    initDBLocked();
  }
  return code;
}

int TallyStore::updateDatabase(const char* sql, const std::vector<TallySqlValue>& values) {
  std::lock_guard lock(tallyLock());
  return updateLocked(sql, values);
}

// Unlike updateDatabase, this does not replace a corrupt database; the code is just returned.
int TallyStore::query(const char* sql, const std::vector<TallySqlValue>& values,
                      std::vector<Row>& rows) {
  std::lock_guard lock(tallyLock());
  return executeLocked(sql, values, &rows);
}

// Counts status 1 alone, so rows in flight are not included: with 30 waiting, marking a batch of
// 10 as 2 brings the count to 20.
uint32_t TallyStore::countWaitingLocked() {
  std::vector<Row> rows;
  if (!db_ && !getDBLocked()) return 0;
  int code = executeLocked("select count(*) from events where status = ?", {int64_t{1}}, &rows);
  uint32_t count = 0;
  if (code == SQLITE_OK && rows.size() == 1 && rows[0].size() == 1) {
    count = static_cast<uint32_t>(toInt64(rows[0][0]));
  }
  tallyDebug(config_, "%u unsent events.", count);
  return count;
}

uint32_t TallyStore::getStoredEventsNum() {
  std::lock_guard lock(tallyLock());
  return countWaitingLocked();
}

void TallyStore::launch() {
  {
    // Opens the database on the calling thread, and queues nothing if that fails. The scope ends
    // before the task is submitted, because the task takes the same lock through updateDatabase.
    std::lock_guard lock(tallyLock());
    if (!getDBLocked()) return;
  }
  queues_.submit(TallyQueue::kStore, [this] {
    // Status 2 is stored in the file, so it outlives a process that ended before its send was
    // answered; without this reset such rows would never be loaded again.
    updateDatabase("update events set status=?  where status = ?", {int64_t{1}, int64_t{2}});
    numStoredEvents_ = getStoredEventsNum();
  });
}

void TallyStore::storeEvent(std::shared_ptr<TallyEvent> event, std::function<void()> completion) {
  queues_.submit(TallyQueue::kStore,
                 [this, event = std::move(event), completion = std::move(completion)] {
                   if (event) storeEventNow(*event);
                   if (completion) completion();
                 });
}

void TallyStore::storeEventNow(TallyEvent& event) {
  const TallyConfig& config = config_;
  if (numStoredEvents_.load() >= config.maxStoreEventCount()) {
    tallyDebug(config, "Too many events stored in db, erase oldest event");
    // Every row sharing the smallest ts goes, whatever its status, so one eviction can remove
    // several events.
    updateDatabase("delete from events where ts in (select min(ts) from events)");
    // The deletion removed waiting rows: count them again, or every later store deletes again.
    numStoredEvents_ = getStoredEventsNum();
  }
  // Made before the lock is taken, so the callback does not run under it.
  std::string text = uplink_.storedText(event);
  size_t length = base::text::utf16Length(text);
  // Length is counted in UTF-16 units, not bytes. Type 3 is stored at any length.
  if (length > config.maxReportEventLength() && event.getType() != 3) {
    tallyDebug(config, "[ERROR]Too large event content length to report:%zu", length);
    return;
  }
  if (text.empty()) {
    // An empty text would make the whole batch it travels in unreadable.
    tallyDebug(config, "[ERROR]Drop event that cannot be written as JSON.");
    return;
  }
  std::lock_guard lock(tallyLock());
  sqlite3* db = getDBLocked();
  if (!db) return;
  // Prepared once and kept for later events; closeDBLocked drops it with its connection.
  if (!insertEventStatement_ &&
      sqlite3_prepare_v2(db,
                         "insert into events(content, status, send_count,ts) values(@CONTENT, "
                         "@STATUS, @SENDCOUNT, @TS)",
                         -1, &insertEventStatement_, nullptr) != SQLITE_OK) {
    tallyDebug(config, "Failed to prepare insert events");
    sqlite3_finalize(insertEventStatement_);
    insertEventStatement_ = nullptr;
    return;
  }
  bindAll(insertEventStatement_, {text, int64_t{1}, int64_t{0}, static_cast<int64_t>(event.ts)});
  // After success the statement is reset for reuse and the cached count raised by one, sparing a
  // recount. After a failure it is discarded, and the next event prepares a new one.
  if (sqlite3_step(insertEventStatement_) == SQLITE_DONE) {
    sqlite3_clear_bindings(insertEventStatement_);
    sqlite3_reset(insertEventStatement_);
    numStoredEvents_ += 1;
  } else {
    sqlite3_finalize(insertEventStatement_);
    insertEventStatement_ = nullptr;
    tallyDebug(config, "Failed to exec satement to insert events.");
  }
}

void TallyStore::loadCachedEvents(std::vector<TallyStoreEvent>& events) {
  std::vector<Row> rows;
  query(
      "select event_id, content, status, send_count,ts from events where status = ? order by ts "
      "limit ?",
      {int64_t{1}, static_cast<int64_t>(config_.maxLoadEventCount())}, rows);
  for (const Row& row : rows) {
    if (row.size() != 5) continue;
    events.push_back(TallyStoreEvent{static_cast<uint32_t>(toInt64(row[0])), row[1],
                                     static_cast<uint32_t>(toInt64(row[2])),
                                     static_cast<uint32_t>(toInt64(row[3])), toInt64(row[4])});
  }
}

void TallyStore::sendCachedEvents(int32_t count) {
  queues_.submit(TallyQueue::kStore, [this, count] { sendPass(count); });
}

// One round of sending: load, mark as in flight, hand over, and let the outcome queue the
// follow-up. It stops at once when statistics are disabled or the cached count is 0, which is what
// ends a run started with -1.
void TallyStore::sendPass(int32_t count) {
  if (!config_.statEnable() || numStoredEvents_.load() == 0) return;
  std::vector<TallyStoreEvent> batch;
  loadCachedEvents(batch);
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& event : batch) texts.push_back(event.content);
  // Marked in flight in this same step, so that a second pass queued meanwhile cannot load and
  // send the same rows.
  updateEventsNow(batch, 2);
  // Taken now because the batch is moved into the callback, and from there into deleteEvents.
  size_t size = batch.size();
  uplink_.send(std::move(texts),
               [this, batch = std::move(batch), count, size](bool success) mutable {
                 if (!success) {
                   updateSendFailedEvents(std::move(batch));
                   return;
                 }
                 // The follow-up runs after deleteEvents has recounted, so it sees the current
                 // number of waiting rows.
                 deleteEvents(std::move(batch), [this, count, size] {
                   if (count < 0) sendCachedEvents(-1);
                   // A batch smaller than the request leaves a remainder: for a count of 50 and a
                   // batch of 30, a pass for 20 is queued.
                   if (count > 0 && size < static_cast<size_t>(count)) {
                     sendCachedEvents(count - static_cast<int32_t>(size));
                   }
                   if (count > 0 && static_cast<uint32_t>(count) <= numStoredEvents_.load()) {
                     sendCachedEvents(count);
                   }
                 });
               });
}

// All rows change together or not at all when there are several; a single row needs no
// transaction, as SQLite commits it by itself. The statement runs under the lock, so it must use
// updateLocked rather than updateDatabase.
void TallyStore::batch(const std::vector<TallyStoreEvent>& events,
                       const std::function<int(TallyStoreEvent&)>& statement) {
  {
    std::lock_guard lock(tallyLock());
    bool transaction = events.size() > 1;
    if (transaction) updateLocked("BEGIN TRANSACTION", {});
    bool failed = false;
    // A copy, so that the statement may alter a row, as updateSendFailedEvents does with
    // sendCount.
    std::vector<TallyStoreEvent> rows = events;
    for (TallyStoreEvent& row : rows) {
      int code = statement(row);
      if (code != SQLITE_OK) {
        failed = true;
        break;
      }
    }
    if (transaction && db_) updateLocked(failed ? "ROLLBACK" : "END TRANSACTION", {});
  }
  // Outside the scope above, because getStoredEventsNum takes the lock itself.
  numStoredEvents_ = getStoredEventsNum();
}

void TallyStore::updateEventsNow(const std::vector<TallyStoreEvent>& events, uint32_t status) {
  if (events.empty()) return;
  batch(events, [this, status](TallyStoreEvent& event) {
    return updateLocked("update events set status = ? where event_id = ?",
                        {static_cast<int64_t>(status), static_cast<int64_t>(event.eventId)});
  });
}

void TallyStore::updateEvents(std::vector<TallyStoreEvent> events, uint32_t status) {
  queues_.submit(TallyQueue::kStore,
                 [this, events = std::move(events), status] { updateEventsNow(events, status); });
}

// The callback runs on the queue after the deletion and recount, even when the deletion failed.
void TallyStore::deleteEvents(std::vector<TallyStoreEvent> events, std::function<void()> callback) {
  queues_.submit(TallyQueue::kStore,
                 [this, events = std::move(events), callback = std::move(callback)] {
                   batch(events, [this](TallyStoreEvent& event) {
                     return updateLocked("delete from events where event_id = ?",
                                         {static_cast<int64_t>(event.eventId)});
                   });
                   if (callback) callback();
                 });
}

// Puts failed events back to waiting, or deletes those out of tries. With a limit of 3, a new
// event goes from 0 to 1, then to 2, and is deleted at its third failure.
void TallyStore::updateSendFailedEvents(std::vector<TallyStoreEvent> events) {
  queues_.submit(TallyQueue::kStore, [this, events = std::move(events)] {
    uint32_t maxRetries = config_.maxSendRetryCount();
    batch(events, [this, maxRetries](TallyStoreEvent& event) {
      event.sendCount += 1;
      if (event.sendCount >= maxRetries) {
        return updateLocked("delete from events where event_id = ?",
                            {static_cast<int64_t>(event.eventId)});
      }
      return updateLocked(
          "update events set status=?,send_count=? where event_id = ?",
          {int64_t{1}, static_cast<int64_t>(event.sendCount), static_cast<int64_t>(event.eventId)});
    });
  });
}

// Matches by uid, so the row must already exist, normally made by loadUser; otherwise nothing
// changes.
void TallyStore::storeUser(const TallyUser& user) {
  queues_.submit(TallyQueue::kStore, [this, user] {
    updateDatabase("update user set user_type=?, app_ver=?, ts=? where uid=?",
                   {static_cast<int64_t>(user.userType), user.appVer,
                    static_cast<int64_t>(user.tagTime), user.uid});
  });
}

// Empty when there is no connection, the query fails or the table holds more than one row.
std::optional<TallyUser> TallyStore::loadUser() {
  std::optional<TallyUser> result;
  // The call waits for the task, which is why it can capture the local result by reference.
  queues_.runSync(TallyQueue::kStore, [this, &result] {
    std::vector<Row> rows;
    {
      std::lock_guard lock(tallyLock());
      if (!getDBLocked()) return;
      if (executeLocked("select uid,user_type,app_ver,ts from user", {}, &rows) != SQLITE_OK) {
        return;
      }
    }
    if (rows.empty()) {
      const TallyEnv& env = environment_.get();
      TallyUser user{env.deviceid, 0, env.app_version, static_cast<uint32_t>(clock_.unixSeconds())};
      // The lock was released above, since updateDatabase takes it again.
      updateDatabase("insert into user values(?, ?, ?, ?)",
                     {user.uid, int64_t{0}, user.appVer, static_cast<int64_t>(user.tagTime)});
      result = user;
    } else if (rows.size() == 1 && rows[0].size() == 4) {
      result = TallyUser{rows[0][0], static_cast<int32_t>(toInt64(rows[0][1])), rows[0][2],
                         static_cast<uint32_t>(toInt64(rows[0][3]))};
    }
  });
  return result;
}

// `type` is the primary key, so the replace overwrites an earlier row of that type. The prepared
// statement is kept for reuse as in storeEventNow.
void TallyStore::storeConfig(const TallyDataConfig& config) {
  queues_.submit(TallyQueue::kStore, [this, config] {
    std::lock_guard lock(tallyLock());
    sqlite3* db = getDBLocked();
    if (!db) return;
    if (!replaceConfigStatement_ &&
        sqlite3_prepare_v2(db,
                           "replace into config(type, content, md5sum, version) values(@TYPE, "
                           "@CONTENT, @MD5, @VER)",
                           -1, &replaceConfigStatement_, nullptr) != SQLITE_OK) {
      tallyDebug(config_, "Failed to prepare replace configs");
      sqlite3_finalize(replaceConfigStatement_);
      replaceConfigStatement_ = nullptr;
      return;
    }
    bindAll(replaceConfigStatement_, {static_cast<int64_t>(config.type), config.content, config.md5,
                                      static_cast<int64_t>(config.version)});
    if (sqlite3_step(replaceConfigStatement_) == SQLITE_DONE) {
      sqlite3_clear_bindings(replaceConfigStatement_);
      sqlite3_reset(replaceConfigStatement_);
    } else {
      sqlite3_finalize(replaceConfigStatement_);
      replaceConfigStatement_ = nullptr;
      tallyDebug(config_, "Failed to exec satement to insert configs.");
    }
  });
}

// Rows are collected first and the lock released, so `block` may call the store.
void TallyStore::loadConfig(const std::function<void(const TallyDataConfig&)>& block) {
  std::vector<Row> rows;
  query("select type, content, md5sum, version from config;", {}, rows);
  for (const Row& row : rows) {
    if (row.size() != 4) continue;
    // Fields are filled in struct order, not select order: version is the fourth column but the
    // second field.
    block(TallyDataConfig{static_cast<uint32_t>(toInt64(row[0])),
                          static_cast<uint32_t>(toInt64(row[3])), row[1], row[2]});
  }
}

// Unlike loadUser, this neither waits for the queue nor creates a missing row.
std::string TallyStore::getTallySharedUDID() {
  std::vector<Row> rows;
  if (query("select uid from user limit 1", {}, rows) != SQLITE_OK) return "";
  if (rows.size() == 1 && rows[0].size() == 1) return rows[0][0];
  return "";
}

}  // namespace portico::sdk::stats
