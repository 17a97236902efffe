#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

namespace portico::platform {
class Image;
class Timer;
class ViewController;
class Window;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class APIResponse;
class ZZDataReport;
struct ZZLoginViewDelegate;
struct ZuzurivLoginDelegate;

// The Open API SDK's window layer for its own screens: the head-image screen in a window of its
// own over the application (or as a bare controller the application presents), and the web
// dialogs through one reused web view kit. While its own window is up it remembers the
// application's key window and hands it back when it closes; the application's other windows are
// moved off the screen meanwhile. A kit that goes away closes its window. Its reports go to
// `report` (which outlives the kit). Main thread only.
class ZZUiKit : public std::enable_shared_from_this<ZZUiKit> {
 public:
  static constexpr const char* kDefaultFileName = "kokoPic";

  static std::shared_ptr<ZZUiKit> initWithAppId(ZZUiServices services, ZZDataReport& report,
                                                std::string appId);
  ZZUiKit(ZZUiServices services, ZZDataReport& report, std::string appId);
  ~ZZUiKit();
  ZZUiKit(const ZZUiKit&) = delete;
  ZZUiKit& operator=(const ZZUiKit&) = delete;

  // Opens the head-image screen in the kit's own window (the application's other windows move
  // off the screen); false for no image or when the window is already open. Picture and
  // nickname reach the screen 0.01 s later.
  bool popSetHeadImageViewWnd(const std::shared_ptr<SetHeadImageDelegate>& delegate,
                              std::shared_ptr<platform::Image> image, const std::string& fileName,
                              const std::optional<std::string>& userNick);
  // The head-image screen for the application to present (picture and nickname 0.1 s later);
  // null for no image.
  std::shared_ptr<SetHeadImageViewController> getHeadImageViewController(
      const std::shared_ptr<SetHeadImageDelegate>& delegate, std::shared_ptr<platform::Image> image,
      const std::string& fileName, const std::optional<std::string>& userNick);
  // Hand data ({"nick": …}) or the upload's answer to the head-image screen (the own window's,
  // else the bare one); false for none, or when no screen took it.
  bool setViewControllerData(const base::DictionaryRef& data);
  bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response);
  // The timer's hand-over of picture and nickname.
  void onTimerSetPic();

  // Opens a dialog page in the reused web view kit. Always true.
  bool popWebViewWnd(const std::string& url, const std::optional<std::string>& title,
                     const std::shared_ptr<ZZWebViewKitDelegate>& delegate);
  // A fresh kit's controller for the page, for the caller to present (a running kit is closed).
  std::shared_ptr<ZZWebViewController> getWebViewController(
      const std::string& url, const std::optional<std::string>& title,
      const std::shared_ptr<ZZWebViewKitDelegate>& delegate);

  // The login has a kit of its own (ZZLoginViewKit): these two window calls of the login do
  // nothing; the controller is always null and the window call always true.
  static std::shared_ptr<platform::ViewController> getLoginViewController(
      std::string_view /*appId*/, const std::vector<std::string>& /*permissions*/,
      std::string_view /*serial*/, const base::DictionaryRef& /*extraParams*/,
      const std::shared_ptr<ZuzurivLoginDelegate>& /*newloginDelegate*/,
      const std::shared_ptr<ZZLoginViewDelegate>& /*loginDelegate*/) {
    return nullptr;
  }
  static bool popLoginWnd(std::string_view /*appId*/,
                          const std::vector<std::string>& /*permissions*/,
                          std::string_view /*serial*/, const base::DictionaryRef& /*extraParams*/,
                          const std::shared_ptr<ZuzurivLoginDelegate>& /*newloginDelegate*/,
                          const std::shared_ptr<ZZLoginViewDelegate>& /*loginDelegate*/) {
    return true;
  }

  // Closes the own window (moving the other windows back first) and drops the bare screen.
  void doClose();
  // Reports the screen's close, hides the own window and makes the remembered key window key.
  void closeWindow();
  void MoveOtherWindowOutOfFrame();
  void MoveOhterWindowIntoFrame();
  void animationFinished(const std::string& animationId, bool finished);

  const std::shared_ptr<platform::Window>& window() const { return window_; }
  const std::shared_ptr<platform::Window>& keywindow() const { return keywindow_; }
  const std::shared_ptr<ZZWebViewKit>& webViewKit() const { return webViewKit_; }
  const std::vector<std::shared_ptr<platform::Window>>& windowsArray() const {
    return windowsArray_;
  }
  const std::string& appId() const { return appId_; }
  const std::shared_ptr<SetHeadImageViewController>& headImageViewController() const {
    return headImageViewController_;
  }
  bool hasPendingTimer() const { return timer_ != nullptr; }

 private:
  std::shared_ptr<SetHeadImageViewController> makeScreen(
      const std::shared_ptr<SetHeadImageDelegate>& delegate, const std::string& fileName,
      const std::optional<std::string>& userNick);
  void scheduleSetPic(std::shared_ptr<platform::Image> image,
                      const std::optional<std::string>& nick, int milliseconds);
  // The head-image screen that takes what the kit hands over: the own window's, else the bare one.
  std::shared_ptr<SetHeadImageViewController> targetScreen() const;

  ZZUiServices ui_;
  ZZDataReport& report_;
  std::unique_ptr<platform::Timer> timer_;
  std::shared_ptr<platform::Image> timerImage_;
  std::optional<std::string> timerNick_;
  std::shared_ptr<SetHeadImageViewController> headImageViewController_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::Window> keywindow_;
  std::vector<std::shared_ptr<platform::Window>> windowsArray_;
  std::shared_ptr<ZZWebViewKit> webViewKit_;
  std::string appId_;
};

}  // namespace portico::sdk::koko_openapi
