/*
 * Shows SDK web pages through one web view kit and takes down the window this object may hold.
 * popWebViewWnd reuses an existing kit, whereas getWebViewController closes it and starts with a
 * new one. Closing the window gives key status back to the remembered window and clears the
 * related state; it happens through doClose, a finished move-out animation or destruction.
 */
#include "sdk/koko_openapi/ZZUiKit.h"

#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZZDataReport.h"

namespace portico::sdk::koko_openapi {

std::shared_ptr<ZZUiKit> ZZUiKit::initWithAppId(KokoOpenApiContext& context, std::string appId) {
  return std::make_shared<ZZUiKit>(context, std::move(appId));
}

ZZUiKit::ZZUiKit(KokoOpenApiContext& context, std::string appId)
    : context_(context), appId_(std::move(appId)) {}

ZZUiKit::~ZZUiKit() { closeWindow(); }

bool ZZUiKit::popWebViewWnd(const std::string& url, const std::optional<std::string>& title,
                            const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  if (webViewKit_) {
    webViewKit_->openWithUrl(url, title, delegate);
  } else {
    webViewKit_ = ZZWebViewKit::initWithUrl(ZZWebViewKitEnvironment::fromContext(context_), url,
                                            title, delegate);
    webViewKit_->open();
  }
  return true;
}

std::shared_ptr<ZZWebViewController> ZZUiKit::getWebViewController(
    const std::string& url, const std::optional<std::string>& title,
    const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  if (webViewKit_) {
    webViewKit_->doClose();
    // The old kit is closed before its reference is dropped, so its page does not stay open behind
    // the new controller.
    webViewKit_.reset();
  }
  webViewKit_ = ZZWebViewKit::make(ZZWebViewKitEnvironment::fromContext(context_));
  return webViewKit_->getViewControllerWithUrl(url, title, delegate);
}

void ZZUiKit::doClose() {
  if (window_) {
    MoveOhterWindowIntoFrame();
    closeWindow();
  }
}

void ZZUiKit::closeWindow() {
  if (!window_) return;
  // The window moves to a local and the member is emptied first, so a nested closeWindow call
  // during the teardown returns at once.
  std::shared_ptr<platform::Window> window = std::move(window_);
  window_.reset();
  window->setRootViewController(nullptr);
  window->setHidden(true);
  // Without an application object the earlier key window is not shown again, but it is still
  // released below.
  if (keywindow_ && context_.services().application) {
    keywindow_->makeKeyAndVisible(context_.services().application);
  }
  keywindow_.reset();
  windowsArray_.clear();
  if (context_.services().application) context_.services().application->screensDidChange();
}

void ZZUiKit::MoveOtherWindowOutOfFrame() {
  // TODO: move the application's other windows off the screen once the application lists them.
}

void ZZUiKit::MoveOhterWindowIntoFrame() { windowsArray_.clear(); }

void ZZUiKit::animationFinished(const std::string& animationId, bool finished) {
  // An interrupted animation, or one with another id, leaves the window open.
  if (animationId == ZZWebViewKit::kMoveOutOfFrame && finished) closeWindow();
}

}  // namespace portico::sdk::koko_openapi
