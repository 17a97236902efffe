#include "services/startad/ZDBHelper.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "base/Log.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/SqliteDatabase.h"

namespace portico::services::startad {
namespace {

constexpr const char* kFileName = "/TESSALYDB.db";
constexpr const char* kCreateRequestTable =
    "CREATE TABLE IF NOT EXISTS "
    "welcomeRequestTbl(id,url,actionType,actionCode,areaCode,number,numberType,channelCode,brand,"
    "platform,systemVersion,appVersion)";
constexpr const char* kCreateImagesTable =
    "CREATE TABLE IF NOT EXISTS "
    "welcomeImagesTbl(id,downloadUrl,imageName,startTime,endTime,cancelTimeout,swiperCancelBtn,"
    "swiperChangeBtn,changeUrl)";

// Refuses ATTACH and DETACH: a statement may reach no database file but this one (VACUUM INTO
// attaches its target, so it is refused as well).
int authorize(void*, int action, const char*, const char*, const char*, const char*) noexcept {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// How long a statement waits for another connection's lock on the file (a reader of another
// process, as a backup tool): briefly, since the page's calls wait on it.
constexpr int kBusyTimeoutMs = 250;

// A connection to the file at `path` (made when missing) that refuses other databases.
base::Result<sqlite3*> connect(const std::string& path) {
  base::Result<sqlite3*> db =
      platform::openSqliteDatabase(path, {.busyTimeoutMs = kBusyTimeoutMs});
  if (db.ok()) sqlite3_set_authorizer(*db, &authorize, nullptr);
  return db;
}

// Prepares, steps and finalizes one statement; its step's result code, or -1 when it did not
// prepare.
int runOnce(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
    return -1;
  }
  int code = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return code;
}

}  // namespace

ZDBHelper::ZDBHelper(std::filesystem::path cachesDirectory)
    : cachesDirectory_(std::move(cachesDirectory)) {}

ZDBHelper::~ZDBHelper() { close(); }

std::string ZDBHelper::dbFilePath() const { return cachesDirectory_.string() + kFileName; }

bool ZDBHelper::openDB() {
  close();
  base::Result<sqlite3*> opened = connect(dbFilePath());
  int code = SQLITE_OK;
  std::string why;
  if (opened.ok()) {
    db_ = *opened;
    if (create(db_)) return true;
    code = sqlite3_errcode(db_);
    why = sqlite3_errmsg(db_);
  } else {
    code = static_cast<int>(opened.error().code() & 0xff);
    why = opened.error().localizedDescription();
  }
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    // A file that is no database is kept aside and a new one started; it is never written over.
    close();
    if (!platform::setDamagedStoreAside(dbFilePath(), why).ok()) return false;
    opened = connect(dbFilePath());
    if (!opened.ok()) return false;
    db_ = *opened;
    // A table that cannot be created shows later, as a statement that does not prepare.
    (void)create(db_);
    return true;
  }
  if (!opened.ok()) return false;
  if (code != SQLITE_BUSY && code != SQLITE_LOCKED) {
    // A read error: the file stays as it is; statements on it fail. (A file another connection
    // holds for a moment is no failure of the store.)
    platform::logUnreadableStore(dbFilePath(), why);
  }
  return true;
}

bool ZDBHelper::create(sqlite3* db) {
  if (runOnce(db, kCreateRequestTable) != SQLITE_DONE) return false;
  return runOnce(db, kCreateImagesTable) == SQLITE_DONE;
}

void ZDBHelper::close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

sqlite3_stmt* ZDBHelper::prepare(std::string_view sql, std::span<const std::string> values) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  // A text with no statement in it (empty, blanks, a comment) prepares to nothing.
  if (statement == nullptr) return nullptr;
  if (static_cast<size_t>(sqlite3_bind_parameter_count(statement)) != values.size()) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (sqlite3_bind_text64(statement, static_cast<int>(i + 1), values[i].data(), values[i].size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return nullptr;
    }
  }
  return statement;
}

bool ZDBHelper::run(std::string_view sql, std::span<const std::string> values) {
  if (!openDB()) return false;
  sqlite3_stmt* statement = prepare(sql, values);
  if (statement == nullptr) {
    close();
    return false;
  }
  int code = sqlite3_step(statement);
  if (code != SQLITE_DONE && code != SQLITE_ROW) {
    // Not stored: a full disk, a read-only home, an I/O error, a refused statement (VACUUM INTO
    // attaching its target reports SQLITE_AUTH).
    base::log("The start-up ad database was not changed: " + base::logField(sqlite3_errmsg(db_)));
  }
  sqlite3_finalize(statement);
  close();
  return code == SQLITE_DONE || code == SQLITE_ROW;
}

bool ZDBHelper::insert(std::string_view sql) { return run(sql, {}); }
bool ZDBHelper::update(std::string_view sql) { return run(sql, {}); }
bool ZDBHelper::remove(std::string_view sql) { return run(sql, {}); }
bool ZDBHelper::insert(std::string_view sql, std::span<const std::string> values) {
  return run(sql, values);
}
bool ZDBHelper::remove(std::string_view sql, std::span<const std::string> values) {
  return run(sql, values);
}

base::DictionaryRef ZDBHelper::rowOf(sqlite3_stmt* statement) {
  int count = sqlite3_data_count(statement);
  if (count <= 0) return nullptr;
  base::DictionaryRef row = base::Dictionary::make();
  int columns = sqlite3_column_count(statement);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    row->set(name != nullptr ? name : "", objectForColumnIndex(i, statement));
  }
  return row;
}

base::DictionaryRef ZDBHelper::query(std::string_view sql) { return query(sql, {}); }

base::DictionaryRef ZDBHelper::query(std::string_view sql, std::span<const std::string> values) {
  if (!openDB()) return nullptr;
  base::DictionaryRef row;
  if (sqlite3_stmt* statement = prepare(sql, values)) {
    if (sqlite3_step(statement) == SQLITE_ROW) row = rowOf(statement);
    sqlite3_finalize(statement);
  }
  close();
  return row;
}

base::ArrayRef ZDBHelper::queryList(std::string_view sql) {
  base::ArrayRef rows = base::Array::make();
  if (!openDB()) return rows;
  if (sqlite3_stmt* statement = prepare(sql, {})) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (base::DictionaryRef row = rowOf(statement)) rows->append(base::Value(row));
    }
    sqlite3_finalize(statement);
  }
  close();
  return rows;
}

base::Value ZDBHelper::objectForColumnIndex(int32_t index, sqlite3_stmt* statement) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return base::Value::integer(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
      return base::Value(sqlite3_column_double(statement, index));
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_column_blob(statement, index);
      int length = sqlite3_column_bytes(statement, index);
      return base::Value::data(bytes, bytes != nullptr && length > 0 ? length : 0);
    }
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, index);
      if (text == nullptr) return base::Value();
      int length = sqlite3_column_bytes(statement, index);
      return base::Value(std::string(reinterpret_cast<const char*>(text), length));
    }
    default:
      return base::Value();
  }
}

}  // namespace portico::services::startad
