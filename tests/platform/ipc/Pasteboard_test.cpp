/*
 * Checks pasteboards whose entries live in files inside a folder that several processes share.
 * Each test starts a server on a fresh temporary folder, writes through a board handle, then reads
 * back through the same handle, a new lookup, a second server or a forked child. The later tests
 * overwrite or replace a board's file directly and check what a handle obtained earlier then
 * reads. A board's lifetime runs through the tests: a persistent one outlives the server that made
 * it, any other goes with that server.
 */
#include "platform/ipc/Pasteboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/storage/plist/BinaryPropertyList.h"
#include "tests/support/Assertions.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

class PasteboardTest : public ::testing::Test {
 protected:
  // Neither level of the folder exists yet, so create() has to make both. A fatal failure here
  // makes googletest skip the test body, which is why the tests use server_ unchecked.
  void SetUp() override {
    auto made = PasteboardServer::create(folder());
    ASSERT_OK(made);
    server_ = *made;
  }

  fs::path folder() const { return dir_.path() / "shared" / "pasteboards"; }

  // The pasteboard files in the shared folder (the lock file and temporary files excluded).
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      std::string name = entry.path().filename().string();
      // A board stored under a dotted file name would not be counted, so the count in
      // HostileNamesStayInsideTheFolder also shows that ".hidden" is stored under a name without a
      // leading dot.
      if (name[0] != '.') names.insert(name);
    }
    return names;
  }

  // Runs `body` in a child process with its own server on the same folder, as another
  // application would, and waits for it. The child ends without running destructors, like a
  // process that is killed.
  void inOtherProcess(const std::function<void(PasteboardServer&)>& body) {
    pid_t pid = fork();
    // A fatal assertion returns from this helper only; the calling test carries on and fails on
    // its own checks.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto other = PasteboardServer::create(folder());
      // Assertion failures in the child would not reach the parent's results, so the exit status
      // carries the outcome. A crash in body ends the child by a signal, which the WIFEXITED check
      // below also reports.
      if (!other.ok()) _exit(2);
      body(**other);
      // The child holds a copy of the parent's server_ as well. Leaving by _exit keeps that copy's
      // destructor from running and removing the parent's boards.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Declared before server_ so that it is destroyed after it: the server can still remove its
  // boards from an existing folder.
  testing::TempDir dir_;
  std::shared_ptr<PasteboardServer> server_;
};

TEST_F(PasteboardTest, LookingUpAMissingNameCreatesNothing) {
  EXPECT_EQ(server_->pasteboardWithName("com.example.missing", false), nullptr);
  // The second lookup would find a board if the first one had left something behind.
  EXPECT_EQ(server_->pasteboardWithName("com.example.missing", false), nullptr);
  EXPECT_TRUE(files().empty());

  auto made = server_->pasteboardWithName("com.example.board", true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name(), "com.example.board");
  EXPECT_FALSE(made->isPersistent());
  EXPECT_NE(server_->pasteboardWithName("com.example.board", false), nullptr);
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(server_->pasteboardWithName("", true), nullptr);

  // Found with create set to false although nothing has made it: the general pasteboard needs no
  // creation.
  auto general = server_->pasteboardWithName(PasteboardServer::kGeneralPasteboardName, false);
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(general->isPersistent());
}

TEST_F(PasteboardTest, TypedEntriesAreIndependent) {
  auto board = server_->pasteboardWithName("board", true);
  ASSERT_NE(board, nullptr);
  board->setData(bytes("first"), "content");
  board->setData(bytes("token"), "zzDeviceToken");
  board->setData(bytes("second"), "content");  // replaces only its own type
  EXPECT_EQ(board->dataForPasteboardType("content"), bytes("second"));
  // The replaced entry is still listed first although it was written last.
  EXPECT_EQ(board->pasteboardTypes(), (std::vector<std::string>{"content", "zzDeviceToken"}));

  board->setData({}, "content");  // empty data clears that entry alone
  EXPECT_EQ(board->dataForPasteboardType("content"), std::nullopt);
  EXPECT_EQ(board->dataForPasteboardType("zzDeviceToken"), bytes("token"));

  // Another holder of the same name sees the same entries.
  auto again = server_->pasteboardWithName("board", false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->dataForPasteboardType("zzDeviceToken"), bytes("token"));
  EXPECT_EQ(again->dataForPasteboardType("unknown"), std::nullopt);
}

TEST_F(PasteboardTest, ValuesTextAndItems) {
  auto board = server_->generalPasteboard();
  ASSERT_NE(board, nullptr);
  EXPECT_TRUE(board->isPersistent());
  board->setPersistent(false);  // the general pasteboard stays persistent
  EXPECT_TRUE(board->isPersistent());

  board->setString("中文 text");
  EXPECT_EQ(board->string(), "中文 text");
  // Text is stored as its UTF-8 bytes under the plain text type, so it can be read as data too.
  EXPECT_EQ(board->dataForPasteboardType(kPasteboardTypeUTF8PlainText), bytes("中文 text"));

  base::Value record = base::makeDictionary({{"appID", "wx1"}, {"count", 3}});
  board->setValue(record, "pasteBoardDataType");
  base::Value read = board->valueForPasteboardType("pasteBoardDataType");
  EXPECT_EQ(read, record);
  ASSERT_TRUE(read.isDictionary());
  EXPECT_FALSE(read.asDictionary()->isMutable());
  // The entry exists but holds a dictionary, so asking for it as data gives nothing rather than a
  // conversion.
  EXPECT_EQ(board->dataForPasteboardType("pasteBoardDataType"), std::nullopt);

  // A value a property list cannot hold removes the entry instead of damaging the file.
  board->setValue(base::makeArray({base::Value()}), "pasteBoardDataType");
  EXPECT_TRUE(board->valueForPasteboardType("pasteBoardDataType").isNull());
  EXPECT_EQ(board->string(), "中文 text");

  // Four items become two: "a" with 1 gives way to the later "a" with 3, which takes the later
  // place after "b", and the null "c" is dropped.
  board->setItems({{"a", bytes("1")}, {"b", "two"}, {"a", bytes("3")}, {"c", base::Value()}});
  auto items = board->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].type, "b");
  EXPECT_EQ(items[1].type, "a");
  EXPECT_EQ(items[1].value, base::Value(bytes("3")));
  EXPECT_EQ(board->string(), std::nullopt);  // setItems replaced everything

  board->setItems({});
  EXPECT_TRUE(board->items().empty());
  board->setString("x");
  // An empty string removes the text entry, as empty data does in setData, so the read gives
  // nullopt and not "".
  board->setString("");
  EXPECT_EQ(board->string(), std::nullopt);
}

TEST_F(PasteboardTest, HostileNamesStayInsideTheFolder) {
  const std::string longName(1000, 'n');
  // The names are picked to collide or escape under a careless mapping: "%41" is the percent
  // escape of "A", and the two long names share their first 1000 characters, so cutting alone
  // would merge them. The NUL name passes its length of 8 because the literal would otherwise end
  // after "nul".
  const std::vector<std::string> names = {"../../escaped",
                                          "a/b",
                                          ".",
                                          "..",
                                          ".hidden",
                                          "with space",
                                          std::string("nul\0byte", 8),
                                          "line\nbreak",
                                          "%41",
                                          "A",
                                          longName,
                                          longName + "x",
                                          "é"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto board = server_->pasteboardWithName(names[i], true);
    ASSERT_NE(board, nullptr) << i;
    // Each board stores its own index, so two names that shared a file would show up in the last
    // loop as a wrong number. The handle is dropped on every pass, yet the board stays until its
    // server goes.
    board->setData(bytes(std::to_string(i)), "index");
  }
  // One plain file per name, all directly in the folder, and no name reaches another's entry.
  EXPECT_EQ(files().size(), names.size());
  for (const std::string& file : files()) {
    EXPECT_LE(file.size(), 255u);
    EXPECT_TRUE(fs::is_regular_file(folder() / file)) << file;
  }
  // From shared/pasteboards, "../../escaped" leads to the temporary directory itself; the next
  // check covers a climb of only one level.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shared" / "escaped"));
  for (size_t i = 0; i < names.size(); ++i) {
    auto board = server_->pasteboardWithName(names[i], false);
    ASSERT_NE(board, nullptr) << i;
    EXPECT_EQ(board->dataForPasteboardType("index"), bytes(std::to_string(i))) << i;
  }
}

TEST_F(PasteboardTest, PersistentBoardOutlivesTheProcessThatWroteIt) {
  inOtherProcess([](PasteboardServer& other) {
    auto shared = other.pasteboardWithName("parley_register", true);
    shared->setPersistent(true);
    shared->setData(bytes("registration"), "content");
    shared->setData(bytes("keep"), "other");
    shared->setData({}, "other");
    auto transient = other.pasteboardWithName("scratch", true);
    transient->setData(bytes("gone with its maker"), "content");
  });

  auto shared = server_->pasteboardWithName("parley_register", false);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->isPersistent());
  EXPECT_EQ(shared->dataForPasteboardType("content"), bytes("registration"));
  EXPECT_EQ(shared->pasteboardTypes(), std::vector<std::string>{"content"});
  // The child ended without cleaning up; its not-persistent pasteboard is still not found.
  EXPECT_EQ(server_->pasteboardWithName("scratch", false), nullptr);
  // Counted after the lookup of "scratch": by then its file is gone too, not merely ignored.
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(PasteboardTest, ConcurrentWritersLoseNothing) {
  // Made before any fork, so the children only open it, and one that cannot find it exits with 3.
  server_->pasteboardWithName("busy", true)->setPersistent(true);
  constexpr int kWriters = 4;
  constexpr int kTypes = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto other = PasteboardServer::create(folder());
      if (!other.ok()) _exit(2);
      auto board = (*other)->pasteboardWithName("busy", false);
      if (!board) _exit(3);
      for (int t = 0; t < kTypes; ++t) {
        // The types run from w0t0 to w3t14, all different, while the entries of the board share
        // one file. A writer that saved over another's change would leave fewer entries.
        board->setData(bytes("v"), "w" + std::to_string(w) + "t" + std::to_string(t));
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Waiting starts only after all children are launched, so that their writes can overlap.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 writers times 15 types: 60 entries must remain.
  EXPECT_EQ(server_->pasteboardWithName("busy", false)->items().size(),
            static_cast<size_t>(kWriters * kTypes));
}

TEST_F(PasteboardTest, ServerRemovesItsTransientBoardsWhenDestroyed) {
  auto made = PasteboardServer::create(folder());
  ASSERT_OK(made);
  std::shared_ptr<PasteboardServer> other = *made;
  // The result still holds a reference to the server. Overwriting it leaves `other` as the last
  // one here, so the reset below really destroys the server.
  made = base::Error();
  other->pasteboardWithName("transient", true)->setData(bytes("x"), "t");
  auto kept = other->pasteboardWithName("kept", true);
  kept->setPersistent(true);
  auto unique = other->pasteboardWithUniqueName();
  ASSERT_NE(unique, nullptr);
  EXPECT_NE(unique->name(), other->pasteboardWithUniqueName()->name());
  EXPECT_FALSE(unique->isPersistent());
  EXPECT_NE(server_->pasteboardWithName(unique->name(), false), nullptr);

  // `kept` and `unique` are still held, so this also relies on board handles not keeping their
  // server alive.
  other.reset();
  EXPECT_EQ(server_->pasteboardWithName("transient", false), nullptr);
  EXPECT_EQ(server_->pasteboardWithName(unique->name(), false), nullptr);
  EXPECT_NE(server_->pasteboardWithName("kept", false), nullptr);
}

TEST_F(PasteboardTest, RemovedBoardReadsEmpty) {
  auto board = server_->pasteboardWithName("removable", true);
  // Set so that the false at the end can only come from the removal, not from the default of a new
  // board.
  board->setPersistent(true);
  board->setData(bytes("x"), "t");
  server_->removePasteboardWithName("removable");
  EXPECT_EQ(server_->pasteboardWithName("removable", false), nullptr);
  EXPECT_TRUE(board->items().empty());
  EXPECT_FALSE(board->isPersistent());

  auto general = server_->generalPasteboard();
  general->setString("text");
  // Removing the general pasteboard empties it, but it can still be looked up without being
  // created.
  server_->removePasteboardWithName(PasteboardServer::kGeneralPasteboardName);
  EXPECT_EQ(general->string(), std::nullopt);
  EXPECT_NE(server_->pasteboardWithName(PasteboardServer::kGeneralPasteboardName, false), nullptr);
}

TEST_F(PasteboardTest, DamagedFileReadsAsEmptyAndIsRepairedByAWrite) {
  auto board = server_->pasteboardWithName("damaged", true);
  board->setData(bytes("x"), "t");
  ASSERT_EQ(files().size(), 1u);
  // With a single board in the folder, its file is the only name listed, so the test need not know
  // how names are mapped.
  const fs::path file = folder() / *files().begin();
  // The first text has the header of a binary property list but no valid body; the second lacks
  // even the header.
  for (const std::string& garbage : {std::string("bplist00\xff\xff"), std::string("not a plist")}) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
    EXPECT_NE(server_->pasteboardWithName("damaged", false), nullptr);
    EXPECT_TRUE(board->items().empty());
    board->setData(bytes("y"), "t");
    EXPECT_EQ(board->dataForPasteboardType("t"), bytes("y"));
  }
}

// The folder is shared: whatever another program plants in place of a pasteboard's file (a FIFO,
// a link to a file elsewhere, a folder) reads as a damaged file, persistent and empty, and is
// neither waited on nor followed.
TEST_F(PasteboardTest, PlantedEntriesReadAsDamagedWithoutWaiting) {
  auto board = server_->pasteboardWithName("planted", true);
  board->setData(bytes("x"), "t");
  ASSERT_EQ(files().size(), 1u);
  const fs::path file = folder() / *files().begin();
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // The copy holds the valid entry "t". If the link to it were followed, items() would return one
  // item instead of none.
  fs::copy_file(file, elsewhere);
  for (const std::string kind : {"fifo", "link", "folder"}) {
    SCOPED_TRACE(kind);
    // For a link this removes the link itself and leaves its target, so `elsewhere` stays valid on
    // every pass.
    fs::remove_all(file);
    // Declared outside the branch so that the FIFO's helper lives through the reads below and can
    // report whether one waited.
    std::optional<testing::PlantedFifo> fifo;
    if (kind == "fifo") {
      fifo.emplace(file);
      ASSERT_TRUE(fifo->made());
    }
    if (kind == "link") fs::create_symlink(elsewhere, file);
    if (kind == "folder") fs::create_directory(file);
    EXPECT_NE(server_->pasteboardWithName("planted", false), nullptr);
    EXPECT_TRUE(board->items().empty());
    // The board was never set persistent, so true comes from the rule for damaged files and not
    // from the old content.
    EXPECT_TRUE(board->isPersistent());
    if (fifo) {
      EXPECT_FALSE(fifo->waited());
    }
  }
}

// A small file whose sub-trees are shared can stand for far more values than pasteboards
// exchange; it reads as damaged instead of being expanded (on the main thread, and again into the
// file when the pasteboard is written back).
TEST_F(PasteboardTest, AFileThatExpandsPastTheBoundReadsAsDamaged) {
  auto board = server_->pasteboardWithName("shared", true);
  board->setData(bytes("x"), "t");
  ASSERT_EQ(files().size(), 1u);
  const fs::path file = folder() / *files().begin();

  // 64^3 texts through three levels of arrays that each refer 64 times to the level below, and
  // enough data beside them that the reader's bound by file size lets them all through.
  plist::BinaryWriter writer;
  uint64_t level = writer.addString("x");
  // Each pass makes one array of 64 references to the object before it, standing for 64, then
  // 4096, then 262144 texts, while the file gains only three small arrays.
  for (int i = 0; i < 3; ++i) level = writer.addArray(std::vector<uint64_t>(64, level));
  auto item = [&](const char* type, uint64_t value) {
    return writer.addDictionary({writer.addString("type"), writer.addString("value")},
                                {writer.addString(type), value});
  };
  // The padding is 262144 bytes, as many as there are expanded texts.
  const uint64_t items = writer.addArray(
      {item("t", level), item("padding", writer.addData(base::Bytes(256 * 1024, 0)))});
  const uint64_t top = writer.addDictionary(
      {writer.addString("name"), writer.addString("persistent"), writer.addString("items")},
      {writer.addString("shared"), writer.addBool(true), items});
  const base::Bytes content = writer.finish(top);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));

  // The harmless padding item is missing as well: the file is rejected as a whole, not item by
  // item.
  EXPECT_TRUE(board->items().empty());
  EXPECT_TRUE(board->isPersistent());
  board->setData(bytes("y"), "u");
  EXPECT_EQ(board->pasteboardTypes(), std::vector<std::string>{"u"});
  // The write starts from an empty board, so neither the arrays nor the 262144 bytes of padding
  // return to the file.
  EXPECT_LT(fs::file_size(file), 4096u);
}

TEST_F(PasteboardTest, RefusesAFolderOthersCanWrite) {
  const fs::path open = dir_.path() / "open";
  fs::create_directory(open);
  // The mode is set explicitly because the umask limits what create_directory grants.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(PasteboardServer::create(open).ok());
}

}  // namespace
}  // namespace portico::platform
