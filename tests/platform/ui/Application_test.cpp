#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Keychain.h"
#include "platform/ui/AlertView.h"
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
  ASSERT_EQ(platform().keychain->add(
                KeychainItem{*query.service, *query.account, "old", base::Bytes{1, 2, 3}}),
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

// An alert with buttons `titles` and cancel button `cancel`, shown by `application`, whose
// delegate adds the index pressed to `pressed`.
std::shared_ptr<AlertView> shownAlert(const std::shared_ptr<Application>& application,
                                      const std::string& title,
                                      const std::vector<std::string>& titles, int cancel,
                                      std::vector<std::string>& pressed) {
  auto alert = std::make_shared<AlertView>(application, title, "");
  for (const std::string& button : titles) alert->addButtonWithTitle(button);
  alert->setCancelButtonIndex(cancel);
  alert->setDelegate({[&pressed](AlertView& shown, int index) {
    pressed.push_back(shown.title() + " " + std::to_string(index));
  }});
  alert->show();
  return alert;
}

// Dismissed without a choice, an alert is answered by its cancel button; one without a cancel
// button leaves the screen answered by nothing.
TEST(ApplicationAlertTest, CancelPressesTheCancelButtonElseTakesTheAlertAway) {
  struct Case {
    std::vector<std::string> titles;
    int cancel;
    std::vector<std::string> pressed;
  };
  const std::vector<Case> cases = {
      {{"Cancel", "OK"}, 0, {"a 0"}},
      {{"Reload", "Wait"}, 1, {"a 1"}},
      {{"OK"}, 0, {"a 0"}},
      {{"Try Again"}, -1, {}},
      // A cancel index past the buttons names no button.
      {{"Yes", "No"}, 5, {}},
  };
  for (const Case& c : cases) {
    auto application = std::make_shared<Application>();
    std::vector<std::string> pressed;
    std::shared_ptr<AlertView> alert = shownAlert(application, "a", c.titles, c.cancel, pressed);
    EXPECT_TRUE(application->cancelAlert(*alert));
    EXPECT_TRUE(application->alerts().empty());
    EXPECT_EQ(pressed, c.pressed) << c.titles.front();
    // Gone from the screen, it has nothing left to cancel.
    EXPECT_FALSE(application->cancelAlert(*alert));
    EXPECT_EQ(pressed, c.pressed);
  }
}

// All the alerts shown are cancelled, the topmost first; one that a cancel shows stays up.
TEST(ApplicationAlertTest, CancelAlertsDismissesThoseShownTopmostFirst) {
  auto application = std::make_shared<Application>();
  std::vector<std::string> pressed;
  std::shared_ptr<AlertView> later;
  std::shared_ptr<AlertView> bottom = shownAlert(application, "bottom", {"OK"}, 0, pressed);
  std::shared_ptr<AlertView> middle = shownAlert(application, "middle", {"Try Again"}, -1, pressed);
  std::shared_ptr<AlertView> top = shownAlert(application, "top", {"Cancel", "OK"}, 0, pressed);
  top->setDelegate({[&](AlertView&, int index) {
    pressed.push_back("top " + std::to_string(index));
    later = shownAlert(application, "later", {"OK"}, 0, pressed);
  }});
  application->cancelAlerts();
  EXPECT_EQ(pressed, (std::vector<std::string>{"top 0", "bottom 0"}));
  ASSERT_EQ(application->alerts().size(), 1u);
  EXPECT_EQ(application->alerts().front(), later);
}

// Each accessibility post reaches the renderer's handler as it is posted (the GTK shell passes it
// on to the accessibility bus), and is kept for the UI driver, handler or not.
TEST(ApplicationAccessibilityTest, PostsReachTheHandlerAndAreKept) {
  Application application;
  application.postAccessibilityNotification(AccessibilityNotification::ScreenChanged);
  std::vector<std::string> heard;
  application.setAccessibilityHandler([&](const AccessibilityPost& post) {
    heard.push_back(std::to_string(static_cast<int>(post.notification)) + ":" + post.argument);
  });
  application.postAccessibilityNotification(AccessibilityNotification::Announcement,
                                            "timed recording complete");
  application.postAccessibilityNotification(AccessibilityNotification::LayoutChanged);
  EXPECT_EQ(heard, (std::vector<std::string>{"2:timed recording complete", "1:"}));
  ASSERT_EQ(application.accessibilityNotifications().size(), 3u);
  EXPECT_EQ(application.accessibilityNotifications()[1].argument, "timed recording complete");
}

}  // namespace
}  // namespace portico::platform
