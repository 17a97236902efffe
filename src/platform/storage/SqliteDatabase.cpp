#include "platform/storage/SqliteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/storage/DamagedStore.h"

namespace portico::platform {
namespace {

// The files SQLite keeps under the database's name: the database itself, its rollback journal,
// and its write-ahead log with the log's index.
constexpr const char* kDatabaseFiles[] = {"", "-journal", "-wal", "-shm"};

// synchronous=EXTRA as `PRAGMA synchronous` reports it.
constexpr int kSynchronousExtra = 3;

// The first column of the first row of `sql` as an integer; -1 when there is none.
int integerOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  int value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

base::Error failure(int code, std::string text) {
  return base::Error::withDescription(kSQLiteErrorDomain, code, std::move(text));
}

base::Error failureOf(sqlite3* db) {
  return failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

base::Error refused(const std::string& name, const char* why) {
  return failure(SQLITE_CANTOPEN, "unable to open database file: " + name + " " + why);
}

// An open folder, closed when it goes.
struct Folder {
  int fd;
  explicit Folder(const std::filesystem::path& path)
      : fd(::open(path.empty() ? "." : path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// Looks at `name` in `folder` without following a link. The inode of a regular file with one
// name; no value (and no error) when nothing is there; an error for anything else.
base::Result<std::optional<ino_t>> plainFileOrNothing(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ino_t>();
    return refused(name, "cannot be looked at");
  }
  if (S_ISLNK(st.st_mode)) return refused(name, "is a symbolic link");
  if (!S_ISREG(st.st_mode)) return refused(name, "is not a regular file");
  if (st.st_nlink != 1) return refused(name, "has more than one name");
  return std::optional<ino_t>(st.st_ino);
}

// Before a confined open: every file of the database in `folder` is a plain file or missing.
// The database's own inode when it exists.
base::Result<std::optional<ino_t>> lookBeforeOpening(int folder, const std::string& name) {
  std::optional<ino_t> database;
  for (const char* suffix : kDatabaseFiles) {
    auto found = plainFileOrNothing(folder, name + suffix);
    if (!found.ok()) return found.error();
    if (*suffix == '\0') database = *found;
  }
  return database;
}

// After a confined open: the name still is the plain file it was (or, made by the open, is one
// now), and the file SQLite holds is the one the name gives.
base::Status checkAfterOpening(sqlite3* db, int folder, const std::string& name,
                               std::optional<ino_t> before) {
  auto now = plainFileOrNothing(folder, name);
  if (!now.ok()) return now.error();
  if (!*now || (before && **now != *before)) return refused(name, "was replaced while opened");
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
    return refused(name, "was replaced while opened");
  }
  auto after = plainFileOrNothing(folder, name);
  if (!after.ok()) return after.error();
  if (!*after || **after != **now) return refused(name, "was replaced while opened");
  return base::Status::success();
}

}  // namespace

base::Result<sqlite3*> openSqliteDatabase(const std::filesystem::path& path,
                                          const SqliteOpenOptions& options) {
  int flags = SQLITE_OPEN_READWRITE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.noMutex) flags |= SQLITE_OPEN_NOMUTEX;
  std::optional<Folder> folder;
  const std::string name = path.filename().string();
  std::optional<ino_t> before;
  if (options.confined) {
    // SQLite refuses a link anywhere on the path; the looks around its open refuse what its
    // open would follow or block on, and a file swapped in meanwhile.
    flags |= SQLITE_OPEN_NOFOLLOW;
    folder.emplace(path.parent_path());
    if (folder->fd < 0) return refused(path.parent_path().string(), "cannot be opened");
    auto looked = lookBeforeOpening(folder->fd, name);
    if (!looked.ok()) return looked.error();
    before = *looked;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    base::Error error = db ? failureOf(db) : failure(SQLITE_NOMEM, "out of memory");
    sqlite3_close(db);
    return error;
  }
  if (folder) {
    if (base::Status checked = checkAfterOpening(db, folder->fd, name, before); !checked.ok()) {
      sqlite3_close(db);
      return checked.error();
    }
  }
  if (options.busyTimeoutMs > 0) sqlite3_busy_timeout(db, options.busyTimeoutMs);
  // A connection setting, not kept in the file: every connection sets it again.
  if (sqlite3_exec(db, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK ||
      integerOf(db, "PRAGMA synchronous") != kSynchronousExtra) {
    base::Error error = failureOf(db);
    sqlite3_close(db);
    return error;
  }
  return db;
}

size_t longestSqliteDatabasePath() {
  constexpr size_t kJournalSuffix = sizeof "-journal" - 1;
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const size_t longest = vfs != nullptr && vfs->mxPathname > 0 ? vfs->mxPathname : 512;
  return longest > kJournalSuffix ? longest - kJournalSuffix : 0;
}

bool setAsideDamagedSqliteStore(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return true;
  base::Result<sqlite3*> db = openSqliteDatabase(path, {.create = false});
  if (db.ok()) {
    sqlite3_close(*db);
    storeReadable(path);
    return true;
  }
  const int64_t code = db.error().code() & 0xff;
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    (void)setDamagedStoreAside(path, db.error().localizedDescription());  // logged either way
  } else {
    logUnreadableStore(path, db.error().localizedDescription());
  }
  return false;
}

SqliteDurability sqliteDurabilityOf(sqlite3* db) {
  SqliteDurability durability;
  durability.synchronous = integerOf(db, "PRAGMA synchronous");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text != nullptr) durability.journalMode = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(statement);
  return durability;
}

}  // namespace portico::platform
