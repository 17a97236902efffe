#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

class WindowTest : public portico::testing::PlatformFixture {
 protected:
  std::shared_ptr<Application> application = platform().application;
};

TEST_F(WindowTest, SubviewsMoveBetweenParents) {
  auto a = std::make_shared<View>();
  auto b = std::make_shared<View>();
  auto child = std::make_shared<View>();
  child->setTag(7);
  a->addSubview(child);
  EXPECT_EQ(child->superview(), a);
  EXPECT_EQ(a->viewWithTag(7), child);

  b->addSubview(child);  // taken from its previous parent
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(child->superview(), b);

  auto other = std::make_shared<View>();
  b->addSubview(other);
  b->bringSubviewToFront(child.get());
  EXPECT_EQ(b->subviews().back(), child);
  child->removeFromSuperview();
  EXPECT_EQ(b->subviews().size(), 1u);
  EXPECT_EQ(child->superview(), nullptr);
  EXPECT_EQ(b->viewWithTag(7), nullptr);
}

TEST_F(WindowTest, RootViewControllerFillsTheWindowBelowOtherViews) {
  auto window = std::make_shared<Window>(Rect{{0, 0}, {320, 568}});
  auto splash = std::make_shared<View>();
  window->addSubview(splash);
  auto controller = std::make_shared<ViewController>();
  window->setRootViewController(controller);
  EXPECT_EQ(window->subviews().front(), controller->view());
  EXPECT_EQ(window->subviews().back(), splash);
  EXPECT_EQ(controller->view()->frame(), (Rect{{0, 0}, {320, 568}}));

  // A new root controller replaces the old one's view.
  auto next = std::make_shared<ViewController>();
  window->setRootViewController(next);
  EXPECT_EQ(controller->view()->superview(), nullptr);
  EXPECT_EQ(window->subviews().front(), next->view());
}

TEST_F(WindowTest, MakeKeyAndVisibleShowsTheWindow) {
  auto window = std::make_shared<Window>(Rect{{0, 0}, {320, 568}});
  EXPECT_TRUE(window->isHidden());
  EXPECT_FALSE(window->isKeyWindow());
  window->makeKeyAndVisible(application);
  EXPECT_FALSE(window->isHidden());
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(application->keyWindow(), window);
}

TEST_F(WindowTest, ScreenComesFromTheDeviceProfile) {
  DeviceProfile profile;
  EXPECT_EQ(Screen::mainScreen(profile).bounds, (Rect{{0, 0}, {375, 667}}));  // the default phone
  profile.setScreenSize(414, 736);
  profile.setScreenScale(3);
  EXPECT_EQ(Screen::mainScreen(profile).bounds, (Rect{{0, 0}, {414, 736}}));
  EXPECT_EQ(Screen::mainScreen(profile).scale, 3);
}

}  // namespace
}  // namespace portico::platform
