#include "platform/storage/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/storage/Sandbox.h"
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
