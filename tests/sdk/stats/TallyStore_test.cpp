/*
 * Exercises the SQLite table in which events wait to be sent, along with the user and
 * configuration rows kept beside them. Writes and sends go through the store's queue, so a test
 * drains it with waitUntilIdle() before looking at the result. Most checks then read the database
 * file over a connection of their own, which catches a store whose counters disagree with its
 * table. A row waits with status 1, is marked 2 while being sent, and leaves the table once
 * delivered or after too many failed attempts.
 */
#include "sdk/stats/TallyStore.h"

#include <sqlite3.h>

#include <fstream>
#include <vector>

#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyHelper.h"
#include "tests/sdk/stats/StatsFixture.h"
#include "tests/support/SetAside.h"
#include "tests/support/SqliteSyncRecorder.h"

namespace portico::sdk::stats {
namespace {

class TallyStoreTest : public StatsFixture {
 protected:
  std::filesystem::path dbPath() { return home() / "Documents" / ".zuzuriv_tally_analysis.db"; }

  // The first column of every row of `sql`, read with SQLite directly.
  std::vector<std::string> column(const std::string& sql) {
    // SQLite may hand back a handle even when opening fails, so the close below runs in both
    // cases. Finalizing a statement that stayed null does nothing.
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(dbPath().c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          // SQLite returns a null pointer for an SQL NULL, from which a string must not be built.
          const unsigned char* text = sqlite3_column_text(statement, 0);
          out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
  }
  int64_t count(const std::string& where = "1") {
    auto rows = column("select count(*) from events where " + where);
    // count(*) gives one row even for an empty table, so no row means the query itself failed. -1
    // keeps a missing table from passing as an empty one.
    return rows.empty() ? -1 : std::stoll(rows[0]);
  }

  std::shared_ptr<TallyCustomEvent> event(const std::string& id, int64_t ts = kNoon) {
    auto e = std::make_shared<TallyCustomEvent>(*clock_);
    e->eventID = id;
    e->ts = static_cast<uint32_t>(ts);
    return e;
  }
  void store(std::shared_ptr<TallyEvent> e) {
    context().store().storeEvent(std::move(e), {});
    // Without the wait, a count taken right after this call could miss the row.
    context().waitUntilIdle();
  }
};

TEST_F(TallyStoreTest, OverCapacityTheOldestSecondGoesAndTheCountFollowsTheTable) {
  TallyContext& context = start(false);
  context.config().setMaxStoreEventCount(1024);
  TallyStore& store = context.store();
  // Two events share the oldest second and the other 1022 come five seconds later, filling the
  // table to its limit exactly.
  for (int i = 0; i < 1024; ++i)
    store.storeEvent(event("e" + std::to_string(i), kNoon + (i < 2 ? 0 : 5)), {});
  context.waitUntilIdle();
  EXPECT_EQ(store.storedEventCount(), 1024u);
  EXPECT_EQ(count(), 1024);

  store.storeEvent(event("e1024", kNoon + 9), {});
  context.waitUntilIdle();
  // 1024 - 2 + 1 = 1023: room is made by whole seconds, so an insertion at the limit can shrink
  // the table.
  EXPECT_EQ(count(), 1023);  // both rows of the oldest second went, one came
  EXPECT_EQ(count("ts = " + std::to_string(kNoon)), 0);
  // The cached count has to drop by the number of rows really deleted; assuming one for one would
  // leave it at 1024.
  EXPECT_EQ(store.storedEventCount(), 1023u);

  store.storeEvent(event("e1025", kNoon + 9), {});
  context.waitUntilIdle();
  EXPECT_EQ(count(), 1024);  // nothing more was deleted
  EXPECT_EQ(store.storedEventCount(), 1024u);
}

TEST_F(TallyStoreTest, TheLengthLimitSparesErrorEvents) {
  TallyContext& context = start(false);
  auto e = event("limit");
  // Measuring the event's own JSON puts the limit exactly on the boundary: a text of `length`
  // characters is stored, and with the limit one lower the same text is refused.
  size_t length = e->toJsonString(context.eventSources(), false).size();
  context.config().setMaxReportEventLength(static_cast<uint32_t>(length));
  store(e);
  EXPECT_EQ(count(), 1);
  context.config().setMaxReportEventLength(static_cast<uint32_t>(length - 1));
  store(event("limit"));
  EXPECT_EQ(count(), 1);
  auto error = std::make_shared<TallyErrorEvent>(*clock_);
  // Far above the limit in force, yet stored, because error events are exempt from it.
  error->error = std::string(5000, 'x');
  store(error);
  EXPECT_EQ(count(), 2);
  // An event that cannot be written as JSON is not stored as an empty text.
  auto broken = event("broken");
  // A date has no JSON form, so the event's text comes out empty. An empty text would pass the
  // length limit, which is why it needs a refusal of its own.
  broken->kvs = base::Dictionary::make({{"d", base::Value(base::Date{1})}});
  store(broken);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("content = ''"), 0);
}

TEST_F(TallyStoreTest, FailedBatchesCountAttemptsAndTheTenthDeletes) {
  TallyContext& context = start(false);
  server_.setReply({500, "no"});
  store(event("a"));
  // Each pass fails with status 500, raises send_count by one and puts the row back to status 1,
  // so that the next pass picks it up. With the default of 10 attempts, nine failures keep the row
  // and the tenth removes it.
  for (int attempt = 1; attempt <= 9; ++attempt) {
    context.store().sendCachedEvents(-1);
    context.waitUntilIdle();
    EXPECT_EQ(column("select send_count from events"),
              std::vector<std::string>{std::to_string(attempt)});
    EXPECT_EQ(column("select status from events"), std::vector<std::string>{"1"});
  }
  context.store().sendCachedEvents(-1);
  context.waitUntilIdle();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(server_.reportCount(), 10u);
  EXPECT_TRUE(server_.problems().empty());
}

TEST_F(TallyStoreTest, LaunchMakesInFlightRowsSendableAgain) {
  TallyContext& context = start(false);
  store(event("a"));
  store(event("b"));
  // Imitates a run that ended in the middle of a send. Rows in flight are not counted as waiting,
  // hence the 0 below; without launch() they would stay stuck in that state.
  context.store().updateDatabase("update events set status = 2");
  EXPECT_EQ(context.store().getStoredEventsNum(), 0u);
  TallyContext& next = start(false);
  next.store().launch();
  next.waitUntilIdle();
  EXPECT_EQ(count("status = 1"), 2);
  EXPECT_EQ(next.store().storedEventCount(), 2u);
}

TEST_F(TallyStoreTest, TheOldFileNameIsMovedOntoTheNewOne) {
  {
    start(false);
    store(event("old"));
  }
  // The context has to go first, so that the database is no longer open when its file is renamed.
  context_.reset();
  std::filesystem::rename(dbPath(), dbPath().parent_path() / "zuzuriv_tally_analysis.db");
  // With a file already under the new name, the move has to replace it. The one event found
  // afterwards shows that the old content won.
  std::ofstream(dbPath()) << "a newer file that the old one replaces";
  TallyContext& context = start(false);
  EXPECT_EQ(context.store().getStoredEventsNum(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dbPath().parent_path() / "zuzuriv_tally_analysis.db"));
}

TEST_F(TallyStoreTest, ACorruptFileIsKeptAsideAndANewOneStarted) {
  std::filesystem::create_directories(dbPath().parent_path());
  {
    std::ofstream file(dbPath(), std::ios::binary);
    // Two blocks of a repeated byte lack the header that SQLite expects at the start of a
    // database.
    file << std::string(8192, '\x5a');
  }
  TallyContext& context = start(false);
  context.store().launch();  // its update finds the file corrupt
  context.waitUntilIdle();
  store(event("fresh"));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(context.store().getStoredEventsNum(), 1u);
  // The damaged file is still there, beside the new one, as it was.
  std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(dbPath());
  ASSERT_EQ(asides.size(), 1u);
  // The size is unchanged, so the damaged file was moved and not truncated or written to.
  EXPECT_EQ(std::filesystem::file_size(asides[0]), 8192u);
}

// A stored event is durable once stored: every commit of the store's connection syncs the
// folder of the journal it removes, and the real sqlite3 program reads the event.
TEST_F(TallyStoreTest, AStoredEventIsDurable) {
  // Declared before the context so that it is already in place when the store opens its
  // connection.
  portico::testing::SqliteSyncRecorder recorder;
  TallyContext& context = start(false);
  store(event("kept"));
  context.store().close();  // its connection goes before the recorder
  // Checked first, since with no journal removed at all the equality below would hold as 0 == 0
  // and prove nothing.
  EXPECT_GT(recorder.journalRemovals(), 0u);
  EXPECT_EQ(recorder.durableJournalRemovals(), recorder.journalRemovals());
  EXPECT_EQ(portico::testing::sqliteProgram(dbPath(), "select count(*) from events"), "1\n");
}

TEST_F(TallyStoreTest, TextsAreBoundNeverFormattedIntoStatements) {
  // Pasted into a statement, this text would end the string literal and drop the events table. The
  // final store and count show that the table survived.
  const std::string uid = "'); drop table events; --";
  TallyContext& context = start(false);
  context.store().updateDatabase("delete from user");
  context.store().updateDatabase("insert into user values(?, ?, ?, ?)",
                                 {uid, int64_t{0}, std::string("1.0'"), int64_t{kNoon}});
  EXPECT_EQ(context.store().getTallySharedUDID(), uid);
  auto user = context.store().loadUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, uid);
  EXPECT_EQ(user->appVer, "1.0'");
  user->userType = 5;
  user->appVer = "x'y";
  context.store().storeUser(*user);
  context.waitUntilIdle();
  EXPECT_EQ(context.store().loadUser()->appVer, "x'y");
  store(event("still here"));
  EXPECT_EQ(count(), 1);
}

TEST_F(TallyStoreTest, TimesBeyond2038SurviveTheTable) {
  TallyContext& context = start(false);
  // A signed 32-bit integer ends at 2147483647 and would turn 3000000000 into -1294967296. The
  // value fits the event's unsigned field and has to come back unchanged from the table too.
  store(event("late", int64_t{3000000000}));
  std::vector<TallyStoreEvent> loaded;
  context.store().loadCachedEvents(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].ts, int64_t{3000000000});
}

TEST_F(TallyStoreTest, ConcurrentPassesNeverSendARowTwice) {
  TallyContext& context = start(false);
  for (int i = 0; i < 70; ++i)
    context.store().storeEvent(event("e" + std::to_string(i), kNoon + i), {});
  context.waitUntilIdle();
  // Four passes are requested back to back, so later ones start while rows may still be in flight.
  // Marking rows as being sent is what keeps them from being picked twice.
  for (int i = 0; i < 4; ++i) context.store().sendCachedEvents(-1);
  context.waitUntilIdle();
  auto events = server_.events();
  EXPECT_EQ(events.size(), 70u);
  std::set<std::string> ids;
  for (auto& e : events) ids.emplace(*e->get("ei").asString());
  // Total and distinct ids are both 70, which rules out lost events as well as repeated ones.
  EXPECT_EQ(ids.size(), 70u);
  EXPECT_EQ(count(), 0);
  // Batches of at most 30, oldest first.
  auto reports = server_.reports();
  // 70 events in batches of 30 need at least three reports: 30, 30 and 10.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0].events->count(), 30u);
  EXPECT_EQ(reports[0].events->at(0).asDictionary()->get("ei"), base::Value("e0"));
}

TEST_F(TallyStoreTest, ConfigurationsReplaceTheRowOfTheirType) {
  TallyContext& context = start(false);
  context.store().storeConfig({1, 1, R"({"rs":2})", "m1"});
  context.store().storeConfig({2, 4, R"({"a":"b"})", ""});
  context.store().storeConfig({1, 2, R"({"rs":4})", "m2"});
  context.waitUntilIdle();
  std::vector<TallyDataConfig> rows;
  context.store().loadConfig([&](const TallyDataConfig& c) { rows.push_back(c); });
  ASSERT_EQ(rows.size(), 2u);
  // 1 + 2 = 3 shows one row of each type without assuming an order. The second configuration of
  // type 1 replaced the first one whole: version, content and checksum.
  EXPECT_EQ(rows[0].type + rows[1].type, 3u);
  for (auto& row : rows) {
    if (row.type == 1) {
      EXPECT_EQ(row.version, 2u);
      EXPECT_EQ(row.content, R"({"rs":4})");
      EXPECT_EQ(row.md5, "m2");
    }
  }
}

}  // namespace
}  // namespace portico::sdk::stats
