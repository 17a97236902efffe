/*
 * Checks how views nest, how windows take their place in an application, and how the screen's size
 * follows from a device profile. A window joins the application's list and becomes key through
 * makeKeyAndVisible, which is handed the application; makeKeyWindow takes no argument, so it comes
 * after that call. In both subview lists and the window list the front of the vector is the bottom
 * and the back is the top.
 */
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

class WindowTest : public portico::testing::PlatformFixture {
 protected:
  // Base classes are constructed before members, so platform() can already be called here.
  // GoogleTest builds a new fixture object for each test.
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
  // The test's own pointer keeps the child alive once its parent lets go, so its cleared superview
  // can still be checked.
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
  // The splash is already in place, so the controller's view has to go in at the bottom; appended,
  // it would cover the splash.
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

TEST_F(WindowTest, WindowsAreOrderedByLevelAndHandTheKeyBack) {
  auto main = std::make_shared<Window>(Rect{{0, 0}, {320, 568}});
  main->makeKeyAndVisible(application);
  auto alert = std::make_shared<Window>(Rect{{0, 0}, {320, 568}});
  alert->setWindowLevel(kWindowLevelAlert);
  alert->makeKeyAndVisible(application);
  // A kit window starting off the left edge of the screen.
  auto kit = std::make_shared<Window>(Rect{{-320, 0}, {320, 568}});
  kit->makeKeyAndVisible(application);
  // Level goes before the order of showing: kit was shown last, yet stands below alert. It is key
  // all the same, so the key window need not be the topmost.
  EXPECT_EQ(application->windows(), (std::vector<std::shared_ptr<Window>>{main, kit, alert}));
  EXPECT_EQ(application->keyWindow(), kit);
  kit->makeKeyAndVisible(application);  // again: listed once
  EXPECT_EQ(application->windows().size(), 3u);

  // The kit hands the key back to the window it remembered.
  kit->setHidden(true);
  main->makeKeyWindow();
  EXPECT_TRUE(main->isKeyWindow());
  EXPECT_EQ(application->windows().size(), 3u);  // hidden windows stay listed

  // A key window that goes leaves the key to the topmost visible window.
  alert->makeKeyWindow();
  // This drops the last strong reference, as the application's list does not keep a window alive.
  // Of main and kit, kit is higher but hidden, so the key passes to main.
  alert.reset();
  EXPECT_EQ(application->keyWindow(), main);
  EXPECT_EQ(application->windows(), (std::vector<std::shared_ptr<Window>>{main, kit}));

  // A window never shown cannot be made key.
  auto loose = std::make_shared<Window>(Rect{});
  loose->makeKeyWindow();
  EXPECT_EQ(application->keyWindow(), main);
}

TEST_F(WindowTest, ScreenComesFromTheDeviceProfile) {
  DeviceProfile profile;
  EXPECT_EQ(Screen::mainScreen(profile).bounds, (Rect{{0, 0}, {375, 667}}));  // the default phone
  profile.setScreenSize(414, 736);
  profile.setScreenScale(3);
  // Bounds stay in unscaled units: at scale 3 the width is still 414, not 1242.
  EXPECT_EQ(Screen::mainScreen(profile).bounds, (Rect{{0, 0}, {414, 736}}));
  EXPECT_EQ(Screen::mainScreen(profile).scale, 3);
}

}  // namespace
}  // namespace portico::platform
