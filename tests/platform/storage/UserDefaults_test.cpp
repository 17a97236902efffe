/*
 * Tests a preferences store that holds changes in memory until synchronize merges them with a
 * property list file. Each fixture has its own temporary home, and stores opened on it share one
 * file path, which lets a second store play the part of a restarted program or another process.
 * Tests synchronize the writer before they open another store to read its values. The cases go
 * from typed reads and copying to merging between processes and to files that are damaged or
 * unreadable.
 */
#include "platform/storage/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/Exception.h"
#include "platform/storage/Sandbox.h"
#include "tests/support/Assertions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/SetAside.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using base::Value;

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Must stay declared before sandbox_, which is built from it: members are initialized in
  // declaration order.
  testing::TempDir dir_;
  Sandbox sandbox_{dir_ / "home"};
  std::shared_ptr<UserDefaults> open() {
    return UserDefaults::create(sandbox_, "com.example.portico");
  }
};

// Scalars convert between types where they can, so 42 reads as "42" and as true, and "12abc" reads
// as 12 from its leading digits. Bytes and containers do not convert: asking for them as another
// type gives nullopt or a null pointer. An absent integer reads as 0 and an absent flag as false,
// so those getters cannot tell a missing key from a stored zero.
TEST_F(UserDefaultsTest, TypedGetters) {
  auto defaults = open();
  defaults->setObject("text", Value("12abc"));
  defaults->setInteger("count", 42);
  defaults->setBool("flag", true);
  defaults->setDouble("ratio", 0.5);
  defaults->setObject("blob", Value(base::Bytes{1, 2}));
  defaults->setObject("dict", base::makeDictionary({{"a", Value(1)}}));
  defaults->setObject("list", base::makeArray({Value("x")}));

  EXPECT_EQ(defaults->stringForKey("text"), "12abc");
  EXPECT_EQ(defaults->stringForKey("count"), "42");
  EXPECT_EQ(defaults->stringForKey("ratio"), "0.5");
  EXPECT_EQ(defaults->stringForKey("blob"), std::nullopt);
  EXPECT_EQ(defaults->stringForKey("absent"), std::nullopt);
  EXPECT_EQ(defaults->integerForKey("text"), 12);
  EXPECT_EQ(defaults->integerForKey("count"), 42);
  EXPECT_EQ(defaults->integerForKey("absent"), 0);
  EXPECT_TRUE(defaults->boolForKey("flag"));
  EXPECT_TRUE(defaults->boolForKey("count"));
  EXPECT_FALSE(defaults->boolForKey("absent"));
  EXPECT_EQ(defaults->doubleForKey("ratio"), 0.5);
  EXPECT_EQ(defaults->dataForKey("blob"), (base::Bytes{1, 2}));
  EXPECT_EQ(defaults->dataForKey("text"), std::nullopt);
  ASSERT_NE(defaults->dictionaryForKey("dict"), nullptr);
  // The dictionary handed out is immutable, so a caller cannot change the stored value through it.
  EXPECT_FALSE(defaults->dictionaryForKey("dict")->isMutable());
  EXPECT_EQ(defaults->dictionaryForKey("list"), nullptr);
  ASSERT_NE(defaults->arrayForKey("list"), nullptr);
  EXPECT_EQ(defaults->arrayForKey("dict"), nullptr);
}

TEST_F(UserDefaultsTest, StoredValuesAreCopiesAndRegisteredDefaultsFallBack) {
  auto defaults = open();
  auto mine = base::Array::make();
  mine->append(Value("a"));
  // The store takes its own copy: the next append grows `mine` to two elements while the stored
  // list stays at one.
  defaults->setObject("list", Value(mine));
  mine->append(Value("b"));
  EXPECT_EQ(defaults->arrayForKey("list")->count(), 1u);

  // The registered "list" is text and the stored one an array, so the type of the answer shows
  // which of the two was used: the stored value first, the registered one once it is removed.
  defaults->registerDefaults(
      *base::makeDictionary({{"list", Value("x")}, {"mode", Value("auto")}}).asDictionary());
  EXPECT_EQ(defaults->stringForKey("mode"), "auto");
  EXPECT_TRUE(defaults->objectForKey("list").isArray());
  defaults->setObject("list", Value());  // null removes
  EXPECT_EQ(defaults->objectForKey("list"), Value("x"));

  // A null by itself removes a key, but a null inside a container is refused, as a property list
  // cannot express it. The synchronize that follows shows the refused value does not spoil the
  // store.
  EXPECT_THROW(defaults->setObject("bad", base::makeArray({Value()})), base::Exception);
  ASSERT_OK(defaults->synchronize());
  // Registered defaults are not stored.
  EXPECT_TRUE(UserDefaults(defaults->path()).objectForKey("mode").isNull());
}

TEST_F(UserDefaultsTest, SurvivesARestart) {
  {
    auto defaults = open();
    defaults->setObject("userid", Value("u-1"));
    defaults->setObject("removed", Value(1));
    // Writes both keys to disk first, so that the removal below has to take a key out of the file
    // and not merely cancel an unsaved change.
    ASSERT_OK(defaults->synchronize());
    defaults->removeObject("removed");
    ASSERT_OK(defaults->synchronize());
  }
  auto again = open();
  EXPECT_EQ(again->path(), dir_ / "home/Library/Preferences/com.example.portico.plist");
  EXPECT_EQ(again->stringForKey("userid"), "u-1");
  EXPECT_TRUE(again->objectForKey("removed").isNull());
  struct stat st {};
  ASSERT_EQ(::stat(again->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another process writes a key while this one holds unsaved changes of its own: after
// synchronize both are there, on disk and in this process.
TEST_F(UserDefaultsTest, ValuesWrittenByAnotherProcessAreMerged) {
  auto defaults = open();
  defaults->setObject("shared", Value("parent"));
  // Once saved, "shared" is no longer a pending change of this process, so the child's later value
  // wins for it. "mine" is set after this and still pending when the merge happens, so it is kept.
  ASSERT_OK(defaults->synchronize());
  defaults->setObject("mine", Value("parent value"));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = open();
    other->setObject("theirs", Value("child value"));
    other->setObject("shared", Value("child"));
    // Leaves at once, without running the inherited fixture's destructors or the rest of the test
    // runner in the child. The exit status carries the result to the parent.
    _exit(other->synchronize().ok() ? 0 : 1);
  }
  int status = 0;
  // The child's write must be finished before the parent looks, or the check that its value is not
  // yet visible would prove nothing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(defaults->stringForKey("theirs"), std::nullopt) << "not before synchronize";
  ASSERT_OK(defaults->synchronize());
  EXPECT_EQ(defaults->stringForKey("theirs"), "child value");
  EXPECT_EQ(defaults->stringForKey("shared"), "child");
  EXPECT_EQ(defaults->stringForKey("mine"), "parent value");
  // A new store has only the file to go by, so this shows the merge was written out and not just
  // taken into memory.
  auto fresh = open();
  EXPECT_EQ(fresh->stringForKey("theirs"), "child value");
  EXPECT_EQ(fresh->stringForKey("mine"), "parent value");
}

// Several processes synchronize their own keys at the same time; the merge under the file lock
// keeps every process's keys.
TEST_F(UserDefaultsTest, ConcurrentSynchronizeInSeveralProcessesLosesNothing) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 10;
  int failures = testing::runInChildProcesses(kWriters, [&](int w) {
    auto defaults = open();
    for (int r = 0; r < kRounds; ++r) {
      // Every writer and round has its own key, such as w2r7 holding 7, so the four writers leave
      // 40 keys and none may overwrite another's. Synchronizing after each key gives the processes
      // many chances to interleave.
      defaults->setInteger("w" + std::to_string(w) + "r" + std::to_string(r), r);
      if (!defaults->synchronize().ok()) return 1;
    }
    return 0;
  });
  EXPECT_EQ(failures, 0);
  auto fresh = open();
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      std::string key = "w" + std::to_string(w) + "r" + std::to_string(r);
      EXPECT_EQ(fresh->objectForKey(key), Value::integer(r)) << key;
    }
  }
}

// The preferences file as other programs, a crash of older code or a broken disk may leave it:
// one that does not parse is kept aside and the defaults start anew; one that cannot be read is
// never written over.
TEST_F(UserDefaultsTest, ADamagedFileIsKeptAsideAndAnUnreadableOneIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool setAside;  // else unreadable: left as it is
  };
  // The returned function owns its copy of the content, because it runs only after this call has
  // returned.
  auto writeBytes = [](std::string content) {
    return [content](const std::filesystem::path& file) {
      std::ofstream(file, std::ios::binary) << content;
    };
  };
  // The cut list is the eight-byte binary header and three more bytes, 11 in all, so it begins
  // like a property list but has no end. The folder is unreadable as a file even to a user whom
  // permission bits do not stop.
  const Case cases[] = {
      {"garbage", writeBytes("not a property list at all"), true},
      {"cut binary list", writeBytes(std::string("bplist00\xd1\x01\x02", 11)), true},
      {"a list, not a dictionary", writeBytes("<plist><array><string>x</string></array></plist>"),
       true},
      {"a folder in its place",
       [](const std::filesystem::path& file) { std::filesystem::create_directories(file / "x"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own for each case, so copies set aside by one are not counted in the next.
    testing::TempDir dir;
    Sandbox sandbox(dir / "home");
    const std::filesystem::path file = sandbox.preferencesDirectory() / "com.example.portico.plist";
    c.damage(file);
    // Capture begins before the store is made, so a report counts whether it comes from opening or
    // from synchronizing.
    testing::LogCapture log;
    log.start();
    auto defaults = UserDefaults::create(sandbox, "com.example.portico");
    defaults->setObject("userid", Value("u-2"));
    base::Status saved = defaults->synchronize();
    (void)defaults->synchronize();  // tried again: still one line about the store
    std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(file);
    size_t lines = 0;
    for (const std::string& line : log.lines()) {
      if (line.find("com.example.portico.plist") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1u);
    if (c.setAside) {
      ASSERT_OK(saved);
      ASSERT_EQ(asides.size(), 1u);
      EXPECT_EQ(UserDefaults::create(sandbox, "com.example.portico")->stringForKey("userid"),
                "u-2");
    } else {
      EXPECT_FALSE(saved.ok());
      EXPECT_TRUE(asides.empty());
      EXPECT_TRUE(std::filesystem::exists(file / "x"));
      // The change is kept for this run, and written once the file reads again.
      EXPECT_EQ(defaults->stringForKey("userid"), "u-2");
      // With the folder gone, the same store saves the change it was still holding, without it
      // being set again.
      std::filesystem::remove_all(file);
      ASSERT_OK(defaults->synchronize());
      EXPECT_EQ(UserDefaults::create(sandbox, "com.example.portico")->stringForKey("userid"),
                "u-2");
    }
  }
}

}  // namespace
}  // namespace portico::platform
