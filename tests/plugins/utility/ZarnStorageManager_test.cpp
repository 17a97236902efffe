#include "plugins/utility/ZarnStorageManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/SetAside.h"

namespace portico::plugins {
namespace {

using base::Value;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kStorageService = "com.portico.storage";

class ZarnStorageManagerTest : public testing::UtilityFixture {
 protected:
  ZarnStorageManagerTest() { launch(); }

  Answer sql(const std::string& statement, Value fileName = "db") {
    return callOnce(kStorageService, "executeSql",
                    base::makeDictionary({{"fileName", fileName}, {"sql", statement}}));
  }
  Answer batch(const std::string& statements) {
    return callOnce(kStorageService, "executeSqls",
                    base::makeDictionary({{"fileName", "db"}, {"sqls", statements}}));
  }
  std::filesystem::path documents() const { return home() / "Documents"; }
};

TEST_F(ZarnStorageManagerTest, ChangingStatementsAndQueries) {
  EXPECT_TRUE(isAnswer(
      callOnce(kStorageService, "openDatabase", base::makeDictionary({{"fileName", "db"}})), true,
      1, Value("OK")));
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
  EXPECT_TRUE(
      isAnswer(callOnce(kStorageService, "executeSql", base::makeDictionary({{"fileName", "db"}})),
               false, 9, Value("sql is NULL")));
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
  EXPECT_TRUE(
      isAnswer(callOnce(kStorageService, "executeSqls", base::makeDictionary({{"fileName", "db"}})),
               false, 9, Value("sql is null")));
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
  auto plugin =
      std::dynamic_pointer_cast<ZarnStorageManager>(delegate->getCommandInstance(kStorageService));
  ASSERT_NE(plugin, nullptr);
  const Value withNul(std::string("a\0b", 3));
  EXPECT_EQ(plugin->databasePath(&withNul), std::nullopt);
  const Value plain("a b");
  EXPECT_EQ(plugin->databasePath(&plain), documents() / "a b.db");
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
