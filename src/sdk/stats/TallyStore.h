#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/stats/TallyUser.h"

struct sqlite3;
struct sqlite3_stmt;

namespace portico::platform {
class Clock;
class Sandbox;
class UserDefaults;
}  // namespace portico::platform

namespace portico::sdk::stats {

class TallyConfig;
class TallyEnvironment;
class TallyEvent;
class TallyQueues;

// One stored event row.
struct TallyStoreEvent {
  uint32_t eventId = 0;
  std::string content;
  uint32_t status = 0;  // 1 waiting, 2 being sent
  uint32_t sendCount = 0;
  int64_t ts = 0;
};

// One online configuration (Part of the reply protocol): its type (1 SDK, 2 application), its
// version, its content as compact JSON text and the digest text that came with it.
struct TallyDataConfig {
  uint32_t type = 0;
  uint32_t version = 0;
  std::string content;
  std::string md5;
};

// A value bound to a statement parameter.
using TallySqlValue = std::variant<int64_t, std::string>;

// The statistics event store: the SQLite database ".zuzuriv_tally_analysis.db" in Documents with
// the tables `events`, `user` and `config`. Writes and sends run on the "StatStore" queue; every
// statement runs under one process-wide lock. Values are always bound, never formatted into SQL.
// A database found corrupt is deleted and made anew. Thread-safe.
class TallyStore {
 public:
  // What the store hands on to the parts above it. Both are required.
  struct Uplink {
    // The text `event` is stored as (the event index read, not advanced); empty when it cannot
    // be written as JSON.
    std::function<std::string(TallyEvent& event)> storedText;
    // Sends a batch of event texts; `callback` gets the outcome once (the dispatcher's send).
    std::function<void(std::vector<std::string> texts, std::function<void(bool)> callback)> send;
  };

  // Touches no file: the database and its tables are made by the first use of the store (an old
  // "zuzuriv_tally_analysis.db" is moved onto the new name first). Writes and sends run on
  // `queues`' "StatStore"; `environment` gives a new user row its id and version. Everything
  // given must outlive the store.
  TallyStore(const TallyConfig& config, TallyQueues& queues, const platform::Sandbox& sandbox,
             platform::UserDefaults& defaults, const platform::Clock& clock,
             const TallyEnvironment& environment, Uplink uplink);
  ~TallyStore();
  TallyStore(const TallyStore&) = delete;
  TallyStore& operator=(const TallyStore&) = delete;

  std::filesystem::path databasePath() const;
  // Closes the connection; a later use opens it again.
  void close();
  // Closes and removes the database file.
  void deleteDB();
  // Runs one statement with `values` bound; the SQLite result code, or -1 without a connection.
  // A corrupt database (11, or 26 for a file that is no database) is deleted and recreated.
  int updateDatabase(const char* sql, const std::vector<TallySqlValue>& values = {});

  // Rows with status 1, counted now on the calling thread; 0 without a connection.
  uint32_t getStoredEventsNum();
  // The store's count of waiting events.
  uint32_t storedEventCount() const { return numStoredEvents_.load(); }

  // On "StatStore": every in-flight row (2) back to waiting (1), then recount.
  void launch();
  // On "StatStore": stores the event (unless too long; error events are exempt) and then runs
  // `completion` there, also when nothing was stored.
  void storeEvent(std::shared_ptr<TallyEvent> event, std::function<void()> completion);
  // Appends up to `maxLoadEventCount` waiting rows, oldest first (calling thread).
  void loadCachedEvents(std::vector<TallyStoreEvent>& events);
  // On "StatStore": sends waiting rows in batches through the dispatcher. -1 goes on batch by
  // batch until nothing waits or a send fails; a positive count follows the batch rules.
  void sendCachedEvents(int32_t count);

  // On "StatStore": batch row operations, each batch of more than one row in a transaction.
  void updateEvents(std::vector<TallyStoreEvent> events, uint32_t status);
  void deleteEvents(std::vector<TallyStoreEvent> events, std::function<void()> callback);
  void updateSendFailedEvents(std::vector<TallyStoreEvent> events);

  // On "StatStore": updates the user row (never inserts).
  void storeUser(const TallyUser& user);
  // The user row, created from the environment when the table is empty; waits for "StatStore"
  // (runs in place when called there).
  std::optional<TallyUser> loadUser();
  // On "StatStore": replaces the configuration row of the config's type.
  void storeConfig(const TallyDataConfig& config);
  // Every configuration row in table order (calling thread).
  void loadConfig(const std::function<void(const TallyDataConfig&)>& block);
  // The uid of the user row, or "".
  std::string getTallySharedUDID();

 private:
  using Row = std::vector<std::string>;

  // The connection, opened when there is none; the first ever opening also makes the tables.
  sqlite3* getDBLocked();
  sqlite3* openDBLocked();
  void closeDBLocked();
  void deleteDBLocked();
  // The database does not parse: it is renamed aside (logged) rather than deleted.
  void setAsideLocked();
  void initDBLocked();
  int executeLocked(const char* sql, const std::vector<TallySqlValue>& values,
                    std::vector<Row>* rows);
  int updateLocked(const char* sql, const std::vector<TallySqlValue>& values);
  int query(const char* sql, const std::vector<TallySqlValue>& values, std::vector<Row>& rows);
  uint32_t countWaitingLocked();
  void storeEventNow(TallyEvent& event);
  void sendPass(int32_t count);
  // Runs `statement(event)` for each event, in a transaction for more than one; stops at the
  // first failure. Then recounts.
  void batch(const std::vector<TallyStoreEvent>& events,
             const std::function<int(TallyStoreEvent&)>& statement);
  void updateEventsNow(const std::vector<TallyStoreEvent>& events, uint32_t status);

  const TallyConfig& config_;
  TallyQueues& queues_;
  const platform::Sandbox& sandbox_;
  platform::UserDefaults& defaults_;
  const platform::Clock& clock_;
  const TallyEnvironment& environment_;
  Uplink uplink_;
  bool prepared_ = false;                           // guarded by the store lock
  sqlite3* db_ = nullptr;                           // guarded by the store lock
  sqlite3_stmt* insertEventStatement_ = nullptr;    // guarded by the store lock
  sqlite3_stmt* replaceConfigStatement_ = nullptr;  // guarded by the store lock
  std::atomic<uint32_t> numStoredEvents_{0};
};

}  // namespace portico::sdk::stats
