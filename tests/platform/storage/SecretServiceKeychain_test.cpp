#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/storage/Keychain.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/secret/SecretServiceStore.h"
#include "tests/support/FileBytes.h"
#include "tests/support/KeyringDaemon.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kApplication = "com.portico.test";

using testing::bytes;

// The keychain against GNOME Keyring on a private session bus: the real Secret Service, read
// back by a client of its own. The bus is one for the whole suite: libsecret reaches the Secret
// Service over the process's shared session-bus connection, made once.
class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new testing::PrivateBus; }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(bus_->running()); }

  // A keychain as the application makes it at launch.
  std::shared_ptr<Keychain> launch() {
    return Keychain::create(sandbox_, std::make_unique<SecretServiceStore>(kApplication));
  }
  std::shared_ptr<Keychain> fileOnly() { return Keychain::create(sandbox_); }
  std::string data(Keychain& keychain, const std::string& service, const std::string& account) {
    std::vector<KeychainItem> found;
    if (keychain.copyMatching({service, account, std::nullopt}, &found) != errSecSuccess) {
      return "<none>";
    }
    return std::string(found[0].data.begin(), found[0].data.end());
  }
  bool fileExists() { return std::filesystem::exists(fileOnly()->path()); }
  // Waits for the keychain to take up or give up the Secret Service, which it does on the
  // service's own word (its name coming or going on the bus).
  static bool usesSecretStoreSoon(const Keychain& keychain, bool uses) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (keychain.usesSecretStore() != uses) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return keychain.settle(seconds(60));
  }

  testing::TempDir dir_;
  Sandbox sandbox_{dir_ / "home"};
  static testing::PrivateBus* bus_;
  testing::KeyringDaemon keyring_{*bus_, dir_ / "keyring"};
};

testing::PrivateBus* SecretServiceKeychainTest::bus_ = nullptr;

// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(SecretServiceKeychainTest);

TEST_F(SecretServiceKeychainTest, ItemsLiveInTheSecretServiceWithTheKeychainsStatusCodes) {
  ASSERT_TRUE(keyring_.start());
  auto keychain = launch();
  ASSERT_TRUE(keychain->settle(seconds(60)));
  ASSERT_TRUE(keychain->usesSecretStore());
  KeychainQuery item{"UsageAgent", "UsageAgentUDID", std::nullopt};
  EXPECT_EQ(keychain->copyMatching(item, nullptr), errSecItemNotFound);
  EXPECT_EQ(keychain->add({"UsageAgent", "UsageAgentUDID", "udid", bytes("id-1")}), errSecSuccess);
  EXPECT_EQ(keychain->add({"UsageAgent", "UsageAgentUDID", "other", bytes("id-2")}),
            errSecDuplicateItem);
  EXPECT_EQ(keychain->add({"UsageAgent", "second", "s", bytes("x")}), errSecSuccess);
  ASSERT_TRUE(keychain->settle(seconds(60)));
  EXPECT_EQ(keyring_.items(kApplication),
            (Lines{"UsageAgent UsageAgentUDID udid id-1", "UsageAgent second s x"}));

  EXPECT_EQ(keychain->update(item, {std::nullopt, bytes("id-3")}), errSecSuccess);
  EXPECT_EQ(keychain->update({"nobody", "x", std::nullopt}, {"l", std::nullopt}),
            errSecItemNotFound);
  EXPECT_EQ(keychain->deleteItem({"UsageAgent", "second", std::nullopt}), errSecSuccess);
  EXPECT_EQ(keychain->deleteItem({"UsageAgent", "second", std::nullopt}), errSecItemNotFound);
  ASSERT_TRUE(keychain->settle(seconds(60)));
  EXPECT_EQ(keyring_.items(kApplication), (Lines{"UsageAgent UsageAgentUDID udid id-3"}));
  EXPECT_EQ(data(*keychain, "UsageAgent", "UsageAgentUDID"), "id-3");
  EXPECT_FALSE(fileExists());  // nothing in the clear
  // Another application's items are not this one's.
  EXPECT_TRUE(keyring_.items("com.portico.other").empty());
}

// Items of the file store move into the Secret Service at the first launch that finds one, the
// file goes, and the next launch (the keyring restarted too) reads them from the service.
TEST_F(SecretServiceKeychainTest, FileItemsMoveOnceAndSurviveARestart) {
  ASSERT_EQ(
      fileOnly()->add({"com.portico.remote-notifications", "device-token", "t", bytes("token")}),
      errSecSuccess);
  ASSERT_EQ(fileOnly()->add({"UsageAgent", "UsageAgentUDID", "u", bytes("udid")}), errSecSuccess);
  ASSERT_TRUE(keyring_.start());
  {
    auto keychain = launch();
    EXPECT_EQ(data(*keychain, "UsageAgent", "UsageAgentUDID"), "udid");
    ASSERT_TRUE(keychain->settle(seconds(60)));
    EXPECT_EQ(data(*keychain, "UsageAgent", "UsageAgentUDID"), "udid");
    EXPECT_TRUE(keychain->usesSecretStore());
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(keychain->add({"later", "item", "l", bytes("written after the move")}),
              errSecSuccess);
  }
  keyring_.stop();
  ASSERT_TRUE(keyring_.start());
  const Lines expected{"UsageAgent UsageAgentUDID u udid",
                       "com.portico.remote-notifications device-token t token",
                       "later item l written after the move"};
  EXPECT_EQ(keyring_.items(kApplication), expected);
  auto keychain = launch();
  ASSERT_TRUE(keychain->settle(seconds(60)));
  EXPECT_EQ(data(*keychain, "com.portico.remote-notifications", "device-token"), "token");
  EXPECT_EQ(data(*keychain, "later", "item"), "written after the move");
  EXPECT_FALSE(fileExists());
}

// The service going away mid-run loses nothing: the items as last known and every later change
// go to the file store, and the next launch with the service moves them back.
TEST_F(SecretServiceKeychainTest, TheServiceVanishingFallsBackToTheFileWithoutLoss) {
  ASSERT_TRUE(keyring_.start());
  {
    auto keychain = launch();
    ASSERT_TRUE(keychain->settle(seconds(60)));
    ASSERT_EQ(keychain->add({"a", "1", "", bytes("first")}), errSecSuccess);
    ASSERT_TRUE(keychain->usesSecretStore());
    keyring_.stop();
    // Whether the write fails first or the name's going is seen first, the item is kept.
    EXPECT_EQ(keychain->add({"b", "2", "", bytes("second")}), errSecSuccess);
    EXPECT_TRUE(usesSecretStoreSoon(*keychain, false));
    EXPECT_EQ(data(*keychain, "a", "1"), "first");
    EXPECT_EQ(data(*keychain, "b", "2"), "second");
    EXPECT_EQ(data(*fileOnly(), "a", "1"), "first");
    EXPECT_EQ(data(*fileOnly(), "b", "2"), "second");
  }
  ASSERT_TRUE(keyring_.start());
  auto keychain = launch();
  ASSERT_TRUE(keychain->settle(seconds(60)));
  EXPECT_EQ(data(*keychain, "b", "2"), "second");
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(keyring_.items(kApplication), (Lines{"a 1  first", "b 2  second"}));
}

// Without a Secret Service the file store serves, as it always has.
TEST_F(SecretServiceKeychainTest, WithoutAServiceTheFileStoreServes) {
  auto keychain = launch();
  EXPECT_EQ(keychain->add({"a", "1", "", bytes("kept")}), errSecSuccess);
  ASSERT_TRUE(keychain->settle(seconds(60)));
  EXPECT_FALSE(keychain->usesSecretStore());
  EXPECT_EQ(data(*fileOnly(), "a", "1"), "kept");
}

// A service that comes mid-run is taken up at once, with the file's items; one that goes and
// comes back gets the items as they are then (an item deleted meanwhile stays deleted).
TEST_F(SecretServiceKeychainTest, AServiceComingMidRunIsTakenUpWithTheFilesItems) {
  auto keychain = launch();
  ASSERT_TRUE(keychain->settle(seconds(60)));
  ASSERT_FALSE(keychain->usesSecretStore());
  ASSERT_EQ(keychain->add({"a", "1", "", bytes("before")}), errSecSuccess);
  ASSERT_EQ(keychain->add({"gone", "x", "", bytes("deleted while away")}), errSecSuccess);

  ASSERT_TRUE(keyring_.start());
  ASSERT_TRUE(usesSecretStoreSoon(*keychain, true));
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(keyring_.items(kApplication), (Lines{"a 1  before", "gone x  deleted while away"}));

  keyring_.stop();
  ASSERT_TRUE(usesSecretStoreSoon(*keychain, false));
  EXPECT_EQ(keychain->deleteItem({"gone", "x", std::nullopt}), errSecSuccess);
  EXPECT_EQ(keychain->update({"a", "1", std::nullopt}, {std::nullopt, bytes("changed")}),
            errSecSuccess);

  ASSERT_TRUE(keyring_.start());
  ASSERT_TRUE(usesSecretStoreSoon(*keychain, true));
  EXPECT_EQ(keyring_.items(kApplication), (Lines{"a 1  changed"}));
  EXPECT_EQ(data(*keychain, "gone", "x"), "<none>");
  EXPECT_FALSE(fileExists());
}

// A service that holds its answers never holds the caller: reads answer from memory (or, before
// the service's items are known, from the file) and writes go behind, reaching the service once
// it answers.
TEST_F(SecretServiceKeychainTest, ASlowServiceNeverHoldsTheCaller) {
  ASSERT_EQ(fileOnly()->add({"old", "1", "", bytes("from the file")}), errSecSuccess);
  ASSERT_TRUE(keyring_.start());
  keyring_.freeze();
  {
    auto keychain = launch();
    // The service has not answered yet: the file serves, and takes changes.
    EXPECT_EQ(data(*keychain, "old", "1"), "from the file");
    EXPECT_EQ(keychain->add({"early", "2", "", bytes("while unknown")}), errSecSuccess);
    EXPECT_FALSE(keychain->usesSecretStore());
    EXPECT_FALSE(keychain->settle(milliseconds(50)));  // certain: the daemon cannot answer
    keyring_.thaw();
    ASSERT_TRUE(keychain->settle(seconds(60)));
    ASSERT_TRUE(keychain->usesSecretStore());
    EXPECT_FALSE(fileExists());

    keyring_.freeze();
    EXPECT_EQ(keychain->add({"late", "3", "", bytes("written behind")}), errSecSuccess);
    EXPECT_EQ(data(*keychain, "late", "3"), "written behind");
    EXPECT_EQ(keychain->deleteItem({"old", "1", std::nullopt}), errSecSuccess);
    EXPECT_EQ(data(*keychain, "old", "1"), "<none>");
    EXPECT_FALSE(keychain->settle(milliseconds(50)));
    keyring_.thaw();
    ASSERT_TRUE(keychain->settle(seconds(60)));
    EXPECT_TRUE(keychain->usesSecretStore());
  }
  EXPECT_EQ(keyring_.items(kApplication),
            (Lines{"early 2  while unknown", "late 3  written behind"}));
  EXPECT_FALSE(fileExists());
}

TEST_F(SecretServiceKeychainTest, AnItemAddedBeforeASlowServiceAnswersDoesNotReplaceItsOwn) {
  ASSERT_TRUE(keyring_.start());
  {
    auto keychain = launch();
    ASSERT_TRUE(usesSecretStoreSoon(*keychain, true));
    ASSERT_EQ(keychain->add({"device", "id", "", bytes("made once")}), errSecSuccess);
    ASSERT_EQ(keychain->add({"token", "t", "", bytes("old token")}), errSecSuccess);
    ASSERT_TRUE(keychain->settle(seconds(60)));
  }
  keyring_.freeze();
  {
    auto keychain = launch();
    // A caller that finds no identifier yet makes one; another changes an item it can't see.
    EXPECT_EQ(data(*keychain, "device", "id"), "<none>");
    EXPECT_EQ(keychain->add({"device", "id", "", bytes("made again")}), errSecSuccess);
    EXPECT_EQ(keychain->add({"fresh", "f", "", bytes("new item")}), errSecSuccess);
    keyring_.thaw();
    ASSERT_TRUE(usesSecretStoreSoon(*keychain, true));
    EXPECT_EQ(data(*keychain, "device", "id"), "made once");
    EXPECT_EQ(data(*keychain, "fresh", "f"), "new item");
    // Once the store's items are known, an update replaces as always.
    EXPECT_EQ(keychain->update({"token", "t", std::nullopt}, {std::nullopt, bytes("new token")}),
              errSecSuccess);
    ASSERT_TRUE(keychain->settle(seconds(60)));
  }
  EXPECT_EQ(keyring_.items(kApplication),
            (Lines{"device id  made once", "fresh f  new item", "token t  new token"}));
  EXPECT_FALSE(fileExists());
}

// The identifier a caller made while the service was slow is kept in the file, marked as made
// before the service's items were known. When the application dies before the service answers,
// the next launch moves the file's items, and the service's own identifier still wins; an item
// the service does not have moves in as usual.
TEST_F(SecretServiceKeychainTest,
       AnItemAddedBeforeASlowServiceAnswersStaysBehindItsOwnAfterACrash) {
  ASSERT_TRUE(keyring_.start());
  {
    auto keychain = launch();
    ASSERT_TRUE(usesSecretStoreSoon(*keychain, true));
    ASSERT_EQ(keychain->add({"device", "id", "", bytes("made once")}), errSecSuccess);
    ASSERT_TRUE(keychain->settle(seconds(60)));
  }
  keyring_.freeze();
  {
    // The service holds every call: this run ends (as a crash would) with the file as it is,
    // once the store gives up on its first look.
    auto keychain = Keychain::create(
        sandbox_, std::make_unique<SecretServiceStore>(kApplication, milliseconds(100)));
    EXPECT_EQ(data(*keychain, "device", "id"), "<none>");
    EXPECT_EQ(keychain->add({"device", "id", "", bytes("made again")}), errSecSuccess);
    EXPECT_EQ(keychain->update({"device", "id", std::nullopt}, {std::nullopt, bytes("changed")}),
              errSecSuccess);
    EXPECT_EQ(keychain->add({"fresh", "f", "", bytes("new item")}), errSecSuccess);
    EXPECT_FALSE(keychain->usesSecretStore());
  }
  ASSERT_TRUE(fileExists());
  keyring_.thaw();
  {
    auto keychain = launch();
    ASSERT_TRUE(usesSecretStoreSoon(*keychain, true));
    EXPECT_EQ(data(*keychain, "device", "id"), "made once");
    EXPECT_EQ(data(*keychain, "fresh", "f"), "new item");
  }
  EXPECT_EQ(keyring_.items(kApplication), (Lines{"device id  made once", "fresh f  new item"}));
  EXPECT_FALSE(fileExists());
}

}  // namespace
}  // namespace portico::platform
