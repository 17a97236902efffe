/*
 * Checks the kit that shows the head image screen in a window of its own. Opening it moves the
 * application's windows aside and takes the key status; closing undoes both. The picture reaches
 * the screen later through the run loop, so the tests look before and after moving it, and also
 * close the window in between. Usage reports are read from the requests that reach the test
 * server. The window tools that do the moving are tested directly at the end.
 */
#include "sdk/koko_openapi/ui/ZZUiKit.h"

#include <algorithm>

#include "platform/media/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

// Sets up a visible application window as wide as the screen, 320 points, so a window moved aside
// by one width is found at x = 320.
class ZZUiKitTest : public KokoFixture {
 protected:
  ZZUiKitTest() {
    device_->setScreenSize(320, 568);
    appWindow_ = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 568}});
    appWindow_->setRootViewController(std::make_shared<platform::ViewController>());
    appWindow_->makeKeyAndVisible(platform().application);
    kit_ = ZZUiKit::initWithAppId(context().uiServices(), context().dataReport(), "222222");
    image_ = std::make_shared<platform::Image>(
        *platform::Image::fromRGBA(64, 48, base::Bytes(64 * 48 * 4, 0x80)));
  }
  // Null when no window is open or when its root is some other controller.
  std::shared_ptr<SetHeadImageViewController> shownScreen() {
    return kit_->window() ? std::dynamic_pointer_cast<SetHeadImageViewController>(
                                kit_->window()->rootViewController())
                          : nullptr;
  }
  // Takes the five characters after "&nValue=", which is itself 8 long. Sorting makes the
  // comparison independent of the order of arrival.
  std::vector<std::string> reportedActions() {
    std::vector<std::string> actions;
    for (const auto& r : server_.requests()) {
      const size_t at = r.target.find("&nValue=");
      if (at != std::string::npos) actions.push_back(r.target.substr(at + 8, 5));
    }
    std::sort(actions.begin(), actions.end());  // reports travel on their own
    return actions;
  }

  std::shared_ptr<platform::Window> appWindow_;
  std::shared_ptr<ZZUiKit> kit_;
  std::shared_ptr<platform::Image> image_;
  std::shared_ptr<SetHeadImageDelegate> delegate_ = std::make_shared<SetHeadImageDelegate>();
};

TEST_F(ZZUiKitTest, TheOwnWindowMovesTheOthersAndHandsTheKeyWindowBack) {
  // A window already off the screen stays where it is.
  auto parked = std::make_shared<platform::Window>(platform::Rect{{320, 0}, {320, 568}});
  parked->makeKeyAndVisible(platform().application);
  // Making the parked window visible gave it the key status. The application's window takes it
  // again, as it is the one expected to get it back.
  appWindow_->makeKeyWindow();
  // Without a picture nothing is opened, so the next call still counts as the first.
  EXPECT_FALSE(kit_->popSetHeadImageViewWnd(delegate_, nullptr, "", std::nullopt));
  ASSERT_TRUE(kit_->popSetHeadImageViewWnd(delegate_, image_, "", "Nick"));
  EXPECT_FALSE(kit_->popSetHeadImageViewWnd(delegate_, image_, "", "Nick"));  // one at a time
  EXPECT_EQ(platform().application->keyWindow(), kit_->window());
  EXPECT_EQ(appWindow_->frame().origin.x, 320);  // moved one width to the right
  EXPECT_EQ(parked->frame().origin.x, 320);
  auto screen = shownScreen();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->fileName(), "kokoPic");
  EXPECT_FALSE(screen->image());
  // The window opens before its picture is handed over; that step waits on the loop.
  loop().advance(std::chrono::milliseconds(10));
  EXPECT_EQ(screen->image(), image_);
  EXPECT_EQ(screen->nick(), "Nick");
  EXPECT_TRUE(kit_->setViewControllerData(base::Dictionary::make({{"nick", "Other"}})));
  EXPECT_FALSE(kit_->setViewControllerData(nullptr));
  EXPECT_EQ(screen->nickLabel()->text(), "Other");

  kit_->doClose();
  EXPECT_FALSE(kit_->window());
  EXPECT_EQ(platform().application->keyWindow(), appWindow_);
  EXPECT_EQ(appWindow_->frame().origin.x, 0);
  // The parked window was not moved on opening, so closing must not pull it to x = 0.
  EXPECT_EQ(parked->frame().origin.x, 320);
  kit_->closeWindow();  // no window: no report
  waitFor([&] { return reportedActions().size() >= 2; }, "reports");
  // Of the two values only 10653 also appears in the next test, where the window is closed through
  // closeWindow().
  EXPECT_EQ(reportedActions(), (std::vector<std::string>{"10653", "10659"}));
}

TEST_F(ZZUiKitTest, AClosedWindowsPendingHandOverFindsNoScreen) {
  ASSERT_TRUE(kit_->popSetHeadImageViewWnd(delegate_, image_, "me.png", std::nullopt));
  auto screen = shownScreen();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->fileName(), "me.png");
  // Closes while the hand-over is still waiting. The test's own pointer keeps the screen alive, so
  // its empty image can be checked after the loop has moved.
  kit_->closeWindow();
  loop().advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(screen->image());
  waitFor([&] { return reportedActions().size() >= 2; }, "reports");
  EXPECT_EQ(reportedActions(), (std::vector<std::string>{"10653", "10661"}));

  // The bare screen for the application gets its picture 0.1 s later.
  auto bare = kit_->getHeadImageViewController(delegate_, image_, "", std::nullopt);
  ASSERT_TRUE(bare);
  (void)bare->view();
  loop().advance(std::chrono::milliseconds(100));
  EXPECT_EQ(bare->image(), image_);
  EXPECT_FALSE(kit_->getHeadImageViewController(delegate_, nullptr, "", std::nullopt));
}

// The login has its own kit: the window kit's two login calls open nothing and report nothing.
TEST_F(ZZUiKitTest, TheLoginWindowCallsDoNothing) {
  auto params = base::Dictionary::make({{"a", "1"}});
  auto login = std::make_shared<ZuzurivLoginDelegate>();
  EXPECT_EQ(
      ZZUiKit::getLoginViewController("222222", {"get_user_info"}, "1001", params, login, nullptr),
      nullptr);
  // The call reports success although no window appears, so its result cannot be used to tell
  // whether one was opened.
  EXPECT_TRUE(ZZUiKit::popLoginWnd("222222", {"get_user_info"}, "1001", params, login, nullptr));
  loop().runUntilIdle();
  EXPECT_FALSE(kit_->window());
  EXPECT_EQ(platform().application->keyWindow(), appWindow_);
  EXPECT_EQ(appWindow_->frame().origin.x, 0);
  EXPECT_TRUE(reportedActions().empty());
}

TEST_F(ZZUiKitTest, WindowToolsMoveByOneWidth) {
  platform::Window w(platform::Rect{{10, 20}, {100, 50}});
  // Id 1 moves right and id 0 left by the window's own width of 100: 10 + 100 = 110 and 10 - 100 =
  // -90.
  EXPECT_EQ(ZzApiTool::calcFrameByOrientation(1, w), (platform::Rect{{110, 20}, {100, 50}}));
  EXPECT_EQ(ZzApiTool::calcFrameByOrientation(0, w), (platform::Rect{{-90, 20}, {100, 50}}));
  // Animated: the frame is the model's at once; the named animation ends after 0.3 s.
  std::vector<std::string> stopped;
  ZzApiTool::MoveAllWindowOutOfScreen(*platform().application, loop(), {}, true);
  // Read without moving the loop, so code that asks for a frame during the animation already gets
  // the final one.
  EXPECT_EQ(appWindow_->frame().origin.x, 320);
  ZzApiTool::MoveWindowAnimation(*appWindow_, 1, {{5, 5}, {1, 1}}, 0.3, "other", loop(),
                                 [&](const std::string& name, bool) { stopped.push_back(name); });
  EXPECT_EQ(appWindow_->frame().origin.x, 320);  // only id 0 sets the frame
  loop().advance(std::chrono::milliseconds(300));
  loop().runUntilIdle();
  EXPECT_EQ(stopped, std::vector<std::string>{"other"});
  // The way back subtracts the same width, 320 - 320 = 0, here without animation.
  ZzApiTool::MoveAllWindowIntoScreen(*platform().application, loop(), {}, false);
  EXPECT_EQ(appWindow_->frame().origin.x, 0);
  // The top controller: presented controllers and navigation stacks.
  auto root = std::make_shared<platform::ViewController>();
  auto top = std::make_shared<platform::ViewController>();
  // The search has to go through two layers: from root to the navigation controller it presents,
  // then to the top of that controller's stack.
  root->presentViewController(platform::NavigationController::make(top), false);
  EXPECT_EQ(ZzApiTool::topViewController(root), top);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
