#include "tests/support/SqliteSyncRecorder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace portico::testing {

struct SqliteSyncRecorder::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  mutable std::mutex mutex;
  std::vector<Removal> removals;  // guarded by mutex
};

namespace {

// The recorder in place; SQLite's file system keeps its own context in pAppData, so the
// recorder is found here.
SqliteSyncRecorder::State* current = nullptr;

int recordDelete(sqlite3_vfs*, const char* path, int syncDir) noexcept {
  SqliteSyncRecorder::State* state = current;
  {
    std::lock_guard lock(state->mutex);
    state->removals.push_back({path != nullptr ? path : "", syncDir != 0});
  }
  return state->base->xDelete(state->base, path, syncDir);
}

bool isJournal(const SqliteSyncRecorder::Removal& removal) {
  const std::string suffix = "-journal";
  return removal.path.size() > suffix.size() &&
         removal.path.compare(removal.path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

SqliteSyncRecorder::SqliteSyncRecorder() : state_(new State) {
  if (current != nullptr) std::abort();  // one at a time
  sqlite3_initialize();
  state_->base = sqlite3_vfs_find(nullptr);
  // Every call but the removal is the replaced file system's own, given this one's record: the
  // replaced one reads its context from pAppData, which is copied with it.
  state_->vfs = *state_->base;
  state_->vfs.zName = "portico-sync-recorder";
  state_->vfs.pNext = nullptr;
  state_->vfs.xDelete = &recordDelete;
  current = state_;
  sqlite3_vfs_register(&state_->vfs, 1);
}

SqliteSyncRecorder::~SqliteSyncRecorder() {
  sqlite3_vfs_unregister(&state_->vfs);
  sqlite3_vfs_register(state_->base, 1);
  current = nullptr;
  delete state_;
}

std::vector<SqliteSyncRecorder::Removal> SqliteSyncRecorder::removals() const {
  std::lock_guard lock(state_->mutex);
  return state_->removals;
}

size_t SqliteSyncRecorder::journalRemovals() const {
  std::vector<Removal> all = removals();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), isJournal));
}

size_t SqliteSyncRecorder::durableJournalRemovals() const {
  std::vector<Removal> all = removals();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const Removal& removal) {
    return isJournal(removal) && removal.syncedFolder;
  }));
}

std::string sqliteProgram(const std::filesystem::path& path, const std::string& sql) {
  std::string command = "sqlite3 '" + path.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace portico::testing
