#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"

namespace portico::plugins {

// SQLite databases for the pages, kept in the application's Documents folder as
// "<fileName>.db" (service class "ZarnStorageManager"): open (create) a database, run one
// statement and get its rows as JSON text, or run a batch of statements in one transaction. Each
// call opens its own connection and closes it before returning. The page's SQL runs as written
// (running it is the action's job), but it reaches no other file: the name must be a plain file
// name, and each connection refuses ATTACH and VACUUM INTO (no attached databases) and loads no
// extensions. Runs synchronously on the main thread.
class ZarnStorageManager : public container::PTPlugin {
 public:
  explicit ZarnStorageManager(const container::PluginContext& context);

  void openDatabase(base::Array& arguments, base::Dictionary& options);
  void executeSql(base::Array& arguments, base::Dictionary& options);
  void executeSqls(base::Array& arguments, base::Dictionary& options);

  // True for a statement that changes the database or its schema: the text starts, ignoring
  // case, with "alter", "create", "drop", "truncate", "insert", "delete" or "update". Leading
  // white space or a comment makes any statement a query.
  static bool isDLL(std::string_view sql);

  // Documents/<fileName>.db, or empty when `fileName` is not a plain name (missing, not text,
  // empty, ".", "..", or holding "/" or NUL).
  std::optional<std::filesystem::path> databasePath(const base::Value* fileName) const;

 private:
  void answer(const std::string& callbackId, bool success, std::string message);
};

}  // namespace portico::plugins
