#include "platform/storage/URLCredentialStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/Log.h"
#include "platform/storage/Keychain.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/fake/FakeURLCredentialStorage.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// The same behaviour from the keychain store and the fake.
void exerciseStore(URLCredentialStorage& store) {
  // The first two spaces share host, port and realm, and the third differs from the first only in
  // having no realm. A store that keyed on host and port alone would mix them up.
  URLProtectionSpace server{"example.test", 8080, "https", "realm \"a\"", false};
  URLProtectionSpace proxy{"example.test", 8080, "", "realm \"a\"", true};
  URLProtectionSpace noRealm{"example.test", 8080, "https", std::nullopt, false};
  EXPECT_FALSE(store.defaultCredential(server));
  ASSERT_TRUE(store.setDefaultCredential({"ann", "pa ss\nword"}, server));
  // One default credential per space: setting again replaces it; other spaces stay apart.
  ASSERT_TRUE(store.setDefaultCredential({"ann2", "second"}, server));
  ASSERT_TRUE(store.setDefaultCredential({"proxy-user", "p"}, proxy));
  auto found = store.defaultCredential(server);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "ann2");
  EXPECT_EQ(found->password, "second");
  EXPECT_EQ(store.defaultCredential(proxy)->user, "proxy-user");
  // Nothing was set for this space, so an answer here would mean the missing realm had matched the
  // server's.
  EXPECT_FALSE(store.defaultCredential(noRealm));
  store.removeCredential(server);
  EXPECT_FALSE(store.defaultCredential(server));
  store.removeCredential(server);  // nothing left to remove
  EXPECT_TRUE(store.defaultCredential(proxy));
}

TEST(URLCredentialStorageTest, KeychainAndFakeKeepOneCredentialPerSpace) {
  testing::TempDir dir;
  Sandbox sandbox(dir / "home");
  KeychainURLCredentialStorage keychainStore(Keychain::create(sandbox));
  exerciseStore(keychainStore);
  FakeURLCredentialStorage fake;
  exerciseStore(fake);
}

TEST(URLCredentialStorageTest, ANewStoreOnTheSameHomeFindsTheCredentialInA0600File) {
  testing::TempDir dir;
  std::vector<std::string> logged;
  base::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  URLProtectionSpace space{"127.0.0.1", 0, "http", "r", false};
  {
    // This store and its sandbox are gone before the next ones are made, so the credential can
    // only come from the home directory.
    Sandbox sandbox(dir / "home");
    KeychainURLCredentialStorage store(Keychain::create(sandbox));
    ASSERT_TRUE(store.setDefaultCredential({"kept", "Sup3r-Secret"}, space));
  }
  Sandbox sandbox(dir / "home");
  auto keychain = Keychain::create(sandbox);
  KeychainURLCredentialStorage again(keychain);
  auto found = again.defaultCredential(space);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password, "Sup3r-Secret");

  struct stat st {};
  ASSERT_EQ(::stat(keychain->path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  base::setLogSink(nullptr);
  for (const auto& line : logged) EXPECT_EQ(line.find("Sup3r-Secret"), std::string::npos);
}

}  // namespace
}  // namespace portico::platform
