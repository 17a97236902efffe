#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace portico::testing {

// Records what SQLite asks the file system to make durable, for tests that check a store's
// commits survive a power cut: while it lives, it is the process's default SQLite file system,
// passing every call on to the one it replaced. SQLite removes a rollback journal to commit; with
// synchronous=EXTRA it then syncs the journal's folder (the removal's `syncedFolder`), without it
// the commit may be undone by a power cut. Make one at a time, before the connections to watch
// are opened, and close them before it goes. Thread-safe.
class SqliteSyncRecorder {
 public:
  struct Removal {
    std::string path;
    bool syncedFolder = false;
  };

  SqliteSyncRecorder();
  ~SqliteSyncRecorder();
  SqliteSyncRecorder(const SqliteSyncRecorder&) = delete;
  SqliteSyncRecorder& operator=(const SqliteSyncRecorder&) = delete;

  // The files SQLite removed so far, in order.
  std::vector<Removal> removals() const;
  // The journals SQLite removed so far (names ending in "-journal"), and how many of those
  // removals synced their folder.
  size_t journalRemovals() const;
  size_t durableJournalRemovals() const;

  struct State;

 private:
  State* state_;
};

// What the real sqlite3 program prints for `sql` on the database at `path` (its errors too):
// another reader's view of what a store committed.
std::string sqliteProgram(const std::filesystem::path& path, const std::string& sql);

}  // namespace portico::testing
