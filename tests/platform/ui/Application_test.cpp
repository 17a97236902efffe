#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Keychain.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

class ApplicationTest : public testing::PlatformFixture {
 protected:
  // Registers and returns what the delegate heard.
  std::optional<base::Result<base::Bytes>> registerOnce() {
    std::optional<base::Result<base::Bytes>> heard;
    ApplicationDelegate delegate;
    delegate.didRegisterForRemoteNotificationsWithDeviceToken = [&](const base::Bytes& token) {
      heard = base::Result<base::Bytes>(token);
    };
    delegate.didFailToRegisterForRemoteNotificationsWithError = [&](const base::Error& error) {
      heard = base::Result<base::Bytes>(error);
    };
    application.setDelegate(delegate);
    application.registerForRemoteNotificationTypes(7);
    // A registrar answers on a later turn of the loop, never inside the call.
    if (registrarSet) {
      EXPECT_FALSE(heard.has_value());
    }
    loop().runUntilIdle();
    return heard;
  }

  // A fresh registrar on the platform's keychain.
  void useKeychainRegistrar() {
    application.setRemoteNotificationRegistrar(
        std::make_shared<KeychainRemoteNotificationRegistrar>(loop(), platform().keychain));
    registrarSet = true;
  }

  Application application;
  bool registrarSet = false;
};

TEST_F(ApplicationTest, TheKeychainTokenIsMadeOnceAndDeliveredLater) {
  useKeychainRegistrar();
  auto first = registerOnce();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->size(), 32u);
  EXPECT_EQ(application.enabledRemoteNotificationTypes(), 7);
  // The same installation gets the same token, also through a new registrar.
  useKeychainRegistrar();
  auto second = registerOnce();
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**second, **first);
  application.unregisterForRemoteNotifications();
  EXPECT_EQ(application.enabledRemoteNotificationTypes(), 0);
}

// A kept item of the wrong size is written over once; the token then stays.
TEST_F(ApplicationTest, AKeptItemThatIsNoTokenIsReplacedOnce) {
  const KeychainQuery query{"com.portico.remote-notifications", "device-token", std::nullopt};
  ASSERT_EQ(platform().keychain->add(KeychainItem{*query.service, *query.account, "old",
                                                  base::Bytes{1, 2, 3}}),
            errSecSuccess);
  useKeychainRegistrar();
  auto first = registerOnce();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->size(), 32u);
  std::vector<KeychainItem> items;
  ASSERT_EQ(platform().keychain->copyMatching(query, &items, true), errSecSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front().data, **first);
  auto second = registerOnce();
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**second, **first);
}

TEST_F(ApplicationTest, WithoutARegistrarTheRegistrationFails) {
  auto heard = registerOnce();
  ASSERT_TRUE(heard);
  EXPECT_FALSE(heard->ok());
}

}  // namespace
}  // namespace portico::platform
