#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace portico::services::startad {

// The start-up advertisement's database "TESSALYDB.db" in the caches folder: the request rows the
// pages store for the advertisement server (welcomeRequestTbl) and one row per advertisement whose
// image has been downloaded completely (welcomeImagesTbl). Every statement operation opens the
// file (creating it and both tables when missing), runs exactly one statement and closes it
// again; no connection stays open between calls, and instances share nothing but the file.
//
// Statements run as given: pages supply some SQL themselves, and running it is their actions'
// job. Every connection refuses ATTACH and DETACH (and with them VACUUM INTO), so no statement can
// create or write a file other than the database. Values from outside (the advertisement server's)
// go in through the bound forms, which bind each value as text to a "?" of the statement.
//
// Failures show only in the results (false, null, an empty array); nothing is logged. Main
// thread only.
class ZDBHelper {
 public:
  // A helper for the database in `cachesDirectory`.
  explicit ZDBHelper(std::filesystem::path cachesDirectory);
  ~ZDBHelper();
  ZDBHelper(const ZDBHelper&) = delete;
  ZDBHelper& operator=(const ZDBHelper&) = delete;

  // The caches folder, a slash and "TESSALYDB.db".
  std::string dbFilePath() const;
  // Opens the file (creating it) and makes sure both tables exist; false when it cannot be
  // opened (nothing is then created). The connection is closed by the operation that opened it.
  bool openDB();
  // Runs the two CREATE statements on `db`; true only when both ran to completion.
  bool create(sqlite3* db);

  // Runs one statement. False when it cannot be prepared (bad SQL, no statement at all, ATTACH or
  // DETACH) or its step reports SQLITE_ERROR or a refusal (SQLITE_AUTH); any other outcome is
  // success. The three names are one operation.
  bool insert(std::string_view sql);
  bool update(std::string_view sql);
  bool remove(std::string_view sql);
  // The same with `values` bound as text to the statement's parameters, in order.
  bool insert(std::string_view sql, std::span<const std::string> values);
  bool remove(std::string_view sql, std::span<const std::string> values);

  // The first result row (column name → value, later columns of the same name replacing earlier
  // ones); null when there is no row, the statement fails or the database cannot be opened.
  base::DictionaryRef query(std::string_view sql);
  base::DictionaryRef query(std::string_view sql, std::span<const std::string> values);
  // Every result row in the order SQLite returns them; an empty array (never null) when there is
  // none or on failure. Rows collected before a failing step stay.
  base::ArrayRef queryList(std::string_view sql);

  // The value of column `index` of the row `statement` stands on: an integer (signed 64-bit), a
  // real, data, a text, or null for NULL and for a value that cannot be read.
  base::Value objectForColumnIndex(int32_t index, sqlite3_stmt* statement);

 private:
  bool run(std::string_view sql, std::span<const std::string> values);
  base::DictionaryRef rowOf(sqlite3_stmt* statement);
  // Prepares `sql` on the open connection and binds `values`; null on failure (the caller still
  // finalizes and closes).
  sqlite3_stmt* prepare(std::string_view sql, std::span<const std::string> values);
  void close();

  std::filesystem::path cachesDirectory_;
  sqlite3* db_ = nullptr;  // open only while one operation runs
};

}  // namespace portico::services::startad
