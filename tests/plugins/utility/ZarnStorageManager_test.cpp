#include "plugins/utility/ZarnStorageManager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/PluginResult.h"
#include "container/json/JSON.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/SetAside.h"
#include "tests/support/SqliteSyncRecorder.h"

namespace portico::plugins {
namespace {

using base::Value;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kStorageService = "com.portico.storage";

using portico::testing::sqliteProgram;

constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

class ZarnStorageManagerTest : public testing::UtilityFixture {
 protected:
  ZarnStorageManagerTest() { launch(); }

  // The one answer to a call, answered at once (a refused argument) or later from the worker.
  Answer answered(std::string_view action, Value options) {
    std::vector<Answer> answers = call(kStorageService, action, std::move(options));
    if (answers.empty()) answers = awaitAnswers(1);
    EXPECT_EQ(answers.size(), 1u) << action;
    return answers.empty() ? Answer{} : answers.front();
  }
  Answer sql(const std::string& statement, Value fileName = "db") {
    return answered("executeSql",
                    base::makeDictionary({{"fileName", fileName}, {"sql", statement}}));
  }
  Answer batch(const std::string& statements, Value fileName = "db") {
    return answered("executeSqls",
                    base::makeDictionary({{"fileName", fileName}, {"sqls", statements}}));
  }
  Answer open(Value fileName) {
    return answered("openDatabase", base::makeDictionary({{"fileName", fileName}}));
  }
  std::shared_ptr<ZarnStorageManager> plugin() {
    return std::dynamic_pointer_cast<ZarnStorageManager>(
        delegate->getCommandInstance(kStorageService));
  }
  std::filesystem::path documents() const { return home() / "Documents"; }
};

TEST_F(ZarnStorageManagerTest, ChangingStatementsAndQueries) {
  EXPECT_TRUE(isAnswer(open("db"), true, 1, Value("OK")));
  EXPECT_TRUE(std::filesystem::exists(documents() / "db.db"));
  EXPECT_TRUE(isAnswer(sql("CREATE TABLE t (a INTEGER, b TEXT)"), true, 1, Value("OK")));
  EXPECT_TRUE(isAnswer(sql("insert into t values (1, 'x')"), true, 1, Value("OK")));
  EXPECT_TRUE(isAnswer(sql("UPDATE t SET a = 2"), true, 1, Value("OK")));
  EXPECT_TRUE(isAnswer(sql("update t set a = 3"), true, 1, Value("OK")));
  // Leading white space takes the query path; the statement is still carried out.
  EXPECT_TRUE(isAnswer(sql("  update t set a = 4"), true, 1, Value("[]")));
  EXPECT_TRUE(isAnswer(sql("SELECT a, b FROM t"), true, 1, Value(R"([{"a":"4","b":"x"}])")));
  EXPECT_TRUE(isAnswer(sql("SELECT 1 AS n"), true, 1, Value(R"([{"n":"1"}])")));
  EXPECT_TRUE(isAnswer(sql("SELECT NULL AS n, 'a\"b' AS n2"), true, 1,
                       Value(R"([{"n":null,"n2":"a\"b"}])")));
  EXPECT_TRUE(isAnswer(sql("SELECT 1 AS n, 2 AS n"), true, 1, Value(R"([{"n":"2"}])")));
  EXPECT_TRUE(isAnswer(sql("SELECT * FROM t WHERE a > 100"), true, 1, Value("[]")));
  EXPECT_TRUE(isAnswer(sql("SELECT * FROM missing"), false, 9, Value("no such table: missing")));
  EXPECT_TRUE(
      isAnswer(sql("INSERT INTO missing VALUES (1)"), false, 9, Value("no such table: missing")));
  EXPECT_TRUE(isAnswer(sql(""), false, 9, Value("sql is NULL")));
  EXPECT_TRUE(isAnswer(answered("executeSql", base::makeDictionary({{"fileName", "db"}})), false, 9,
                       Value("sql is NULL")));
}

TEST_F(ZarnStorageManagerTest, BatchesAreOneTransaction) {
  ASSERT_TRUE(sql("CREATE TABLE t (a INTEGER, b TEXT)").success);
  EXPECT_TRUE(isAnswer(batch("INSERT INTO t VALUES (1, 'x');INSERT INTO t VALUES (2, 'y');"), true,
                       1, Value("OK")));
  EXPECT_TRUE(isAnswer(sql("SELECT count(*) AS c FROM t"), true, 1, Value(R"([{"c":"2"}])")));
  // The second statement fails: neither row stays (read through a new connection).
  EXPECT_TRUE(isAnswer(batch("INSERT INTO t VALUES (3, 'z');INSERT INTO nowhere VALUES (4)"), false,
                       9, Value("no such table: nowhere")));
  EXPECT_TRUE(isAnswer(sql("SELECT count(*) AS c FROM t"), true, 1, Value(R"([{"c":"2"}])")));
  // A ";" inside a literal splits the statement.
  EXPECT_FALSE(batch("INSERT INTO t VALUES (5, 'a;b')").success);
  EXPECT_TRUE(isAnswer(sql("SELECT count(*) AS c FROM t"), true, 1, Value(R"([{"c":"2"}])")));
  EXPECT_TRUE(isAnswer(answered("executeSqls", base::makeDictionary({{"fileName", "db"}})), false,
                       9, Value("sql is null")));
}

TEST_F(ZarnStorageManagerTest, OnlyPlainNamesInDocumentsAreOpened) {
  const Value names[] = {"../x", "a/b", "", ".", "..", 42, Value()};
  for (const Value& name : names) {
    SCOPED_TRACE(name.debugDescription());
    base::DictionaryRef options = base::Dictionary::make();
    if (!name.isNull()) options->set("fileName", name);
    EXPECT_TRUE(isAnswer(callOnce(kStorageService, "openDatabase", Value(options)), false, 9,
                         Value("Error")));
    options->set("sql", "CREATE TABLE t (a)");
    EXPECT_TRUE(isAnswer(callOnce(kStorageService, "executeSql", Value(options)), false, 9,
                         Value("Open Database Error")));
    options->set("sqls", "CREATE TABLE t (a)");
    EXPECT_TRUE(isAnswer(callOnce(kStorageService, "executeSqls", Value(options)), false, 9,
                         Value("Open Database Error")));
  }
  ASSERT_NE(plugin(), nullptr);
  const Value withNul(std::string("a\0b", 3));
  EXPECT_EQ(plugin()->databasePath(&withNul), std::nullopt);
  const Value plain("a b");
  EXPECT_EQ(plugin()->databasePath(&plain), documents() / "a b.db");
  EXPECT_FALSE(std::filesystem::exists(home() / "x.db"));
  EXPECT_FALSE(std::filesystem::exists(documents() / ".db"));
  EXPECT_TRUE(!std::filesystem::exists(documents()) || std::filesystem::is_empty(documents()));
}

TEST_F(ZarnStorageManagerTest, PageSqlReachesNoOtherFile) {
  const std::string other = (home() / "other.db").string();
  EXPECT_TRUE(isAnswer(sql("ATTACH DATABASE '" + other + "' AS o"), false, 9,
                       Value("too many attached databases - max 0")));
  ASSERT_TRUE(sql("CREATE TABLE t (a)").success);
  Answer vacuum = sql("VACUUM INTO '" + other + "'");
  EXPECT_FALSE(vacuum.success);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(sql("SELECT load_extension('/nonexistent/ext')").success);
}

// The rows reach the page as the JSON encoder writes texts, whatever they hold: quotes,
// backslashes and controls escaped, letters beyond ASCII as they are, what is not UTF-8 as "?",
// long texts across the writer's pieces, the extreme integers, reals, nulls, odd column names and
// the rows of several statements in one list. The expected message is the encoder's text of the
// rows as SQLite itself gives them.
TEST_F(ZarnStorageManagerTest, QueryRowsAreWrittenAsTheEncoderWritesThem) {
  ASSERT_TRUE(sql("CREATE TABLE t (k INTEGER, v)").success);
  // A sequence across the first piece's end, then quotes to the second's.
  const std::string straddling =
      "'" + std::string(4095, 'x') + "\xC3\xA9' || replace(printf('%.5000c', 'x'), 'x', '\"')";
  const std::string values[] = {"'plain'",
                                "'a\"b\\c/d'",
                                "char(1, 9, 10, 13, 8, 12, 31, 127)",
                                "'\xC3\xA9\xE5\x90\x8D\xF0\x9F\x98\x80'",
                                "CAST(x'C3' AS TEXT)",
                                "CAST(x'C0AF' AS TEXT)",
                                "CAST(x'EDA080' AS TEXT)",
                                "CAST(x'F4908080' AS TEXT)",
                                "CAST(x'61FF62E282' AS TEXT)",
                                "CAST(x'80C3A9' AS TEXT)",
                                "'" + std::string(100, '\\') + "'",
                                "replace(printf('%.9000c', 'x'), 'x', 'a\"')",
                                straddling,
                                "NULL",
                                "-9223372036854775808",
                                "9223372036854775807",
                                "0",
                                "1.5",
                                "-2.5e300",
                                "0.1",
                                "x'00'"};
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(sql("INSERT INTO t VALUES (" + std::to_string(i) + ", " + values[i] + ")").success)
        << values[i];
  }
  const std::string query =
      "SELECT k, v FROM t ORDER BY k; SELECT 1 AS \"\", 2 AS \"a\"\"b\\\", 3 AS \"\xC3\xA9\", "
      "4 AS \"\xFF\", 5 AS k, 6 AS k";
  // The oracle: every statement's rows as SQLite gives their texts, written by the encoder.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((documents() / "db.db").c_str(), &db), SQLITE_OK);
  std::vector<Value> rows;
  for (const char* next = query.c_str(); *next != '\0';) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, next, -1, &statement, &next), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      base::DictionaryRef row = base::Dictionary::make();
      std::vector<std::string> order;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        Value value =
            text == nullptr
                ? Value()
                : Value(std::in_place_type<std::string>, reinterpret_cast<const char*>(text),
                        static_cast<size_t>(sqlite3_column_bytes(statement, i)));
        std::string name = sqlite3_column_name(statement, i);
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
        row->set(name, std::move(value));
      }
      std::string text = "{";
      for (const std::string& name : order) {
        if (text.size() > 1) text += ",";
        text += *container::json::JSONString(Value(name)) + ":" +
                (row->find(name)->isNull() ? std::string("null")
                                           : *container::json::JSONString(*row->find(name)));
      }
      rows.push_back(Value(text + "}"));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  std::string expected = "[";
  for (const Value& row : rows) {
    if (expected.size() > 1) expected += ",";
    expected += *row.asString();
  }
  expected += "]";
  ASSERT_EQ(rows.size(), std::size(values) + 1);
  Answer answer = sql(query);
  EXPECT_TRUE(isAnswer(answer, true, 1, Value(expected)));
  // Byte for byte what the container writes for that message: the escapes of the script's own
  // string are the encoder's too, not only ones that decode alike.
  EXPECT_NE(answer.script.find(container::PluginResult::resultWithStatus(
                                   container::CommandStatus::OK, Value(expected))
                                   .toSuccessCallbackString(answer.callbackId)),
            std::string::npos);
}

// A page's database that is no database: its statements are answered with SQLite's error, the
// file is kept aside as it was, and the page's next call starts a new database.
TEST_F(ZarnStorageManagerTest, ADamagedDatabaseIsAnsweredWithTheErrorAndKeptAside) {
  std::filesystem::create_directories(documents());
  const std::string garbage(4096, 'q');
  std::ofstream(documents() / "db.db", std::ios::binary) << garbage;
  EXPECT_TRUE(isAnswer(sql("CREATE TABLE t (a)"), false, 9, Value("file is not a database")));
  std::vector<std::filesystem::path> asides =
      portico::testing::setAsideCopies(documents() / "db.db");
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(portico::testing::contentOf(asides[0]), garbage);
  EXPECT_TRUE(isAnswer(sql("CREATE TABLE t (a)"), true, 1, Value("OK")));
  EXPECT_TRUE(
      isAnswer(batch("insert into t values (1);insert into t values (2)"), true, 1, Value("OK")));
  EXPECT_TRUE(isAnswer(sql("SELECT count(*) AS n FROM t"), true, 1, Value(R"([{"n":"2"}])")));
}

// Links and odd files another program planted under a page's database name are never opened:
// nothing is created outside Documents, an outside database is neither read nor changed, and a
// FIFO does not hold the worker.
TEST_F(ZarnStorageManagerTest, PlantedLinksAndOddFilesAreNeverOpened) {
  std::filesystem::create_directories(documents());
  const std::filesystem::path outside = home() / "outside";
  std::filesystem::create_directories(outside);
  const std::filesystem::path real = outside / "real.db";
  ASSERT_EQ(sqliteProgram(real, "CREATE TABLE t (a); INSERT INTO t VALUES ('secret');"), "");
  std::filesystem::create_symlink(outside / "made.db", documents() / "dangling.db");
  std::filesystem::create_symlink(real, documents() / "linked.db");
  std::filesystem::create_hard_link(real, documents() / "hard.db");
  ASSERT_EQ(::mkfifo((documents() / "fifo.db").c_str(), 0600), 0);
  ASSERT_TRUE(sql("CREATE TABLE t (a)", "journal").success);
  std::filesystem::create_symlink(outside / "made.db-journal", documents() / "journal.db-journal");
  for (const char* name : {"dangling", "linked", "hard", "fifo", "journal"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isAnswer(open(name), false, 9, Value("Error")));
    EXPECT_TRUE(isAnswer(sql("SELECT a FROM t", name), false, 9, Value("Open Database Error")));
    EXPECT_TRUE(isAnswer(sql("INSERT INTO t VALUES ('page')", name), false, 9,
                         Value("Open Database Error")));
    EXPECT_TRUE(isAnswer(batch("INSERT INTO t VALUES ('page')", name), false, 9,
                         Value("Open Database Error")));
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "made.db"));
  EXPECT_FALSE(std::filesystem::exists(outside / "made.db-journal"));
  EXPECT_EQ(sqliteProgram(real, "SELECT a FROM t"), "secret\n");
}

// The page's SQL runs on the plug-in's worker, never on the main thread, and a statement that
// never ends is interrupted at the call's time limit and answered with the plug-in's error; a
// batch holding one is rolled back, and the page's next call is served.
TEST_F(ZarnStorageManagerTest, AnEndlessStatementIsInterruptedOffTheMainThread) {
  ASSERT_TRUE(sql("CREATE TABLE t (a)").success);
  plugin()->setLimits({.time = std::chrono::milliseconds(200)});
  // The call returns at once, with the answer still to come.
  EXPECT_TRUE(call(kStorageService, "executeSql",
                   base::makeDictionary({{"fileName", "db"}, {"sql", kEndless}}))
                  .empty());
  EXPECT_TRUE(isAnswer(awaitAnswers(1).front(), false, 9, Value("interrupted")));
  EXPECT_TRUE(isAnswer(batch(std::string("INSERT INTO t VALUES (1);") + kEndless), false, 9,
                       Value("interrupted")));
  EXPECT_TRUE(isAnswer(sql("SELECT count(*) AS n FROM t"), true, 1, Value(R"([{"n":"0"}])")));
}

// A query whose rows grow without end is stopped at the size limit, long before its time runs
// out, and answered with the plug-in's error.
TEST_F(ZarnStorageManagerTest, AQueryWhoseRowsNeverEndIsStoppedAtTheSizeLimit) {
  plugin()->setLimits({.time = std::chrono::hours(1), .resultBytes = 64 << 10});
  EXPECT_TRUE(isAnswer(
      sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"), false,
      9, Value(ZarnStorageManager::kResultTooLarge)));
  EXPECT_TRUE(isAnswer(sql("SELECT 1 AS n"), true, 1, Value(R"([{"n":"1"}])")));
}

// A statement still running when the plug-in goes is interrupted: the application (here the
// fixture) ends without waiting for it.
TEST_F(ZarnStorageManagerTest, AStatementStillRunningEndsWithThePlugin) {
  EXPECT_TRUE(call(kStorageService, "executeSql",
                   base::makeDictionary({{"fileName", "db"}, {"sql", kEndless}}))
                  .empty());
}

// An answered change is durable: the plug-in's connections run synchronous=EXTRA (as the page's
// own PRAGMA reads back), each commit syncs the journal's folder, and the real sqlite3 program
// reads what was answered.
TEST_F(ZarnStorageManagerTest, AnAnsweredChangeIsDurable) {
  portico::testing::SqliteSyncRecorder recorder;
  EXPECT_TRUE(isAnswer(sql("PRAGMA synchronous"), true, 1, Value(R"([{"synchronous":"3"}])")));
  EXPECT_TRUE(
      isAnswer(sql("PRAGMA journal_mode"), true, 1, Value(R"([{"journal_mode":"delete"}])")));
  ASSERT_TRUE(sql("CREATE TABLE t (a)").success);
  ASSERT_TRUE(batch("INSERT INTO t VALUES ('one');INSERT INTO t VALUES ('two')").success);
  EXPECT_EQ(recorder.journalRemovals(), 2u);
  EXPECT_EQ(recorder.durableJournalRemovals(), 2u);
  EXPECT_EQ(sqliteProgram(documents() / "db.db", "SELECT a FROM t"), "one\ntwo\n");
}

TEST(ZarnStorageManagerKindTest, ChangingStatementsByPrefix) {
  for (const char* changing :
       {"ALTER TABLE t ADD b", "Create table x(a)", "DROP TABLE t", "truncate t",
        "INSERT INTO t VALUES(1)", "delete from t", "Update t set a=1", "UPDATEx"}) {
    EXPECT_TRUE(ZarnStorageManager::isDLL(changing)) << changing;
  }
  for (const char* query : {"SELECT 1", " UPDATE t SET a=1", "-- c\nDELETE FROM t", "", "upd",
                            "replace into t values(1)", "VACUUM"}) {
    EXPECT_FALSE(ZarnStorageManager::isDLL(query)) << query;
  }
}

}  // namespace
}  // namespace portico::plugins
