/*
 * Shows a head image screen in a window of its own or hands the screen to the caller, and keeps
 * one web view kit for web pages. The image is not set when the screen is made: a timer delivers
 * it shortly afterwards to the screen that targetScreen() finds then, the same lookup that serves
 * incoming data and responses. While the kit's window is up, the application's other windows are
 * moved out of frame and the former key window is remembered, so that doClose() can bring them
 * back.
 */
#include "sdk/koko_openapi/ui/ZZUiKit.h"

#include <algorithm>
#include <chrono>

#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"

namespace portico::sdk::koko_openapi {

// The kit has to be owned by a shared_ptr, since scheduleSetPic relies on weak_from_this() to
// reach it from the timer.
std::shared_ptr<ZZUiKit> ZZUiKit::initWithAppId(ZZUiServices services, ZZDataReport& report,
                                                std::string appId) {
  return std::make_shared<ZZUiKit>(std::move(services), report, std::move(appId));
}

ZZUiKit::ZZUiKit(ZZUiServices services, ZZDataReport& report, std::string appId)
    : ui_(std::move(services)), report_(report), appId_(std::move(appId)) {}

ZZUiKit::~ZZUiKit() { closeWindow(); }

std::shared_ptr<SetHeadImageViewController> ZZUiKit::makeScreen(
    const std::shared_ptr<SetHeadImageDelegate>& delegate, const std::string& fileName,
    const std::optional<std::string>& userNick) {
  auto screen = std::make_shared<SetHeadImageViewController>(ui_, report_);
  screen->setWantsFullScreenLayout(true);
  // An empty file name is replaced by the default. A missing nick is not passed on, and
  // closeWindow() later picks its report code by whether the screen has one.
  screen->setFileName(fileName.empty() ? kDefaultFileName : fileName);
  if (userNick) screen->setNick(userNick);
  screen->setDelegate(delegate);
  screen->setAppId(appId_);
  return screen;
}

// Holds one image and one nick at a time: a second call before the timer fires overwrites both,
// and the earlier image is never shown. The timer holds the kit weakly and so does not prolong its
// life.
void ZZUiKit::scheduleSetPic(std::shared_ptr<platform::Image> image,
                             const std::optional<std::string>& nick, int milliseconds) {
  timerImage_ = std::move(image);
  timerNick_ = nick;
  std::weak_ptr<ZZUiKit> weak = weak_from_this();
  timer_ = performBlock(
      *ui_.webViewKit.mainRunLoop,
      [weak] {
        if (auto self = weak.lock()) self->onTimerSetPic();
      },
      std::chrono::milliseconds(milliseconds));
}

// The screen in the kit's own window goes before one handed out by getHeadImageViewController.
// Null when there is neither.
std::shared_ptr<SetHeadImageViewController> ZZUiKit::targetScreen() const {
  if (window_) {
    if (auto screen =
            std::dynamic_pointer_cast<SetHeadImageViewController>(window_->rootViewController())) {
      return screen;
    }
  }
  return headImageViewController_;
}

void ZZUiKit::onTimerSetPic() {
  // The timer is dropped (not cancelled: it is what is running now).
  auto running = std::move(timer_);
  // Taken out before the screen is looked up, so the kit lets go of the image even when there is
  // no screen left to show it.
  std::shared_ptr<platform::Image> image = std::move(timerImage_);
  std::optional<std::string> nick = std::move(timerNick_);
  std::shared_ptr<SetHeadImageViewController> screen = targetScreen();
  if (!screen) return;
  if (nick) screen->setNick(nick);
  if (image) screen->setImage(image);
}

bool ZZUiKit::popSetHeadImageViewWnd(const std::shared_ptr<SetHeadImageDelegate>& delegate,
                                     std::shared_ptr<platform::Image> image,
                                     const std::string& fileName,
                                     const std::optional<std::string>& userNick) {
  // One window at a time: a further call fails until the present one is closed.
  if (!image || window_) return false;
  const auto& app = ui_.webViewKit.application;
  keywindow_.reset();
  // Noted before makeKeyAndVisible() passes the key role to the new window; closeWindow() gives it
  // back.
  if (app) keywindow_ = app->keyWindow();
  // Done before window_ is created and listed, so the kit's own window is not moved out along with
  // the others.
  MoveOtherWindowOutOfFrame();
  const platform::Rect screenBounds =
      platform::Screen::mainScreen(*ui_.webViewKit.deviceProfile).bounds;
  window_ = std::make_shared<platform::Window>(screenBounds);
  window_->setWindowLevel(platform::kWindowLevelNormal);
  if (app) window_->makeKeyAndVisible(app);
  auto screen = makeScreen(delegate, fileName, userNick);
  window_->setRootViewController(nullptr);
  window_->setRootViewController(screen);
  windowsArray_.push_back(window_);
  report_.reportData(0, "10653", appId_, std::nullopt);
  scheduleSetPic(std::move(image), userNick, 10);
  return true;
}

std::shared_ptr<SetHeadImageViewController> ZZUiKit::getHeadImageViewController(
    const std::shared_ptr<SetHeadImageDelegate>& delegate, std::shared_ptr<platform::Image> image,
    const std::string& fileName, const std::optional<std::string>& userNick) {
  if (!image) return nullptr;
  // Kept so that the delayed image and later data can find the screen; doClose() lets it go.
  headImageViewController_ = makeScreen(delegate, fileName, userNick);
  report_.reportData(0, "10653", appId_, std::nullopt);
  scheduleSetPic(std::move(image), userNick, 100);
  return headImageViewController_;
}

// False stands for missing data, for no screen to give it to, and for a refusal by the screen
// itself.
bool ZZUiKit::setViewControllerData(const base::DictionaryRef& data) {
  if (!data) return false;
  auto screen = targetScreen();
  return screen && screen->setViewControllerData(data);
}

bool ZZUiKit::setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return false;
  auto screen = targetScreen();
  return screen && screen->setViewControllerResponse(response);
}

bool ZZUiKit::popWebViewWnd(const std::string& url, const std::optional<std::string>& title,
                            const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  // An existing web view kit is reused for the new address; the first call makes one and opens it.
  if (webViewKit_) {
    webViewKit_->openWithUrl(url, title, delegate);
  } else {
    webViewKit_ = ZZWebViewKit::initWithUrl(ui_.webViewKit, url, title, delegate);
    webViewKit_->open();
  }
  return true;
}

std::shared_ptr<ZZWebViewController> ZZUiKit::getWebViewController(
    const std::string& url, const std::optional<std::string>& title,
    const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  // The former kit is closed before it is dropped, so its window does not stay behind when the new
  // one takes its place.
  if (webViewKit_) {
    webViewKit_->doClose();
    webViewKit_.reset();
  }
  webViewKit_ = ZZWebViewKit::make(ui_.webViewKit);
  return webViewKit_->getViewControllerWithUrl(url, title, delegate);
}

void ZZUiKit::doClose() {
  if (window_) {
    // Has to come before closeWindow(), which empties windowsArray_, the list of windows to bring
    // back.
    MoveOhterWindowIntoFrame();
    closeWindow();
  }
  headImageViewController_.reset();
}

void ZZUiKit::closeWindow() {
  if (!window_) return;
  // window_ is emptied first, so a call that comes back here during the teardown finds no window
  // and returns at once.
  std::shared_ptr<platform::Window> window = std::move(window_);
  window_.reset();
  if (auto screen =
          std::dynamic_pointer_cast<SetHeadImageViewController>(window->rootViewController())) {
    // Reported while the screen is still attached to the window, because its nick decides the
    // code.
    report_.reportData(0, screen->nick() ? "10659" : "10661", appId_, std::nullopt);
  }
  window->setRootViewController(nullptr);
  window->setHidden(true);
  if (keywindow_) keywindow_->makeKeyWindow();
  keywindow_.reset();
  // A pending hand-over is left to fire: it finds no screen.
  windowsArray_.clear();
  if (ui_.webViewKit.application) ui_.webViewKit.application->screensDidChange();
}

void ZZUiKit::MoveOtherWindowOutOfFrame() {
  const auto& app = ui_.webViewKit.application;
  if (!app) return;
  const platform::Rect screen = platform::Screen::mainScreen(*ui_.webViewKit.deviceProfile).bounds;
  for (auto& window : ZzApiTool::windowsOffScreen(*app, screen)) {
    // A window already listed is skipped, so none is entered twice.
    if (std::find(windowsArray_.begin(), windowsArray_.end(), window) == windowsArray_.end()) {
      windowsArray_.push_back(window);
    }
  }
  ZzApiTool::MoveAllWindowOutOfScreen(*app, *ui_.webViewKit.mainRunLoop, windowsArray_, false);
}

void ZZUiKit::MoveOhterWindowIntoFrame() {
  if (const auto& app = ui_.webViewKit.application) {
    ZzApiTool::MoveAllWindowIntoScreen(*app, *ui_.webViewKit.mainRunLoop, windowsArray_, false);
  }
  windowsArray_.clear();
}

void ZZUiKit::animationFinished(const std::string& animationId, bool finished) {
  // Only a move out of frame that ran to its end closes the window; an interrupted one, or another
  // animation, leaves it open.
  if (animationId == ZZWebViewKit::kMoveOutOfFrame && finished) closeWindow();
}

}  // namespace portico::sdk::koko_openapi
