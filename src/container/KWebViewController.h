#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Platform.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {
class Bundle;
class NavigationController;
class WebView;
}  // namespace portico::platform

namespace portico::container {

// The in-app browser: a modal screen that shows one URL in a web view of its own, outside the
// container's web view and its navigation policy. A page shown here is not subject to the
// whitelist and reaches no plug-in (no bridge is attached to its web view), and its web view has
// none of the file privileges bundle pages get, so a downloaded file shown here cannot read the
// application's files. A navigation bar holds Exit and, for remote pages (location type 1), Back;
// their titles come from the bundle's strings file "LocalResources.strings"
// ("browser_goback_title", "browser_cancel_title"; "Goback" and "Exit" without it). When it closes
// it can call its opener back with the callback id of the page request that opened it.
//
// The opener wraps it in a navigation controller (its root) and presents that from the
// application's view controller (see present()). The presenting and navigation controllers are
// held weakly: they own the browser while it is shown. Main thread only.
class KWebViewController : public platform::ViewController {
 public:
  // What the browser calls when it closes: the opener's selector, with the callback id.
  using CloseCallback = std::function<void(const std::string& callbackId)>;

  // A browser for `url` (a URL text, or the absolute path of a local file) made from the
  // interface `nibName` of `bundle` (the bundle also holds the strings file), presented by
  // `mainView` inside `nvgController`; `fileLocationType` is 1 for a remote page, 0 for a local
  // file. The web view comes from `platform.browserWebViewFactory`; the network activity
  // indicator is `platform.application`'s; openSafari() uses `platform.appRouter`.
  KWebViewController(std::string nibName, std::shared_ptr<platform::Bundle> bundle, std::string url,
                     std::shared_ptr<platform::ViewController> mainView,
                     std::shared_ptr<platform::NavigationController> nvgController,
                     int fileLocationType, const platform::Platform& platform);
  ~KWebViewController() override;

  // Opens a browser for `url` as the openers do: a navigation controller with the browser as
  // its root, presented (animated) from `appViewController`. Returns the browser; null when
  // `appViewController` is null.
  static std::shared_ptr<KWebViewController> present(
      std::shared_ptr<platform::ViewController> appViewController, std::string url,
      int fileLocationType, const platform::Platform& platform);

  // Sets the callback id and what to call with it when the browser closes (needCloseCallback()
  // must be set too).
  void initWithCallbackId(std::string callbackId, CloseCallback delegate);

  std::string className() const override { return "KWebViewController"; }
  // Escape leaves the browser as its Exit button does.
  std::shared_ptr<platform::Control> cancelControl() const override {
    return navigationItem().rightBarButtonItem;
  }

  const std::string& url() const { return url_; }
  void setUrl(std::string url) { url_ = std::move(url); }
  int fileLocationType() const { return fileLocationType_; }
  void setFileLocationType(int type) { fileLocationType_ = type; }
  // The screen's web view; null before the view has loaded.
  const std::shared_ptr<platform::WebView>& webview() const { return webview_; }
  std::shared_ptr<platform::ViewController> appViewController() const {
    return appViewController_.lock();
  }
  std::shared_ptr<platform::NavigationController> nvgController() const {
    return nvgController_.lock();
  }
  bool needCloseCallback() const { return needCloseCallback_; }
  void setNeedCloseCallback(bool need) { needCloseCallback_ = need; }
  const std::string& callbackId() const { return callbackId_; }
  const std::string& nibName() const { return nibName_; }

  // Bar actions.
  // Back one page; on the first page, cancel().
  void goback();
  // Forward one page, when there is one.
  void gofoward();
  // Opens the URL text (not escaped) outside the application.
  void openSafari();
  // Closes the browser: detaches the web view's delegate, stops loading, asks the presenting
  // controller to dismiss its modal screen (animated), then calls the close callback when
  // needCloseCallback() is set. Nothing happens once it has closed. The browser's owners (its
  // navigation controller, held by the presenter) let go of it then, and its web view goes with
  // it: openers keep a closed browser only weakly, so its page never runs on unseen.
  void cancel();
  // Whether the browser is on the screen: presented, and not closed since.
  bool isOpen() const;

  void viewDidLoad() override;
  void viewDidUnload() override;

  // Portrait only.
  unsigned supportedInterfaceOrientations() const override {
    return platform::kInterfaceOrientationMaskPortrait;
  }
  bool shouldAutorotate() const override { return false; }
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation o) const {
    return o == platform::InterfaceOrientation::Portrait;
  }

  // The URL that a URL text names: characters a URL cannot hold (space, controls, non-ASCII,
  // quotes, angle brackets, ...) are percent-escaped in UTF-8, and a '%' that starts a valid
  // %XX escape is kept (so an escaped text is not escaped twice). An absolute path becomes the
  // file URL of that path. Empty when the result is not a URL.
  static std::string escapedURLText(std::string_view text);

 private:
  void setNetworkActivityIndicatorVisible(bool visible);

  std::string nibName_;
  std::shared_ptr<platform::Bundle> bundle_;
  std::string url_;
  std::weak_ptr<platform::ViewController> appViewController_;
  std::weak_ptr<platform::NavigationController> nvgController_;
  int fileLocationType_ = 0;
  bool needCloseCallback_ = false;
  bool closed_ = false;  // cancel() has run
  std::string callbackId_;
  CloseCallback delegate_;
  std::shared_ptr<platform::WebView> webview_;
  platform::Platform platform_;
};

}  // namespace portico::container
