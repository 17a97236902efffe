#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "platform/Geometry.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/WebView.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::platform {
class ActivityIndicatorView;
class Application;
class Bundle;
class DeviceProfile;
class RunLoop;
class Timer;
class Window;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class ZZWebViewController;
class ZZWebViewKit;

// What the web view kit uses of the platform. The Koko message SDK fills one from its own
// services; the Open API SDK's context keeps one (KokoOpenApiContext::webViewKitEnvironment()).
struct ZZWebViewKitEnvironment {
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  // The running application: its key window is remembered and handed back, its windows moved.
  std::shared_ptr<platform::Application> application;
  // Web views for the kit's pages (outside the container's navigation policy); without one the
  // window opens with no page.
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  // The base of local pages ("KokoWebPageURL"): a local page loads with this host's origin.
  std::string webPageURL;
};

// What a web view controller tells its delegate (normally its kit). Optional members.
struct ZZWebViewControllerDelegate {
  std::function<void(ZZWebViewController& controller, const std::optional<base::Error>& lastError)>
      webViewControllerDidCloseWithLastError;
  std::function<void(ZZWebViewController& controller, const base::Error& error)>
      webViewControllerDidFailLoadWithError;
  std::function<bool(ZZWebViewController& controller, const platform::net::URLRequest& request,
                     platform::NavigationType type)>
      webViewControllerShouldStartLoadWithRequest;
  std::function<bool(ZZWebViewController& controller, platform::InterfaceOrientation orientation)>
      webViewControllerShouldAutorotateToInterfaceOrientation;
  std::function<unsigned(ZZWebViewController& controller)> supportedInterfaceOrientationsWithWebVC;
  std::function<bool(ZZWebViewController& controller)> shouldAutorotateWithWebVC;
};

// What a kit tells its delegate. Optional members; the delegate is not owned.
struct ZZWebViewKitDelegate {
  // The page was closed (once per shown page), with the last load error.
  std::function<void(ZZWebViewKit& kit, const std::optional<base::Error>& lastError)>
      webViewKitDidFinishedWithError;
  // A load was cancelled (URL error -999).
  std::function<void(ZZWebViewKit& kit, const base::Error& error)>
      webViewKitDidLoadWithContentError;
  // Any other load failure except WebKit's frame-load interruption (102).
  std::function<void(ZZWebViewKit& kit, const base::Error& error)>
      webViewKitDidLoadWithNetworkError;
  // Asked for every navigation that is not a kit command; empty allows it.
  std::function<bool(ZZWebViewKit& kit, const platform::net::URLRequest& request,
                     platform::NavigationType type)>
      webViewKitShouldStartLoadWithRequest;
  std::function<bool(ZZWebViewKit& kit, platform::InterfaceOrientation orientation)>
      webViewKitShouldAutorotateToInterfaceOrientation;
  std::function<unsigned(ZZWebViewKit& kit)> supportedInterfaceOrientationsWithWebkit;
  std::function<bool(ZZWebViewKit& kit)> shouldAutorotateWithWebkit;
};

// The controller that holds a kit's web view: it loads the request when its view loads, fills a
// missing title from the page, and forwards the web view's events to its delegate. Local pages
// ("file://localhost/…/local.html?query") are read from disk and shown with the origin of the
// web-page base URL and the same query. Main thread only; made with std::make_shared.
class ZZWebViewController : public platform::ViewController {
 public:
  explicit ZZWebViewController(ZZWebViewKitEnvironment environment);
  ~ZZWebViewController() override;

  std::string className() const override { return "ZZWebViewController"; }

  // Null until the view has loaded (or when the factory gave none).
  const std::shared_ptr<platform::WebView>& webview() const { return webview_; }
  const std::optional<std::string>& webTitle() const { return webTitle_; }
  void setWebTitle(std::optional<std::string> title) { webTitle_ = std::move(title); }
  const std::string& requestURLStr() const { return requestURLStr_; }
  void setRequestURLStr(std::string url) { requestURLStr_ = std::move(url); }
  const std::optional<base::Error>& error() const { return error_; }
  void setError(std::optional<base::Error> error) { error_ = std::move(error); }
  // Not owned.
  void setDelegate(std::weak_ptr<ZZWebViewControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  bool finished() const { return finished_; }
  // Escape closes the kit's window as its "关闭" does, whatever the page put in the bar in its
  // place (or with the bar hidden).
  std::shared_ptr<platform::Control> cancelControl() const override { return closeControl_; }
  void setCloseControl(std::shared_ptr<platform::Control> close) {
    closeControl_ = std::move(close);
  }
  // The gray spinner over the page, turning while a page loads (null before the view loads).
  const std::shared_ptr<platform::ActivityIndicatorView>& activityIndicatorView() const {
    return activityIndicatorView_;
  }

  // Loads requestURLStr in the web view; nothing before the view has loaded.
  void loadReqURL();
  void stopLoad();
  // Marks the controller finished and tells the delegate of the close (once, see
  // viewDidDisappear), then forgets the delegate.
  void doClose();

  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;
  unsigned supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation);

  // True for the form of a local page's URL: host "localhost", last path component "local.html".
  static bool isLocalPageURL(std::string_view url);

 private:
  void tellClosed();

  ZZWebViewKitEnvironment environment_;
  std::shared_ptr<platform::WebView> webview_;
  std::optional<std::string> webTitle_;
  std::string requestURLStr_;
  std::optional<base::Error> error_;
  std::weak_ptr<ZZWebViewControllerDelegate> delegate_;
  bool finished_ = false;
  std::shared_ptr<platform::ActivityIndicatorView> activityIndicatorView_;
  std::shared_ptr<platform::Control> closeControl_;
};

// The navigation controller at the root of a kit's window: it asks its top controller about
// rotation, and its bar gets the background image of the Info.plist "zuzurivSDKResource" /
// "NavigationBar" setting, else the SDK bundle's "zuzurivSDKNavigationBar.png" (none when the
// setting is not text or the file does not exist). Main thread only.
class ZZWebNavigationController : public platform::NavigationController {
 public:
  explicit ZZWebNavigationController(ZZWebViewKitEnvironment environment)
      : environment_(std::move(environment)) {}
  static std::shared_ptr<ZZWebNavigationController> make(ZZWebViewKitEnvironment environment,
                                                         std::shared_ptr<ViewController> root);

  std::string className() const override { return "ZZWebNavigationController"; }
  void viewDidLoad() override;
  unsigned supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;

 private:
  ZZWebViewKitEnvironment environment_;
};

// A navigation-bar button bound to page script: a tap evaluates the script in the kit's page.
class ZZBindingBarButtonItem : public platform::BarButtonItem {
 public:
  using platform::BarButtonItem::BarButtonItem;
  const std::optional<std::string>& bindingJS() const { return bindingJS_; }
  void setBindingJS(std::optional<std::string> script) { bindingJS_ = std::move(script); }

 private:
  std::optional<std::string> bindingJS_;
};

// The SDK's web window: one page in a window of its own over the application, with a navigation
// bar carrying "关闭" and whatever buttons and title the page asks for. Pages talk to the kit by
// navigating to "ZZWebViewKit://<operation with '-' for ':'>/<argument>/…"; only the page
// operations below and the window-moving pair are taken, any other is refused and logged. The
// window slides in from the left and out to the left (0.3 s each); while it is open the
// application's previous key window is remembered and made key again when it closes. The delegate
// hears of the close once per shown page. Whoever opens a kit keeps it while its page is shown; a
// kit that goes away closes its window at once. Main thread only; made with make() or
// initWithUrl().
class ZZWebViewKit : public KokoWebWindow, public std::enable_shared_from_this<ZZWebViewKit> {
 public:
  // Slide animation identifiers and their duration.
  static constexpr const char* kMoveIntoFrame = "moveIntoFrame";
  static constexpr const char* kMoveOutOfFrame = "moveOutOfFrame";
  static constexpr double kSlideSeconds = 0.3;

  explicit ZZWebViewKit(ZZWebViewKitEnvironment environment);
  ~ZZWebViewKit() override;
  ZZWebViewKit(const ZZWebViewKit&) = delete;
  ZZWebViewKit& operator=(const ZZWebViewKit&) = delete;

  // A closed kit with nothing set.
  static std::shared_ptr<ZZWebViewKit> make(ZZWebViewKitEnvironment environment);
  // A closed kit with URL, title and delegate stored.
  static std::shared_ptr<ZZWebViewKit> initWithUrl(
      ZZWebViewKitEnvironment environment, std::string url, std::optional<std::string> title,
      const std::shared_ptr<ZZWebViewKitDelegate>& delegate);

  // Opens the window and loads requestUrl: an open window is closed at once first. Always true.
  bool open();
  void openWithUrl(std::string url, std::optional<std::string> title,
                   const std::shared_ptr<ZZWebViewKitDelegate>& delegate);
  // openWithUrl with a web window's delegate: the kit hears it through a delegate of its own
  // that answers as without one once `delegate` is gone.
  void openPage(std::string url, std::optional<std::string> title,
                const std::shared_ptr<KokoWebWindowDelegate>& delegate) override;
  std::shared_ptr<platform::WebView> pageWebView() const override;
  // Stores the three; without a controller opens the window, otherwise loads the URL in the
  // window already shown (the navigation title stays).
  void loadReqURL(std::string url, std::optional<std::string> title,
                  const std::shared_ptr<ZZWebViewKitDelegate>& delegate);
  // A fresh controller for the URL, for the caller to present; no window is opened.
  std::shared_ptr<ZZWebViewController> getViewControllerWithUrl(
      std::string url, std::optional<std::string> title,
      const std::shared_ptr<ZZWebViewKitDelegate>& delegate);

  // Page operations.
  void setLeftNavigationBarButton(const std::optional<std::string>& title,
                                  const std::optional<std::string>& bindingJS);
  void setRightNavigationBarButton(const std::optional<std::string>& title,
                                   const std::optional<std::string>& bindingJS);
  // "取消" gives the Cancel system button, "完成" the Done one, any other title a bordered button.
  std::shared_ptr<ZZBindingBarButtonItem> createNavigationBarButton(
      const std::optional<std::string>& title, const std::optional<std::string>& bindingJS);
  void setNavigationTitle(const std::optional<std::string>& title);
  // Both texts read as booleans (true when they begin with Y, y, T, t or a non-zero digit).
  void setNavigationBarHidden(const std::optional<std::string>& hidden,
                              const std::optional<std::string>& animated);
  void onClickBarButton(const ZZBindingBarButtonItem& button);
  // The close button: the controller's close, then the kit's.
  void onClickClose();
  // Starts the slide out; nothing without a window or while a close is under way.
  void doClose() override;
  void doCloseWithNotAnimation();
  // Makes the remembered key window key again and drops the window and the controller.
  void closeWindow();

  // The slides.
  void MoveWindowIntoFrame();
  void MoveWindowOutOfFrame(bool animated);
  void animationFinished(const std::string& animationId, bool finished);
  // 0: the screen's bounds moved left by their width (where a window starts); any other value:
  // the window's frame moved left by its width (where it ends).
  platform::Rect calcFrameByOrientation(int direction) const;
  // Moving the application's other windows off the screen and back (pages ask for it).
  void MoveOtherWindowOutOfFrame();
  void MoveOhterWindowIntoFrame(bool animated);
  // The main screen's bounds with the smaller side as width.
  platform::Rect screenRectOrientationIndependent() const;

  // A page's kit command: the operation's name (the host with "-" read as ":") and the
  // percent-decoded path components (none for those that do not decode).
  struct KitCommand {
    std::string name;
    std::vector<std::optional<std::string>> arguments;
  };
  // The kit command of `url`, or none when its scheme is not "ZZWebViewKit" (any case).
  static std::optional<KitCommand> kitCommandOf(const platform::net::URL& url);
  // Runs the kit command `url` when its operation is on the list: false when it is no command.
  bool runKitCommand(const platform::net::URL& url);

  const std::shared_ptr<ZZWebViewController>& webViewController() const {
    return webViewController_;
  }
  const std::string& requestUrl() const { return requestUrl_; }
  const std::optional<std::string>& webTitle() const { return webTitle_; }
  std::shared_ptr<ZZWebViewKitDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<ZZWebViewKitDelegate>& delegate) { delegate_ = delegate; }
  const std::shared_ptr<platform::Window>& window() const { return window_; }
  const std::vector<std::shared_ptr<platform::Window>>& windowsArray() const {
    return windowsArray_;
  }
  bool isClosing() const { return closing_; }
  // The navigation controller at the window's root, or null.
  std::shared_ptr<ZZWebNavigationController> navigationController() const;
  const ZZWebViewKitEnvironment& environment() const { return environment_; }

 protected:
  // What the kit answers its controller; subclasses (the login kit) see the same events through
  // their delegate.
  bool controllerShouldStartLoad(const platform::net::URLRequest& request,
                                 platform::NavigationType type);
  void controllerDidFail(const base::Error& error);
  void controllerDidClose(const std::optional<base::Error>& lastError);

 private:
  std::shared_ptr<ZZWebViewController> makeController();
  platform::Rect screenBounds() const;
  void slide(platform::Rect frame, const std::string& animationId);

  ZZWebViewKitEnvironment environment_;
  std::shared_ptr<ZZWebViewControllerDelegate> controllerDelegate_;
  std::shared_ptr<ZZWebViewController> webViewController_;
  std::string requestUrl_;
  std::optional<std::string> webTitle_;
  std::weak_ptr<ZZWebViewKitDelegate> delegate_;
  // The kit's own delegate over a web window's delegate (see openPage).
  std::shared_ptr<ZZWebViewKitDelegate> windowDelegate_;
  std::shared_ptr<platform::Window> window_;
  std::vector<std::shared_ptr<platform::Window>> windowsArray_;
  std::shared_ptr<platform::Window> keywindow_;
  bool closing_ = false;
};

}  // namespace portico::sdk::koko_openapi
