#include "services/startad/ZDBHelper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SetAside.h"
#include "tests/support/SqliteSyncRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::services::startad {
namespace {

using base::Value;

using portico::testing::sqliteProgram;

class ZDBHelperTest : public ::testing::Test {
 protected:
  ZDBHelperTest() { std::filesystem::create_directories(caches()); }
  std::filesystem::path caches() const { return temp.path() / "Library" / "Caches"; }
  std::filesystem::path file() const { return caches() / "TESSALYDB.db"; }

  portico::testing::TempDir temp;
  ZDBHelper db{caches()};
};

TEST_F(ZDBHelperTest, TheFirstQueryCreatesTheFileWithExactlyTheTwoTables) {
  EXPECT_EQ(db.dbFilePath(), caches().string() + "/TESSALYDB.db");
  ASSERT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(db.query("select * from welcomeRequestTbl where id='adRequest'"), nullptr);
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(sqliteProgram(file(), "select sql from sqlite_master order by name"),
            "CREATE TABLE welcomeImagesTbl(id,downloadUrl,imageName,startTime,endTime,"
            "cancelTimeout,swiperCancelBtn,swiperChangeBtn,changeUrl)\n"
            "CREATE TABLE welcomeRequestTbl(id,url,actionType,actionCode,areaCode,number,"
            "numberType,channelCode,brand,platform,systemVersion,appVersion)\n");
}

// Another process reading the file (a backup tool) holds its lock for a moment: a write made
// meanwhile waits for it instead of being lost ("database is locked").
TEST_F(ZDBHelperTest, AWriteWaitsForAnotherConnectionsReadToEnd) {
  ASSERT_EQ(db.query("select * from welcomeImagesTbl"), nullptr);  // made
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* reading = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "select count(*) from welcomeImagesTbl", -1, &reading,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "begin", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // its shared lock held from here
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_finalize(reading);
    sqlite3_exec(reader, "commit", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(db.insert("insert into welcomeImagesTbl(id) values('kept')"));
  ends.join();
  sqlite3_close(reader);
  EXPECT_TRUE(db.query("select * from welcomeImagesTbl where id='kept'"));
}

TEST_F(ZDBHelperTest, RowsComeBackWithTheirColumnTypesAndNulls) {
  ASSERT_TRUE(
      db.insert("insert into welcomeImagesTbl(id,downloadUrl,startTime,endTime,changeUrl) "
                "values('a','http://x/a.png',12,2.5,x'00ff')"));
  ASSERT_TRUE(db.insert("insert into welcomeImagesTbl(id) values('b')"));
  ASSERT_TRUE(db.insert("insert into welcomeImagesTbl(id) values('a')"));

  // The first of several matching rows; every column present, NULL ones as null.
  base::DictionaryRef row = db.query("select * from welcomeImagesTbl where id='a'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->count(), 9u);
  EXPECT_EQ(row->get("downloadUrl"), Value("http://x/a.png"));
  EXPECT_EQ(row->get("startTime").asInt64(), 12);
  EXPECT_EQ(row->get("endTime"), Value(2.5));
  EXPECT_EQ(row->get("changeUrl"), Value(base::Bytes{0x00, 0xff}));
  ASSERT_TRUE(row->contains("imageName"));
  EXPECT_TRUE(row->get("imageName").isNull());

  base::ArrayRef rows = db.queryList("select id from welcomeImagesTbl");
  ASSERT_EQ(rows->count(), 3u);
  EXPECT_EQ(rows->at(1).asDictionary()->get("id"), Value("b"));
  // A later column of the same name replaces an earlier one.
  EXPECT_EQ(db.query("select 1 as x, 2 as x")->get("x").asInt64(), 2);
}

TEST_F(ZDBHelperTest, FailuresGiveNoRowsAndTheStepRuleDecidesStatements) {
  struct Case {
    const char* sql;
    bool ok;
  };
  const Case statements[] = {
      {"insert into welcomeRequestTbl(id) values('adRequest')", true},
      {"update welcomeRequestTbl set url='u' where id='nothing'", true},  // touches no row
      {"select * from welcomeRequestTbl", true},                          // a row is no failure
      {"insert into nowhere values(1)", false},                           // does not prepare
      {"insert into welcomeRequestTbl(id) values('it's')", false},        // a broken literal
      {"", false},                                                        // no statement
      {"select abs(-9223372036854775807 - 1)", false},  // prepares, steps to SQLITE_ERROR
  };
  for (const Case& c : statements) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db.update(c.sql), c.ok);
  }
  EXPECT_EQ(db.query("select * from welcomeRequestTbl where id='none'"), nullptr);
  for (const char* sql : {"select * from welcomeImagesTbl", "select * from nowhere", "not sql"}) {
    base::ArrayRef rows = db.queryList(sql);
    ASSERT_TRUE(rows) << sql;
    EXPECT_TRUE(rows->empty()) << sql;
  }

  // A caches folder that is a file cannot hold the database.
  std::filesystem::path blocked = temp.path() / "blocked";
  std::ofstream(blocked) << "x";
  ZDBHelper unopenable(blocked);
  EXPECT_FALSE(unopenable.openDB());
  EXPECT_FALSE(unopenable.insert("insert into welcomeRequestTbl(id) values('a')"));
  EXPECT_EQ(unopenable.query("select 1"), nullptr);
  EXPECT_TRUE(unopenable.queryList("select 1")->empty());
}

// A statement that steps to anything but its end did not change the file: a database held by
// another connection (SQLITE_BUSY) is such a failure, as a full disk or a read-only home is. A
// file that is no database is set aside, never written over.
TEST_F(ZDBHelperTest, AWriteTheFileDidNotTakeFailsAndADamagedFileIsSetAside) {
  ASSERT_TRUE(db.insert("insert into welcomeRequestTbl(id) values('first')"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(db.insert("insert into welcomeRequestTbl(id) values('second')"));
  const std::string values[] = {"third"};
  EXPECT_FALSE(db.insert("insert into welcomeRequestTbl(id) values(?)", values));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(sqliteProgram(file(), "select id from welcomeRequestTbl"), "first\n");

  const std::string garbage(4096, 'x');
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << garbage;
  EXPECT_TRUE(db.insert("insert into welcomeRequestTbl(id) values('after')"));
  EXPECT_EQ(sqliteProgram(file(), "select id from welcomeRequestTbl"), "after\n");
  std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(file());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(portico::testing::contentOf(asides[0]), garbage);
}

// A change is durable when it returns: the commit syncs the folder of the journal it removes,
// and the real sqlite3 program reads it.
TEST_F(ZDBHelperTest, AChangeIsDurableWhenItReturns) {
  portico::testing::SqliteSyncRecorder recorder;
  ASSERT_TRUE(db.insert("insert into welcomeRequestTbl(id) values('kept')"));
  EXPECT_GT(recorder.journalRemovals(), 0u);
  EXPECT_EQ(recorder.durableJournalRemovals(), recorder.journalRemovals());
  EXPECT_EQ(sqliteProgram(file(), "select id from welcomeRequestTbl"), "kept\n");
}

TEST_F(ZDBHelperTest, BoundValuesStoreQuotesAsText) {
  const std::vector<std::string> values = {"it's", "'); drop table welcomeImagesTbl; --"};
  ASSERT_TRUE(db.insert("insert into welcomeImagesTbl(id,changeUrl) values(?,?)", values));
  const std::string id[] = {"it's"};
  base::DictionaryRef row = db.query("select * from welcomeImagesTbl where id= ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("changeUrl"), Value(values[1]));
  // A count of values that does not match the statement runs nothing.
  EXPECT_FALSE(db.insert("insert into welcomeImagesTbl(id) values(?)", values));
  EXPECT_TRUE(db.remove("delete from welcomeImagesTbl where id=?", id));
  EXPECT_EQ(db.query("select * from welcomeImagesTbl"), nullptr);
}

TEST_F(ZDBHelperTest, StatementsCannotReachOtherFiles) {
  std::filesystem::path other = temp.path() / "other.db";
  const std::string statements[] = {
      "ATTACH DATABASE '" + other.string() + "' AS o",
      "VACUUM INTO '" + other.string() + "'",
      "DETACH DATABASE main",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(db.update(sql));
    EXPECT_EQ(db.query(sql), nullptr);
    EXPECT_FALSE(std::filesystem::exists(other));
  }
}

}  // namespace
}  // namespace portico::services::startad
