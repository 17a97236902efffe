#pragma once

#include <filesystem>
#include <string>

#include "base/Result.h"

struct sqlite3;

namespace portico::platform {

// The error domain of a SQLite failure: the code is SQLite's extended result code, the
// description its message.
inline constexpr const char* kSQLiteErrorDomain = "SQLite";

// How openSqliteDatabase() opens a file.
struct SqliteOpenOptions {
  // The file is made when it is missing.
  bool create = true;
  // The connection takes no mutex of its own: its owner uses it on one thread at a time.
  bool noMutex = false;
  // How long a statement waits for a lock another connection holds (sqlite3_busy_timeout),
  // setting up the connection included; 0 fails at once with SQLITE_BUSY.
  int busyTimeoutMs = 0;
  // The file was named by a page: no symbolic link anywhere on its path (the folder given must
  // be one without links), and the database and the files SQLite keeps beside it ("-journal",
  // "-wal", "-shm") are regular files with one name each, inside that folder.
  bool confined = false;
};

// Opens the SQLite database at `path`. Every connection of the application is opened here, so
// that every one commits durably: it runs with synchronous=EXTRA, under which a commit returns
// only once the database file, its journal and (in rollback mode, when the journal is deleted)
// the folder holding them are flushed to the disk, so a committed transaction outlives a power
// cut, not only a crash. (A database a page put in WAL mode keeps it; EXTRA is durable there
// too.)
//
// A confined open looks at the files first, opens with SQLite's no-link rule (its journals are
// never opened through a link either) and then checks that the file SQLite holds is still the
// regular, single-named file in the folder: a link, a FIFO, a device or a hard-linked file is
// refused (SQLITE_CANTOPEN, nothing made outside the folder and nothing opened that could block).
//
// The caller owns the connection and closes it with sqlite3_close(). On failure nothing is left
// open; the error is in kSQLiteErrorDomain. Setting up the connection reads the file's schema,
// so a file that is no database (or a damaged one) fails here already, with SQLITE_NOTADB or
// SQLITE_CORRUPT: the caller sets it aside as it would after a failed statement. Thread-safe.
base::Result<sqlite3*> openSqliteDatabase(const std::filesystem::path& path,
                                          const SqliteOpenOptions& options = {});

// The longest absolute path, in bytes, at which SQLite opens a database: its file system layer
// takes names of at most 512 bytes and keeps room for the rollback journal's "-journal" behind
// the database's name, so 504 with the usual build. A longer path (after SQLite has resolved its
// links) fails to open with SQLITE_CANTOPEN; this holds for the library's other users in the
// process too (WebKit's and libsoup's stores). Thread-safe.
size_t longestSqliteDatabasePath();

// Looks at the SQLite store at `path` before code that is not the application's opens it (WebKit
// keeps the pages' cookies in one, and runs without any when it cannot open it): a file that is
// no database, or a damaged one, is set aside with one log line (see setDamagedStoreAside), so
// that a new store starts; one that cannot be read is logged and left alone. True when the file
// can be used as it is, or there is none.
bool setAsideDamagedSqliteStore(const std::filesystem::path& path);

// What a connection reports of its durability: `PRAGMA synchronous` (3 is EXTRA) and
// `PRAGMA journal_mode`. For tests and diagnostics.
struct SqliteDurability {
  int synchronous = -1;
  std::string journalMode;
};
SqliteDurability sqliteDurabilityOf(sqlite3* db);

}  // namespace portico::platform
