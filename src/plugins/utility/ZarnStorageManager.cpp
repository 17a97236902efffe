#include "plugins/utility/ZarnStorageManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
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
#include "platform/storage/DurableFolder.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/SqliteDatabase.h"
#include "plugins/utility/UtilityValues.h"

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

// The rows' JSON text ("[{"name":"text" or null, ...}, ...]") written as one JSON string, the
// message of the answer: every text is escaped twice in one pass, once as JSON string content of
// the rows' text and once more as content of the string that carries that text. The escapes are
// the JSON encoder's (a quote, a backslash and the controls; no "/", nothing above U+007F); a text
// that is not well-formed UTF-8 goes through the encoder first, which writes what it cannot take
// as "?".
class RowsMessage {
 public:
  // Written in `buffer` (its contents are dropped, its room is kept). A value stops being
  // written once the message is past `limit` bytes (escaping can make a value seven times longer
  // than its text), so that it never grows far past what its caller refuses.
  explicit RowsMessage(std::string& buffer, size_t limit = SIZE_MAX)
      : text_(buffer), limit_(limit) {
    put("\"[", 2);
  }

  // Opens the next row.
  void beginRow() { rows_++ == 0 ? put("{", 1) : put(",{", 2); }
  // Adds a field to the open row: the name as made by nameOf(), the value's text or null.
  void field(bool first, std::string_view name, const unsigned char* value, size_t length) {
    if (!first) put(",", 1);
    put(name.data(), name.size());
    if (value == nullptr) {
      put("null", 4);
      return;
    }
    put("\\\"", 2);
    appendContent(reinterpret_cast<const char*>(value), length);
    put("\\\"", 2);
  }
  // The same for an integer value, whose text needs no escape.
  void field(bool first, std::string_view name, int64_t value) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    field(first, name, reinterpret_cast<const unsigned char*>(digits),
          static_cast<size_t>(written.ptr - digits));
  }
  void endRow() { put("}", 1); }

  // The text of a field's name and colon, made once for all rows of a statement.
  static std::string nameOf(std::string_view name) {
    std::string buffer;
    RowsMessage piece(buffer);
    piece.used_ = 0;
    piece.put("\\\"", 2);
    piece.appendContent(name.data(), name.size());
    piece.put("\\\":", 3);
    return std::move(piece).text();
  }

  size_t size() const { return used_; }
  std::string finish() && {
    put("]\"", 2);
    return std::move(*this).text();
  }

 private:
  std::string text() && { return std::string(text_.data(), used_); }

  // Room for `bytes` more bytes at the end; where they go.
  char* room(size_t bytes) {
    if (text_.size() - used_ < bytes) {
      text_.resize(std::max(text_.size() * 2, used_ + bytes + 4096));
    }
    return text_.data() + used_;
  }
  void put(const char* bytes, size_t length) {
    std::memcpy(room(length), bytes, length);
    used_ += length;
  }

  // Twice-escaped content of `text`: well-formed UTF-8 in one pass, anything else through the
  // encoder's own string writer first.
  void appendContent(const char* text, size_t length) {
    if (writeTwiceEscaped(text, length, false)) return;
    base::Result<std::string> once =
        container::json::JSONString(base::Value(std::in_place_type<std::string>, text, length));
    if (!once.ok() || once->size() < 2) return;
    (void)writeTwiceEscaped(once->data() + 1, once->size() - 2, true);
  }

  // Appends the twice-escaped text; false (and nothing appended) when it is not well-formed
  // UTF-8, unless `escapedOnce` says it is JSON string content already (only its backslashes and
  // quotes are then escaped).
  bool writeTwiceEscaped(const char* text, size_t length, bool escapedOnce) {
    const size_t before = used_;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + length;
    while (p < end) {
      // A piece at a time, with room for its longest form: seven bytes for one (a control's
      // "\\u001f"), and a sequence that runs past the piece's end.
      const unsigned char* const pieceEnd = end - p > kPiece ? p + kPiece : end;
      char* const start = room(7 * static_cast<size_t>(pieceEnd - p) + 4);
      char* out = start;
      while (p < pieceEnd) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
          *out++ = static_cast<char>(c);
          ++p;
        } else if (c >= 0x80) {
          const size_t n = wellFormedLength(p, end);
          if (n == 0) {
            used_ = before;
            return false;
          }
          std::memcpy(out, p, n);
          out += n;
          p += n;
        } else if (escapedOnce) {
          *out++ = '\\';
          *out++ = static_cast<char>(c);
          ++p;
        } else {
          out = writeEscape(out, c);
          ++p;
        }
      }
      used_ += static_cast<size_t>(out - start);
      if (used_ > limit_) return true;  // the caller refuses the message
    }
    return true;
  }

  static constexpr ptrdiff_t kPiece = 4096;

  // A quote's, a backslash's or a control's JSON escape, escaped again ("\\\"", "\\n",
  // "\\u001f").
  static char* writeEscape(char* out, unsigned char c) {
    *out++ = '\\';
    *out++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *out++ = '\\';
        *out++ = static_cast<char>(c);
        return out;
      case 0x08:
        *out++ = 'b';
        return out;
      case 0x09:
        *out++ = 't';
        return out;
      case 0x0A:
        *out++ = 'n';
        return out;
      case 0x0C:
        *out++ = 'f';
        return out;
      case 0x0D:
        *out++ = 'r';
        return out;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        for (char d : {'u', '0', '0', kHex[c >> 4], kHex[c & 15]}) *out++ = d;
        return out;
      }
    }
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes at `p`, or 0.
  static size_t wellFormedLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (static_cast<size_t>(end - p) < n || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
  }

  std::string& text_;  // the first used_ bytes are written
  size_t used_ = 0;
  size_t limit_;
  size_t rows_ = 0;
};

// The most room a worker keeps for the next query's text.
constexpr size_t kKeptRoomBytes = size_t{32} << 20;

// Runs every statement of `sql` and writes the rows of all of them, straight from the statement,
// as the message text of the answer (see RowsMessage). A row holds each distinct column name once,
// in the order the names first appear, with the value of the last column of that name. The
// message may grow to `limit` bytes. The error message on failure.
base::Result<std::string> query(sqlite3* db, const std::string& sql, size_t limit) {
  // The worker's room for the text, kept from one query to the next (up to a bound): room made
  // afresh for every large query would be new memory each time, which costs far more than the
  // copy of the finished text.
  thread_local std::string room;
  struct KeepBounded {
    ~KeepBounded() {
      if (room.size() > kKeptRoomBytes) std::string().swap(room);
    }
  } keepBounded;
  RowsMessage message(room, limit);
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, next, -1, &raw, &tail) != SQLITE_OK) {
      return base::Error::withDescription("SQLite", sqlite3_errcode(db), sqlite3_errmsg(db));
    }
    Statement statement(raw);
    next = tail;
    if (!statement) continue;             // white space or a comment
    std::vector<std::string> names;       // distinct, in order
    std::vector<std::string> fieldNames;  // their texts in the message
    std::vector<int> columnOfField;       // the last column of each name
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const char* text = sqlite3_column_name(raw, i);
      std::string name = text != nullptr ? text : "";
      size_t field = std::find(names.begin(), names.end(), name) - names.begin();
      if (field == names.size()) {
        fieldNames.push_back(RowsMessage::nameOf(name));
        names.push_back(std::move(name));
        columnOfField.push_back(i);
      } else {
        columnOfField[field] = i;
      }
    }
    const auto tooLarge = [] {
      return base::Error::withDescription("SQLite", SQLITE_TOOBIG,
                                          ZarnStorageManager::kResultTooLarge);
    };
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      message.beginRow();
      for (size_t field = 0; field < columnOfField.size(); ++field) {
        // A value's text is looked at before it is written: one large value is never copied.
        if (message.size() > limit) return tooLarge();
        const int column = columnOfField[field];
        if (sqlite3_column_type(raw, column) == SQLITE_INTEGER) {
          // Written as SQLite writes it as text, without making that text.
          message.field(field == 0, fieldNames[field], sqlite3_column_int64(raw, column));
          continue;
        }
        const unsigned char* text = sqlite3_column_text(raw, column);
        const auto length = static_cast<size_t>(sqlite3_column_bytes(raw, column));
        if (message.size() + length > limit) return tooLarge();
        message.field(field == 0, fieldNames[field], text, length);
      }
      message.endRow();
      if (message.size() > limit) return tooLarge();
    }
    if (rc != SQLITE_DONE) {
      return base::Error::withDescription("SQLite", sqlite3_errcode(db), sqlite3_errmsg(db));
    }
  }
  return std::move(message).finish();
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
    if (outcome.messageIsJSON) {
      // Written into the callback script as it stands: the rows are not copied again.
      self.success(container::PluginResult::resultWithStatusAndMessageJSON(
                       CommandStatus::OK, std::move(outcome.message)),
                   callbackId);
      return;
    }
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
    return withDatabase(path, limits, stopping, "Open Database Error",
                        [&](Database& db) -> Outcome {
                          if (isDLL(sql)) {
                            if (exec(db.get(), sql)) return {false, failedOn(db, path)};
                            return {true, "OK"};
                          }
                          base::Result<std::string> rows = query(db.get(), sql, limits.resultBytes);
                          if (!rows.ok()) {
                            (void)failedOn(db, path);  // the same text as the error's
                            return {false, rows.error().localizedDescription()};
                          }
                          return {true, std::move(rows).value(), true};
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
