#include "platform/storage/DamagedStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/SetAside.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

TEST(DamagedStoreTest, ADamagedDatabaseMovesAsideWithItsJournalsAndNothingIsOverwritten) {
  testing::TempDir dir;
  const fs::path db = dir / "store.db";
  testing::LogCapture log;
  log.start();
  // Twice in the same second: the second one must find a free name, not replace the first.
  std::vector<fs::path> asides;
  for (const char* content : {"first garbage", "second garbage"}) {
    write(db, content);
    write(dir / "store.db-journal", std::string("journal of ") + content);
    auto aside = setDamagedStoreAside(db, "file is not a database");
    ASSERT_TRUE(aside.ok());
    asides.push_back(*aside);
  }
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(dir / "store.db-journal"));
  ASSERT_NE(asides[0], asides[1]);
  EXPECT_EQ(asides[0].filename().string().rfind("store.db.damaged-", 0), 0u);
  EXPECT_EQ(portico::testing::contentOf(asides[0]), "first garbage");
  EXPECT_EQ(portico::testing::contentOf(asides[1]), "second garbage");
  // The journal keeps its database's name with SQLite's suffix, so the pair still opens.
  EXPECT_EQ(portico::testing::contentOf(fs::path(asides[1].string() + "-journal")),
            "journal of second garbage");
  EXPECT_EQ(portico::testing::setAsideCopies(db).size(), 4u);  // the two and their journals
  // One line per file set aside, naming it and why.
  size_t lines = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("store.db") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("file is not a database"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 2u);
}

// A value of a store that cannot be used goes to a file of its own beside the store, private,
// under a new name each time; the store itself is left to its owner.
TEST(DamagedStoreTest, ADamagedValueIsKeptInAFileOfItsOwn) {
  testing::TempDir dir;
  const fs::path store = dir / "app.plist";
  write(store, "the store");
  testing::LogCapture log;
  log.start();
  std::vector<fs::path> asides;
  for (std::string content : {std::string("first value"), std::string("second\0value", 12)}) {
    base::Bytes bytes(content.begin(), content.end());
    auto aside = setDamagedValueAside(store, "eventArray", bytes, "not an archive");
    ASSERT_TRUE(aside.ok());
    EXPECT_EQ(aside->parent_path(), dir.path());
    EXPECT_EQ(aside->filename().string().rfind("app.plist.eventArray.damaged-", 0), 0u);
    EXPECT_EQ(portico::testing::contentOf(*aside), content);
    EXPECT_EQ(fs::status(*aside).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    asides.push_back(*aside);
  }
  EXPECT_NE(asides[0], asides[1]);
  EXPECT_EQ(portico::testing::contentOf(store), "the store");
  size_t lines = 0;
  for (const std::string& line : log.lines()) {
    lines += line.find("eventArray") != std::string::npos &&
                     line.find("not an archive") != std::string::npos
                 ? 1
                 : 0;
  }
  EXPECT_EQ(lines, 2u);
  // Nowhere to write: it fails, says so, and leaves nothing behind.
  auto failed = setDamagedValueAside(dir / "missing" / "app.plist", "errorLog",
                                     base::Bytes{1, 2, 3}, "not an archive");
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DamagedStoreTest, AStoreThatStaysUnreadableIsLoggedOnceUntilItReadsAgain) {
  testing::TempDir dir;
  const fs::path file = dir / "prefs.plist";
  testing::LogCapture log;
  log.start();
  for (int i = 0; i < 3; ++i) logUnreadableStore(file, "Input/output error");
  storeReadable(file);
  logUnreadableStore(file, "Too many open files");
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.find("prefs.plist") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Input/output error"), std::string::npos);
  EXPECT_NE(lines[1].find("Too many open files"), std::string::npos);
}

// Something else than a regular file in a store's place (another program's plant) is a damaged
// store: set aside, and neither waited on (a FIFO) nor followed (a link, whose target stays).
TEST(DamagedStoreTest, AnEntryThatIsNoFileIsSetAside) {
  testing::TempDir dir;
  const fs::path target = dir / "target.plist";
  write(target, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  std::optional<testing::PlantedFifo> fifo;
  for (const std::string kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    const fs::path file = dir / (kind + ".plist");
    if (kind == "fifo") {
      fifo.emplace(file);
      ASSERT_TRUE(fifo->made());
    }
    if (kind == "link") fs::create_symlink(target, file);
    auto read = readDictionaryStore(file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(testing::setAsideCopies(file).size(), 1u);
  }
  EXPECT_FALSE(fifo->waited());
  auto kept = readDictionaryStore(target);
  ASSERT_TRUE(kept.ok());
  EXPECT_NE(*kept, nullptr);
}

}  // namespace
}  // namespace portico::platform
