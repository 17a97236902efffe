#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ViewController.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
class AlertView;
class AppRouter;
class Application;
class Bundle;
class RunLoop;
class Toolbar;
}  // namespace portico::platform

namespace portico::barcode {

class ScanHelpController;

// The help page's host: told when the user pressed Done.
struct ScanHelpDelegate {
  std::function<void(ScanHelpController&)> helpControllerDidFinish;
};

// What the help page needs of the platform.
struct ScanHelpServices {
  std::shared_ptr<platform::RunLoop> mainLoop;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::Application> application;
  std::shared_ptr<platform::AppRouter> appRouter;
  platform::WebViewFactory webViewFactory;
};

// The readers' help page: the bundle document "zbar-help.html" in a web view over a black toolbar
// with Done and, once the user followed a link inside the document, Back. When the document has
// loaded it hears why help was opened through its script function onScanHelp ("INFO" or "FAIL").
// Links to anything but local files are not followed; the user is asked first, and on OK they go
// to the desktop through the platform's URL routing. Main thread only.
class ScanHelpController : public platform::ViewController {
 public:
  // A page for `reason` ("INFO" when empty).
  static std::shared_ptr<ScanHelpController> make(ScanHelpServices services,
                                                  std::optional<std::string> reason = {});
  std::string className() const override { return "ScanHelpController"; }

  const std::string& reason() const { return reason_; }
  void setDelegate(std::weak_ptr<ScanHelpDelegate> delegate) { delegate_ = std::move(delegate); }
  // Done: the delegate's helpControllerDidFinish, else the page dismisses itself.
  void dismiss();
  // Whether the page turns to `orientation`: while no orientation is set here, the parent's
  // answer when the page has one (the controller that presented it, else the host given with
  // setParentViewController), else no; otherwise bit `orientation` of the set ones.
  bool isInterfaceOrientationSupported(int orientation) const;
  void setInterfaceOrientation(int orientation, bool supported);
  unsigned supportedInterfaceOrientations() const override;
  // The screen the page lies over without being presented by it (not owned).
  void setParentViewController(std::weak_ptr<platform::ViewController> parent) {
    parent_ = std::move(parent);
  }
  std::shared_ptr<platform::ViewController> parentViewController() const;

  void viewDidLoad() override;
  // Lays the page out again for a screen of `size`: the document above the toolbar, which runs
  // along the bottom.
  void viewWillTransitionToSize(platform::Size size) override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidUnload() override;
  // Reloads the document (a rotation).
  void willAnimateRotation();
  // Logs the frames of the page, its web view and its toolbar.
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;
  // Whether the web view is loading a document (from the load's start to its end or failure).
  bool isLoading() const { return loading_; }

  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::shared_ptr<platform::Toolbar>& toolbar() const { return toolbar_; }
  // The external link waiting for the user's answer.
  const std::optional<std::string>& linkURL() const { return linkURL_; }

  // The web view's calls.
  void webViewDidFinishLoad();
  bool shouldStartLoad(const platform::net::URLRequest& request);

 protected:
  ScanHelpController() = default;

 private:
  void cleanup();
  platform::WebViewDelegate webViewDelegate();

  ScanHelpServices services_;
  std::string reason_ = "INFO";
  std::weak_ptr<ScanHelpDelegate> delegate_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::Toolbar> toolbar_;
  std::shared_ptr<platform::BarButtonItem> doneBtn_, backBtn_, space_;
  std::optional<std::string> linkURL_;
  std::shared_ptr<platform::AlertView> alert_;
  unsigned orientations_ = 0;
  std::weak_ptr<platform::ViewController> parent_;
  bool loading_ = false;
};

}  // namespace portico::barcode
