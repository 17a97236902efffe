#include "platform/storage/SqliteDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/SetAside.h"
#include "tests/support/SqliteSyncRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using portico::testing::sqliteProgram;
using portico::testing::SqliteSyncRecorder;

bool run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return temp.path() / "Documents"; }
  std::filesystem::path outside() const { return temp.path() / "outside"; }
  void SetUp() override {
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(outside());
  }

  portico::testing::TempDir temp;
};

// A commit is durable once it returns: the journal's removal, which is the commit, is followed
// by a sync of its folder, and another program reads what was committed. A connection opened
// with SQLite's defaults does not sync the folder, which is the fault the setting mends.
TEST_F(SqliteDatabaseTest, EveryConnectionCommitsDurably) {
  SqliteSyncRecorder recorder;
  const std::filesystem::path path = folder() / "store.db";
  {
    base::Result<sqlite3*> db = openSqliteDatabase(path, {.noMutex = true});
    ASSERT_TRUE(db.ok()) << db.error().localizedDescription();
    SqliteDurability durability = sqliteDurabilityOf(*db);
    EXPECT_EQ(durability.synchronous, 3);  // EXTRA
    EXPECT_EQ(durability.journalMode, "delete");
    ASSERT_TRUE(run(*db, "CREATE TABLE t (a)"));
    ASSERT_TRUE(run(*db, "INSERT INTO t VALUES ('kept')"));
    sqlite3_close(*db);
  }
  EXPECT_EQ(recorder.journalRemovals(), 2u);
  EXPECT_EQ(recorder.durableJournalRemovals(), 2u);
  EXPECT_EQ(sqliteProgram(path, "SELECT a FROM t"), "kept\n");

  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open((folder() / "plain.db").c_str(), &plain), SQLITE_OK);
  ASSERT_TRUE(run(plain, "CREATE TABLE t (a)"));
  sqlite3_close(plain);
  EXPECT_EQ(recorder.journalRemovals(), 3u);
  EXPECT_EQ(recorder.durableJournalRemovals(), 2u);
}

// A file that is no database fails the open itself, with the code its owner sets it aside for.
TEST_F(SqliteDatabaseTest, AFileThatIsNoDatabaseFailsTheOpen) {
  std::ofstream(folder() / "junk.db", std::ios::binary) << std::string(4096, 'q');
  for (bool confined : {false, true}) {
    base::Result<sqlite3*> db = openSqliteDatabase(folder() / "junk.db", {.confined = confined});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().code() & 0xff, SQLITE_NOTADB);
    EXPECT_EQ(db.error().domain(), kSQLiteErrorDomain);
  }
}

// A store another library opens (WebKit's cookie jar) is looked at first: garbage is set aside as
// it was, a sound store and a missing one are left as they are.
TEST_F(SqliteDatabaseTest, ADamagedStoreOfAnotherLibraryIsSetAsideBeforeItOpensIt) {
  const std::filesystem::path jar = folder() / "Cookies.sqlite";
  EXPECT_TRUE(setAsideDamagedSqliteStore(jar));
  EXPECT_FALSE(std::filesystem::exists(jar));
  const std::string garbage(8192, 'g');
  std::ofstream(jar, std::ios::binary) << garbage;
  EXPECT_FALSE(setAsideDamagedSqliteStore(jar));
  EXPECT_FALSE(std::filesystem::exists(jar));
  std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(jar);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(portico::testing::contentOf(asides[0]), garbage);

  ASSERT_EQ(sqliteProgram(jar,
                          "CREATE TABLE moz_cookies (name); INSERT INTO moz_cookies VALUES "
                          "('kept');"),
            "");
  EXPECT_TRUE(setAsideDamagedSqliteStore(jar));
  EXPECT_EQ(sqliteProgram(jar, "SELECT name FROM moz_cookies"), "kept\n");
  EXPECT_EQ(portico::testing::setAsideCopies(jar).size(), 1u);
}

// What another program may plant under a page's database name: a confined open refuses each,
// creates nothing outside the folder, changes nothing outside, and never blocks on a FIFO.
TEST_F(SqliteDatabaseTest, AConfinedOpenRefusesLinksAndOddFiles) {
  const std::filesystem::path real = outside() / "real.db";
  ASSERT_EQ(sqliteProgram(real, "CREATE TABLE t (a); INSERT INTO t VALUES ('outside');"), "");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& database)> plant;
  };
  const Case cases[] = {
      {"a dangling link",
       [&](const auto& database) {
         std::filesystem::create_symlink(outside() / "made.db", database);
       }},
      {"a link to an outside database",
       [&](const auto& database) { std::filesystem::create_symlink(real, database); }},
      {"a journal that is a link",
       [&](const auto& database) {
         std::ofstream(database, std::ios::binary).flush();
         std::filesystem::create_symlink(outside() / "made.db-journal",
                                         database.string() + "-journal");
       }},
      {"a FIFO", [&](const auto& database) { ASSERT_EQ(::mkfifo(database.c_str(), 0600), 0); }},
      {"a hard link to an outside database",
       [&](const auto& database) { std::filesystem::create_hard_link(real, database); }},
      {"a folder on the way that is a link",
       [&](const auto& database) {
         std::filesystem::create_directory_symlink(outside(), database.parent_path());
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path parent = folder() / ("case" + std::to_string(round++));
    if (std::string(c.name) != "a folder on the way that is a link") {
      std::filesystem::create_directories(parent);
    }
    const std::filesystem::path database = parent / "page.db";
    c.plant(database);
    base::Result<sqlite3*> db = openSqliteDatabase(database, {.confined = true});
    EXPECT_FALSE(db.ok());
    if (db.ok()) sqlite3_close(*db);
    EXPECT_FALSE(std::filesystem::exists(outside() / "made.db"));
    EXPECT_FALSE(std::filesystem::exists(outside() / "made.db-journal"));
    EXPECT_FALSE(std::filesystem::exists(outside() / "page.db"));
    EXPECT_EQ(sqliteProgram(real, "SELECT a FROM t"), "outside\n");
  }
  // A plain name is made and opened as ever.
  base::Result<sqlite3*> db = openSqliteDatabase(folder() / "plain.db", {.confined = true});
  ASSERT_TRUE(db.ok()) << db.error().localizedDescription();
  EXPECT_TRUE(run(*db, "CREATE TABLE t (a)"));
  sqlite3_close(*db);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder() / "plain.db"));
}

}  // namespace
}  // namespace portico::platform
