#include "platform/storage/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/storage/Sandbox.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

class KeychainTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Sandbox sandbox_{dir_ / "home"};
};

TEST_F(KeychainTest, AddFindUpdateDeleteWithPlatformStatusCodes) {
  auto keychain = Keychain::create(sandbox_);
  KeychainQuery item{"UsageAgent", "UsageAgentUDID", std::nullopt};
  std::vector<KeychainItem> found;

  EXPECT_EQ(keychain->copyMatching(item, &found), errSecItemNotFound);
  EXPECT_EQ(keychain->add({"UsageAgent", "UsageAgentUDID", "UsageAgent", bytes("id-1")}),
            errSecSuccess);
  EXPECT_EQ(keychain->add({"UsageAgent", "UsageAgentUDID", "other", bytes("id-2")}),
            errSecDuplicateItem);
  EXPECT_EQ(keychain->add({"UsageAgent", "second", "UsageAgent", bytes("x")}), errSecSuccess);

  ASSERT_EQ(keychain->copyMatching(item, &found), errSecSuccess);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "UsageAgent");
  EXPECT_EQ(found[0].data, bytes("id-1"));
  found.clear();
  ASSERT_EQ(keychain->copyMatching({"UsageAgent", std::nullopt, std::nullopt}, &found, true),
            errSecSuccess);
  EXPECT_EQ(found.size(), 2u);

  EXPECT_EQ(keychain->update(item, {}), errSecParam);
  EXPECT_EQ(keychain->update({"nobody", "nothing", std::nullopt}, {std::nullopt, bytes("z")}),
            errSecItemNotFound);
  EXPECT_EQ(keychain->update(item, {std::nullopt, bytes("id-3")}), errSecSuccess);
  found.clear();
  ASSERT_EQ(keychain->copyMatching(item, &found), errSecSuccess);
  EXPECT_EQ(found[0].data, bytes("id-3"));
  EXPECT_EQ(found[0].label, "UsageAgent");

  EXPECT_EQ(keychain->deleteItem(item), errSecSuccess);
  EXPECT_EQ(keychain->deleteItem(item), errSecItemNotFound);
  EXPECT_EQ(keychain->copyMatching(item, nullptr), errSecItemNotFound);
  EXPECT_EQ(keychain->copyMatching({"UsageAgent", "second", std::nullopt}, nullptr), errSecSuccess);
}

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

  struct stat st {};
  ASSERT_EQ(::stat(again->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(again->path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Several processes add and update items of one keychain at the same time; each read-change-write
// holds the store's lock, so no process's change overwrites another's.
TEST_F(KeychainTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kItems = 12;
  ASSERT_EQ(Keychain::create(sandbox_)->add({"shared", "counter", "", bytes("0")}), errSecSuccess);
  int failures = testing::runInChildProcesses(kWriters, [&](int w) {
    auto keychain = Keychain::create(sandbox_);
    for (int i = 0; i < kItems; ++i) {
      std::string account = "w" + std::to_string(w) + "i" + std::to_string(i);
      if (keychain->add({"svc", account, "", bytes(account)}) != errSecSuccess) return 1;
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
  EXPECT_EQ(found.size(), static_cast<size_t>(kWriters * kItems));
  for (const KeychainItem& item : found) EXPECT_EQ(item.data, bytes(item.account));
}

TEST_F(KeychainTest, UnreadableStoreIsReportedAndLeftAlone) {
  auto keychain = Keychain::create(sandbox_);
  std::filesystem::create_directories(keychain->path().parent_path());
  { std::ofstream(keychain->path()) << "garbage"; }
  EXPECT_EQ(keychain->copyMatching({}, nullptr), errSecDecode);
  EXPECT_EQ(keychain->add({"s", "a", "s", bytes("x")}), errSecDecode);
  std::ifstream in(keychain->path());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "garbage");
}

}  // namespace
}  // namespace portico::platform
