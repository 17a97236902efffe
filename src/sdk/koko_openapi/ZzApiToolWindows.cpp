// The window operations of ZzApiTool: moving the application's windows off the screen and back
// around the SDK's own windows.
#include <algorithm>

#include "platform/runloop/RunLoop.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/ZzApiTool.h"

namespace portico::sdk::koko_openapi {

namespace {

// Shifts windows sideways by their own width, and answers two questions about what is showing:
// which windows lie off a given screen, and which view controller is frontmost. Both bulk moves
// run through one helper that skips the windows to keep, computes each target frame, and sets it
// directly or inside an animation block. No original position is stored, so a move back restores
// the layout only when it follows one move out with the same windows kept.
constexpr double kMoveSeconds = 0.3;

void moveAll(platform::Application& application, platform::RunLoop& loop,
             const std::vector<std::shared_ptr<platform::Window>>& keep, bool animated,
             int direction) {
  for (const std::shared_ptr<platform::Window>& window : application.windows()) {
    // Compares pointers, so a window is kept by identity and not by an equal frame.
    if (std::find(keep.begin(), keep.end(), window) != keep.end()) continue;
    const platform::Rect frame = ZzApiTool::calcFrameByOrientation(direction, *window);
    if (animated) {
      ZzApiTool::MoveWindowAnimation(*window, 0, frame, kMoveSeconds, "", loop);
    } else {
      window->setFrame(frame);
    }
  }
}

}  // namespace

// The shift is relative to the current frame: a window 320 wide at x 0 goes to 320 with direction
// 1, and direction 0 brings it from 320 back to 0.
platform::Rect ZzApiTool::calcFrameByOrientation(int direction, const platform::View& view) {
  platform::Rect frame = view.frame();
  frame.origin.x += direction != 0 ? frame.size.width : -frame.size.width;
  return frame;
}

void ZzApiTool::MoveAllWindowOutOfScreen(platform::Application& application,
                                         platform::RunLoop& loop,
                                         const std::vector<std::shared_ptr<platform::Window>>& keep,
                                         bool animated) {
  moveAll(application, loop, keep, animated, 1);
}

void ZzApiTool::MoveAllWindowIntoScreen(platform::Application& application, platform::RunLoop& loop,
                                        const std::vector<std::shared_ptr<platform::Window>>& keep,
                                        bool animated) {
  moveAll(application, loop, keep, animated, 0);
}

void ZzApiTool::MoveWindowAnimation(
    platform::Window& window, int animationId, platform::Rect rect, double duration,
    const std::string& name, platform::RunLoop& loop,
    std::function<void(const std::string& name, bool finished)> didStop) {
  platform::ViewAnimation::beginAnimations(name);
  platform::ViewAnimation::setAnimationDuration(duration);
  if (didStop) platform::ViewAnimation::setAnimationDidStop(std::move(didStop));
  // Only id 0 changes the frame; with another id the block is still committed, but the window
  // stays where it is.
  if (animationId == 0) window.setFrame(rect);
  platform::ViewAnimation::commitAnimations(loop);
}

std::vector<std::shared_ptr<platform::Window>> ZzApiTool::windowsOffScreen(
    const platform::Application& application, platform::Rect screen) {
  // The right and bottom edges are exclusive: on a screen 320 wide starting at 0, x 320 is already
  // outside, so a full-width window moved out once counts as off.
  auto inside = [&screen](double x, double y) {
    return x >= screen.origin.x && x < screen.origin.x + screen.size.width &&
           y >= screen.origin.y && y < screen.origin.y + screen.size.height;
  };
  std::vector<std::shared_ptr<platform::Window>> off;
  for (const std::shared_ptr<platform::Window>& window : application.windows()) {
    const platform::Rect f = window->frame();
    const double x = f.origin.x, y = f.origin.y, w = f.size.width, h = f.size.height;
    if (!inside(x, y) && !inside(x + w, y) && !inside(x, y + h) && !inside(x + w, y + h)) {
      off.push_back(window);
    }
  }
  return off;
}

std::shared_ptr<platform::ViewController> ZzApiTool::topViewController(
    std::shared_ptr<platform::ViewController> controller) {
  while (controller) {
    // What a controller presents covers it, so this is followed before any navigation stack: a
    // stack whose top A presents B yields A, then B.
    if (auto presented = controller->presentedViewController()) {
      controller = presented;
      continue;
    }
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(controller);
    // An empty stack has no top to descend to, so the navigation controller itself is the result;
    // a null argument comes back as null.
    if (navigation && navigation->topViewController()) {
      controller = navigation->topViewController();
      continue;
    }
    break;
  }
  return controller;
}

}  // namespace portico::sdk::koko_openapi
