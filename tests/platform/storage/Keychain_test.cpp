/*
 * Checks a keychain that keeps items in a property-list file under a sandbox home, and optionally
 * in a secret service as well. The first group of tests works on the file alone: status codes,
 * modes, unknown keys, interrupted writes, competing processes and unreadable files. The second
 * group puts a fake service behind the keychain, whose worker thread stops at a gate before each
 * write, so a test can look at the file and the service while a change is between them. The fake's
 * state lives in the fixture and outlasts any one keychain, which is how a test plays several
 * launches against the same service. Those tests must settle the keychain, or wait for a held
 * write, before they look at the service, because writes arrive there from another thread.
 */
#include "platform/storage/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InterruptedWrites.h"
#include "tests/support/Processes.h"
#include "tests/support/SetAside.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using testing::bytes;

// Gives each test its own empty home, so no item or file carries over from one test to the next.
class KeychainTest : public ::testing::Test {
 protected:
  // Must stay declared before sandbox_, whose initializer builds its path from this folder;
  // members are initialized in declaration order and destroyed in reverse.
  testing::TempDir dir_;
  Sandbox sandbox_{dir_ / "home"};
};

// Walks one item through its whole life and checks the status at each step. Later steps depend on
// the earlier ones: the second account added here is what the two-match query and the last lookup
// rely on.
TEST_F(KeychainTest, AddFindUpdateDeleteWithPlatformStatusCodes) {
  auto keychain = Keychain::create(sandbox_);
  KeychainQuery item{"UsageAgent", "UsageAgentUDID", std::nullopt};
  std::vector<KeychainItem> found;

  EXPECT_EQ(keychain->copyMatching(item, &found), errSecItemNotFound);
  EXPECT_EQ(keychain->add({"UsageAgent", "UsageAgentUDID", "UsageAgent", bytes("id-1")}),
            errSecSuccess);
  // Service and account alone identify an item: a different label and different data do not make
  // this a new one. The lookup further down still finds id-1, so the refused add changed nothing.
  EXPECT_EQ(keychain->add({"UsageAgent", "UsageAgentUDID", "other", bytes("id-2")}),
            errSecDuplicateItem);
  EXPECT_EQ(keychain->add({"UsageAgent", "second", "UsageAgent", bytes("x")}), errSecSuccess);

  ASSERT_EQ(keychain->copyMatching(item, &found), errSecSuccess);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "UsageAgent");
  EXPECT_EQ(found[0].data, bytes("id-1"));
  // Emptied before the vector is used again, so the count that follows can come from the next
  // query alone.
  found.clear();
  // With no account given the query covers the whole service, and the last argument asks for every
  // match instead of one: UsageAgentUDID and second make two.
  ASSERT_EQ(keychain->copyMatching({"UsageAgent", std::nullopt, std::nullopt}, &found, true),
            errSecSuccess);
  EXPECT_EQ(found.size(), 2u);

  // An update that names neither a label nor data is a parameter error even though the item
  // exists, which sets it apart from the not-found answer below.
  EXPECT_EQ(keychain->update(item, {}), errSecParam);
  EXPECT_EQ(keychain->update({"nobody", "nothing", std::nullopt}, {std::nullopt, bytes("z")}),
            errSecItemNotFound);
  // A field left as nullopt keeps its stored value: the data becomes id-3 while the label is still
  // UsageAgent.
  EXPECT_EQ(keychain->update(item, {std::nullopt, bytes("id-3")}), errSecSuccess);
  found.clear();
  ASSERT_EQ(keychain->copyMatching(item, &found), errSecSuccess);
  EXPECT_EQ(found[0].data, bytes("id-3"));
  EXPECT_EQ(found[0].label, "UsageAgent");

  EXPECT_EQ(keychain->deleteItem(item), errSecSuccess);
  EXPECT_EQ(keychain->deleteItem(item), errSecItemNotFound);
  // A null result pointer asks for the status alone.
  EXPECT_EQ(keychain->copyMatching(item, nullptr), errSecItemNotFound);
  // Deleting one account must leave the other account of the same service in place.
  EXPECT_EQ(keychain->copyMatching({"UsageAgent", "second", std::nullopt}, nullptr), errSecSuccess);
}

// The inner scope destroys the first keychain before the second is created, so the item can only
// come from disk.
TEST_F(KeychainTest, ItemsSurviveARestartInAPrivateFile) {
  {
    auto keychain = Keychain::create(sandbox_);
    ASSERT_EQ(keychain->add({"svc", "acct", "svc", bytes("secret")}), errSecSuccess);
  }
  auto again = Keychain::create(sandbox_);
  EXPECT_EQ(again->path(), dir_ / "home/Library/Keychain/keychain.plist");
  std::vector<KeychainItem> found;
  ASSERT_EQ(again->copyMatching({"svc", "acct", std::nullopt}, &found), errSecSuccess);
  EXPECT_EQ(found[0].data, bytes("secret"));

  // The mask 0777 drops the file-type bits that stat also reports in st_mode. What remains must be
  // owner-only: 0600 for the file, 0700 for the folder that holds it.
  struct stat st {};
  ASSERT_EQ(::stat(again->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(again->path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A keychain file written by a later version keeps what this one does not know through its
// writes: the file's own keys, and the attributes of items that stay (an item's go with it).
TEST_F(KeychainTest, KeysAndAttributesOfALaterVersionSurviveAWrite) {
  const std::filesystem::path file = dir_ / "home/Library/Keychain/keychain.plist";
  std::filesystem::create_directories(file.parent_path());
  // Builds an item as stored on disk. The agrp and pdmn entries are the ones that have to come
  // through a write untouched, and agrp differs per item so that a mix-up between items would
  // show.
  auto item = [](const char* account, const char* data, const char* extra) {
    return base::makeDictionary({{"class", base::Value("genp")},
                                 {"svce", base::Value("svc")},
                                 {"acct", base::Value(account)},
                                 {"labl", base::Value("svc")},
                                 {"v_Data", base::Value(bytes(data))},
                                 {"agrp", base::Value(extra)},
                                 {"pdmn", base::Value::integer(7)}});
  };
  // Planted before any keychain opens the file. The top level carries format and accessGroups as
  // keys to be preserved, next to the items themselves.
  const base::Value planted = base::makeDictionary(
      {{"items", base::Value(base::Array::make(
                     {item("kept", "one", "group-a"), item("gone", "two", "group-b")}))},
       {"removed", base::Value(base::Array::make())},
       {"complete", base::Value(false)},
       {"format", base::Value::integer(3)},
       {"accessGroups", base::Value(base::Array::make({base::Value("group-a")}))}});
  ASSERT_TRUE(PropertyList::writeFile(file, planted, PropertyListFormat::Binary).ok());

  auto keychain = Keychain::create(sandbox_);
  // An update, a deletion and an add each rewrite the file, so the unknown keys have to survive
  // three writes in a row, not just one.
  ASSERT_EQ(keychain->update({"svc", "kept", std::nullopt}, {std::nullopt, bytes("changed")}),
            errSecSuccess);
  ASSERT_EQ(keychain->deleteItem({"svc", "gone", std::nullopt}), errSecSuccess);
  ASSERT_EQ(keychain->add({"svc", "new", "svc", bytes("three")}), errSecSuccess);

  auto stored = PropertyList::readFile(file);
  ASSERT_TRUE(stored.ok());
  base::DictionaryRef top = stored->asDictionary();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->get("format"), base::Value::integer(3));
  EXPECT_EQ(top->get("accessGroups"), base::Value(base::Array::make({base::Value("group-a")})));
  base::ArrayRef items = top->get("items").asArray();
  ASSERT_TRUE(items);
  // Two planted, one deleted and one added leave two, with the surviving item first and the new
  // one after it.
  ASSERT_EQ(items->count(), 2u);
  base::DictionaryRef kept = items->at(0).asDictionary();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get("acct"), base::Value("kept"));
  EXPECT_EQ(kept->get("v_Data"), base::Value(bytes("changed")));
  EXPECT_EQ(kept->get("agrp"), base::Value("group-a"));
  EXPECT_EQ(kept->get("pdmn"), base::Value::integer(7));
  base::DictionaryRef added = items->at(1).asDictionary();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->get("acct"), base::Value("new"));
  // The new item must not pick up the group of the deleted item whose place in the list it takes.
  EXPECT_EQ(added->find("agrp"), nullptr);
}

// A crash in the middle of a write leaves its temporary file beside the keychain's: the next
// read, under the store's lock, removes it, and only it.
TEST_F(KeychainTest, TheFirstReadRemovesWhatInterruptedWritesLeft) {
  // A real file is stored first, so that the sweep has something it must keep as well as leftovers
  // to remove.
  ASSERT_EQ(Keychain::create(sandbox_)->add({"svc", "acct", "svc", bytes("secret")}),
            errSecSuccess);
  portico::testing::InterruptedWrites left(dir_ / "home/Library/Keychain/keychain.plist");
  left.plant();
  std::vector<KeychainItem> found;
  // A new keychain does the reading, as the next launch after a crash would.
  ASSERT_EQ(Keychain::create(sandbox_)->copyMatching({"svc", "acct", std::nullopt}, &found),
            errSecSuccess);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].data, bytes("secret"));
  left.expectSwept();
}

// Several processes add and update items of one keychain at the same time; each read-change-write
// holds the store's lock, so no process's change overwrites another's.
TEST_F(KeychainTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kItems = 12;
  // The one item all the processes update. It has to exist before they start, because an update of
  // a missing item answers errSecItemNotFound.
  ASSERT_EQ(Keychain::create(sandbox_)->add({"shared", "counter", "", bytes("0")}), errSecSuccess);
  int failures = testing::runInChildProcesses(kWriters, [&](int w) {
    auto keychain = Keychain::create(sandbox_);
    for (int i = 0; i < kItems; ++i) {
      // Accounts such as w2i11 are unique across processes, so no add can be refused as a
      // duplicate; any item missing at the end was lost to another process's write.
      std::string account = "w" + std::to_string(w) + "i" + std::to_string(i);
      if (keychain->add({"svc", account, "", bytes(account)}) != errSecSuccess) return 1;
      // Changes the label of the shared item alone, which puts a contended rewrite of the whole
      // file between one add and the next.
      KeychainChanges label{"writer " + std::to_string(w), std::nullopt};
      if (keychain->update({"shared", "counter", std::nullopt}, label) != errSecSuccess) return 2;
    }
    return 0;
  });
  EXPECT_EQ(failures, 0);
  std::vector<KeychainItem> found;
  ASSERT_EQ(
      Keychain::create(sandbox_)->copyMatching({"svc", std::nullopt, std::nullopt}, &found, true),
      errSecSuccess);
  // 4 writers times 12 items make 48. The shared item is under another service and is not counted.
  EXPECT_EQ(found.size(), static_cast<size_t>(kWriters * kItems));
  // Each item was stored with its own account name as data, so this also catches data that ended
  // up under the wrong account.
  for (const KeychainItem& item : found) EXPECT_EQ(item.data, bytes(item.account));
}

TEST_F(KeychainTest, AFileThatDoesNotParseIsSetAsideOnceAndAnUnreadableOneIsLeftAlone) {
  auto keychain = Keychain::create(sandbox_);
  const std::filesystem::path folder = keychain->path().parent_path();
  std::filesystem::create_directories(folder);
  { std::ofstream(keychain->path()) << "garbage"; }
  // An unparsable file reads as an empty keychain, so the answer is not-found and not an I/O
  // error.
  EXPECT_EQ(keychain->copyMatching({}, nullptr), errSecItemNotFound);
  EXPECT_EQ(keychain->add({"s", "a", "s", bytes("x")}), errSecSuccess);
  // Two operations ran after the garbage was written, yet there is one copy: the first moves the
  // bad file aside and the second starts from an empty store.
  std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(keychain->path());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(portico::testing::contentOf(asides[0]), "garbage");
  EXPECT_EQ(Keychain::create(sandbox_)->copyMatching({"s", "a", std::nullopt}, nullptr),
            errSecSuccess);

  // A file that cannot be read (here a folder in its place) is neither replaced nor moved.
  std::filesystem::remove(keychain->path());
  // The inner folder makes the path a non-empty directory, and its survival at the end shows that
  // nothing was deleted or put in its place.
  std::filesystem::create_directories(keychain->path() / "inside");
  EXPECT_EQ(keychain->copyMatching({}, nullptr), errSecIO);
  EXPECT_EQ(keychain->add({"s", "b", "s", bytes("y")}), errSecIO);
  EXPECT_TRUE(std::filesystem::exists(keychain->path() / "inside"));
}

// A secret store the test drives: its worker runs one job at a time, and holds before each write
// while the test keeps it closed; writes fail while the test says so.
class GatedSecretStore final : public SecretStore {
 public:
  // Stands for the service itself, apart from the store that talks to it. It is shared with the
  // fixture, so the items remain when a keychain and its store are destroyed.
  struct State {
    std::mutex mutex;  // guards every member below
    std::condition_variable changed;
    std::vector<KeychainItem> items;
    bool open = true;
    bool failWrites = false;
    int waiting = 0;  // writes held at the gate
  };
  // The thread is started in the body, once all members exist, because work() uses the queue and
  // the stop flag straight away.
  explicit GatedSecretStore(std::shared_ptr<State> state) : state_(std::move(state)) {
    worker_ = std::thread([this] { work(); });
  }
  // Opens the gate as well as asking the worker to stop: a write still held there would otherwise
  // wait forever and join() would hang. Jobs already queued are run before the thread ends, and
  // the gate stays open for the next store on the same state.
  ~GatedSecretStore() override {
    {
      std::lock_guard lock(state_->mutex);
      stopping_ = true;
      state_->open = true;
    }
    state_->changed.notify_all();
    worker_.join();
  }
  // Availability is announced from the worker thread, so the caller of start() gets control back
  // without waiting for the listener.
  void start(Listener listener) override {
    post([listener = std::move(listener)] { listener.available(); });
  }
  void post(std::function<void()> job) override {
    {
      std::lock_guard lock(state_->mutex);
      jobs_.push_back(std::move(job));
    }
    state_->changed.notify_all();
  }
  // Reading does not pass the gate, so items can be loaded while writes are held or failing.
  std::optional<std::vector<KeychainItem>> loadAll() override {
    std::lock_guard lock(state_->mutex);
    return state_->items;
  }
  // The gate comes back with the lock held, so replacing an item of the same service and account
  // is one step to anyone reading the items.
  bool store(const KeychainItem& item) override {
    std::unique_lock lock(state_->mutex);
    if (!passGate(lock)) return false;
    std::erase_if(state_->items, [&](const KeychainItem& i) {
      return i.service == item.service && i.account == item.account;
    });
    state_->items.push_back(item);
    return true;
  }
  // Removing an item that is not there counts as success; only failWrites makes it fail.
  bool remove(const std::string& service, const std::string& account) override {
    std::unique_lock lock(state_->mutex);
    if (!passGate(lock)) return false;
    std::erase_if(state_->items, [&](const KeychainItem& i) {
      return i.service == service && i.account == account;
    });
    return true;
  }

 private:
  // Counts the write as waiting and wakes the test before blocking. The wait releases the mutex,
  // so the test can inspect the items meanwhile. failWrites is read after the gate opens, so
  // setting it during the hold still decides the outcome.
  bool passGate(std::unique_lock<std::mutex>& lock) {
    ++state_->waiting;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->open; });
    --state_->waiting;
    return !state_->failWrites;
  }
  // Takes jobs in the order they were posted. The exit test looks at the queue and not at
  // stopping_, so a stop request still lets remaining jobs finish.
  void work() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->changed.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
      // Released while the job runs, because a job may call store(), remove() or post(), which
      // lock this same non-recursive mutex and would deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::vector<std::function<void()>> jobs_;  // guarded by state_->mutex
  bool stopping_ = false;                    // guarded by state_->mutex
  std::thread worker_;
};

// Plays successive launches of an application against one service, with helpers to hold its writes
// and to ask separately what the service and the file contain.
class KeychainRecordTest : public KeychainTest {
 protected:
  // Settles before returning, so work left over from an earlier launch has reached the service by
  // then. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Keychain> launch() {
    auto keychain = Keychain::create(sandbox_, std::make_unique<GatedSecretStore>(state_));
    EXPECT_TRUE(keychain->settle(std::chrono::seconds(30)));
    EXPECT_TRUE(keychain->usesSecretStore());
    return keychain;
  }
  void setGate(bool open) {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = open;
    }
    state_->changed.notify_all();
  }
  // Returns once the worker is stopped at the gate. Without this, a check that the service lacks
  // an item could pass merely because the worker had not started on it.
  void waitForHeldWrite() {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return state_->waiting > 0; }));
  }
  bool inService(const std::string& account) {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->items.begin(), state_->items.end(),
                       [&](const KeychainItem& i) { return i.account == account; });
  }
  // What a run that crashed now would find: the file alone.
  OSStatus inFile(const std::string& account) {
    return Keychain::create(sandbox_)->copyMatching({"svc", account, std::nullopt}, nullptr);
  }

  std::shared_ptr<GatedSecretStore::State> state_ = std::make_shared<GatedSecretStore::State>();
};

// The file acts as a journal for the service: a change is recorded there before the caller gets
// its answer and taken out once the service has it.
TEST_F(KeychainRecordTest, AChangeIsInTheFileUntilTheServiceHasIt) {
  auto keychain = launch();
  setGate(false);
  ASSERT_EQ(keychain->add({"svc", "token", "label", bytes("secret")}), errSecSuccess);
  waitForHeldWrite();
  // Answered, and not in the service yet: a crash now must not lose it.
  EXPECT_FALSE(inService("token"));
  EXPECT_EQ(inFile("token"), errSecSuccess);
  setGate(true);
  ASSERT_TRUE(keychain->settle(std::chrono::seconds(30)));
  EXPECT_TRUE(inService("token"));
  // With nothing left to hand over, the file itself is removed.
  EXPECT_FALSE(std::filesystem::exists(keychain->path()));

  // A deletion the service has not made yet is recorded too, and made by the next launch. The
  // crash is played back: the file and the service as they were while the deletion was held.
  setGate(false);
  ASSERT_EQ(keychain->deleteItem({"svc", "token", std::nullopt}), errSecSuccess);
  waitForHeldWrite();
  const std::filesystem::path crashImage = dir_ / "keychain-at-crash";
  ASSERT_TRUE(std::filesystem::copy_file(keychain->path(), crashImage));
  std::vector<KeychainItem> serviceAtCrash;
  {
    std::lock_guard lock(state_->mutex);
    serviceAtCrash = state_->items;
  }
  // The keychain is let finish and destroyed before the old state is put back; a worker still
  // running could otherwise apply the deletion to the restored items.
  setGate(true);
  keychain.reset();
  {
    std::lock_guard lock(state_->mutex);
    state_->items = serviceAtCrash;
  }
  // A keychain without a service is created just to learn the path, since the earlier one is gone.
  std::filesystem::copy_file(crashImage, Keychain::create(sandbox_)->path(),
                             std::filesystem::copy_options::overwrite_existing);
  // Confirms that the replay worked: the deletion is undone in the service, so its absence after
  // launch() is the new run's doing.
  ASSERT_TRUE(inService("token"));
  auto again = launch();
  EXPECT_FALSE(inService("token"));
  EXPECT_EQ(again->copyMatching({"svc", "token", std::nullopt}, nullptr), errSecItemNotFound);
  EXPECT_FALSE(std::filesystem::exists(again->path()));
}

// Covers a service that stops working and later returns with older contents than the file.
TEST_F(KeychainRecordTest, AnItemDeletedAfterAFallBackDoesNotComeBackFromTheService) {
  auto keychain = launch();
  ASSERT_EQ(keychain->add({"svc", "kept", "l", bytes("1")}), errSecSuccess);
  ASSERT_EQ(keychain->add({"svc", "deleted", "l", bytes("2")}), errSecSuccess);
  ASSERT_TRUE(keychain->settle(std::chrono::seconds(30)));
  ASSERT_TRUE(inService("deleted"));
  // The service fails a write: every item goes to the file, which serves from then on.
  {
    std::lock_guard lock(state_->mutex);
    state_->failWrites = true;
  }
  // The add still succeeds although the service refuses it, because the file has the item; the
  // keychain gives up the service when the failed write comes back, hence the settle before the
  // check.
  ASSERT_EQ(keychain->add({"svc", "third", "l", bytes("3")}), errSecSuccess);
  ASSERT_TRUE(keychain->settle(std::chrono::seconds(30)));
  ASSERT_FALSE(keychain->usesSecretStore());
  ASSERT_EQ(keychain->deleteItem({"svc", "deleted", std::nullopt}), errSecSuccess);
  keychain.reset();
  {
    std::lock_guard lock(state_->mutex);
    state_->failWrites = false;
  }
  // The next launch finds the service well again, still holding the deleted item.
  auto again = launch();
  // On return the file's view wins over the service: the deletion is carried out there, and third,
  // which the service had refused, is handed over.
  EXPECT_EQ(again->copyMatching({"svc", "deleted", std::nullopt}, nullptr), errSecItemNotFound);
  EXPECT_FALSE(inService("deleted"));
  EXPECT_TRUE(inService("kept"));
  EXPECT_TRUE(inService("third"));
}

TEST_F(KeychainRecordTest, AChangeThatCannotBeRecordedIsRefusedAndNotMade) {
  auto keychain = launch();
  // A folder where the file belongs: the change cannot be recorded.
  std::filesystem::create_directories(keychain->path() / "inside");
  EXPECT_EQ(keychain->add({"svc", "token", "l", bytes("x")}), errSecIO);
  EXPECT_EQ(keychain->copyMatching({"svc", "token", std::nullopt}, nullptr), errSecItemNotFound);
  // Settling first rules out a write that was queued despite the refusal and would reach the
  // service later.
  ASSERT_TRUE(keychain->settle(std::chrono::seconds(30)));
  EXPECT_FALSE(inService("token"));
}

}  // namespace
}  // namespace portico::platform
