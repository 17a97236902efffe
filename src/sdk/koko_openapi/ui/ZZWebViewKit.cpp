/*
 * Shows a web page in a window that slides in from the left, or hands out the bare page controller
 * for someone else to present. The web view's callbacks go to the page controller, from there
 * through one shared controller delegate to the kit, and from the kit to the application's
 * delegate; a load request that carries the kit's own scheme is run as a command instead. Closing
 * goes the same way: the delegate is told first, then the window slides out, and closeWindow()
 * gives the key status back and empties the kit. Those steps share window_, closing_ and the
 * remembered key window, and closing_ is true just while a window is on its way out. Delegates are
 * held weakly and callbacks capture weak pointers, so the kit has to be owned by a shared_ptr.
 */
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/RegularFile.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/ZzApiTool.h"

namespace portico::sdk::koko_openapi {

namespace {

constexpr const char* kKitScheme = "ZZWebViewKit";
constexpr const char* kSdkBundle = "ZuzurivOpenApi_IOS_Bundle.bundle";
constexpr double kPageTimeoutSeconds = 30;

// The page's title is read with this script once a load has finished.
constexpr const char* kTitleScript = "document.title";

// A page of the SDK's bundle, read as a regular file without waiting on whatever else stands
// there.
std::optional<std::string> readFile(const std::string& path) {
  // 16 << 20 is 16 * 1,048,576 = 16,777,216 bytes, the limit handed to the reader. A failed read
  // becomes nullopt, which loadReqURL() turns into an empty page.
  constexpr uint64_t kMaximumPageLength = uint64_t{16} << 20;
  base::Result<base::Bytes> bytes = platform::readRegularFile(path, kMaximumPageLength);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Calls `fn` with each non-empty "/"-separated component of `path`, in order.
void forEachPathComponent(std::string_view path, const std::function<void(std::string_view)>& fn) {
  // Empty components are skipped, not reported as empty text: "/a//b/" gives "a" and "b". For a
  // kit command this means that an empty argument vanishes and the ones after it move up one
  // place.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (!component.empty()) fn(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// ZZWebViewController

ZZWebViewController::ZZWebViewController(ZZWebViewKitEnvironment environment)
    : environment_(std::move(environment)) {}

// The web view is shared and may outlive the controller, so its callbacks are taken off here.
ZZWebViewController::~ZZWebViewController() {
  if (webview_) webview_->setDelegate({});
}

// Host and file name decide; scheme, port, folders and query are not looked at. Text that does not
// parse as a URL is not a local page. Both the loading below and the kit's choice to hide the
// navigation bar depend on this answer.
bool ZZWebViewController::isLocalPageURL(std::string_view url) {
  auto parsed = platform::net::URL::parse(url);
  return parsed && parsed->host() == "localhost" && parsed->lastPathComponent() == "local.html";
}

void ZZWebViewController::viewDidLoad() {
  // Without a factory, or when it gives no web view, the screen stays empty: the whole set-up is
  // skipped and loadReqURL() returns at once.
  if (environment_.webViewFactory) webview_ = environment_.webViewFactory();
  if (webview_) {
    webview_->setFrame(view()->bounds());
    // The controller owns the web view and the web view keeps these callbacks, so a strong pointer
    // in them would be a cycle that keeps both alive. shared_from_this() also requires that a
    // shared_ptr already owns the controller.
    std::weak_ptr<ZZWebViewController> weak =
        std::static_pointer_cast<ZZWebViewController>(shared_from_this());
    platform::WebViewDelegate d;
    // The load goes ahead unless a living delegate says no; a missing controller, delegate or
    // callback counts as yes.
    d.shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                          platform::NavigationType type) {
      auto self = weak.lock();
      if (!self) return true;
      auto delegate = self->delegate_.lock();
      if (!delegate || !delegate->webViewControllerShouldStartLoadWithRequest) return true;
      return delegate->webViewControllerShouldStartLoadWithRequest(*self, request, type);
    };
    d.webViewDidStartLoad = [weak] {
      auto self = weak.lock();
      if (self && self->activityIndicatorView_) self->activityIndicatorView_->startAnimating();
    };
    d.webViewDidFinishLoad = [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->activityIndicatorView_) self->activityIndicatorView_->stopAnimating();
      // A title given by the caller wins over the page's own. Once a title is stored here, later
      // loads leave it alone. The text goes to webTitle_; the title in the navigation bar is not
      // set here.
      if (!self->webTitle_ && self->webview_) {
        self->webTitle_ = self->webview_->stringByEvaluatingJavaScriptFromString(kTitleScript);
      }
    };
    d.didFailLoadWithError = [weak](const base::Error& error) {
      auto self = weak.lock();
      if (!self) return;
      if (self->activityIndicatorView_) self->activityIndicatorView_->stopAnimating();
      // Kept beyond this callback because tellClosed() passes it on as the last error when the
      // screen closes.
      self->error_ = error;
      if (auto delegate = self->delegate_.lock();
          delegate && delegate->webViewControllerDidFailLoadWithError) {
        delegate->webViewControllerDidFailLoadWithError(*self, error);
      }
    };
    webview_->setDelegate(std::move(d));
    view()->setAutoresizingMask(
        platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleWidth |
        platform::kAutoresizingFlexibleRightMargin | platform::kAutoresizingFlexibleTopMargin |
        platform::kAutoresizingFlexibleHeight | platform::kAutoresizingFlexibleBottomMargin);
    view()->addWebView(webview_);
    activityIndicatorView_ = std::make_shared<platform::ActivityIndicatorView>(
        platform::ActivityIndicatorViewStyle::Gray);
    activityIndicatorView_->setAutoresizingMask(webview_ ? view()->autoresizingMask() : 0);
    activityIndicatorView_->setCenter(view()->center());
    view()->addSubview(activityIndicatorView_);
  }
  // Loading comes last, so that the callbacks and the activity indicator are in place before the
  // first request starts.
  loadReqURL();
}

void ZZWebViewController::loadReqURL() {
  // Before viewDidLoad() there is no web view and the call does nothing. The address is not lost:
  // viewDidLoad() calls this method itself and reads requestURLStr_ then.
  if (!webview_) return;
  auto url = platform::net::URL::parse(requestURLStr_);
  if (!url) {
    base::logf("ZZWebViewController: not a URL: %s", base::logURL(requestURLStr_).c_str());
    return;
  }
  if (isLocalPageURL(requestURLStr_)) {
    // The page is shown with the web-page host's origin and the same query, so its relative
    // addresses and its storage are that host's. Its file is the one the address names on this
    // machine, or none (an empty page).
    std::string html;
    if (std::optional<std::string> path = url->fileSystemPath()) {
      html = readFile(*path).value_or(std::string());
    }
    std::string baseText = environment_.webPageURL;
    if (auto web = platform::net::URL::parse(baseText); web && !web->host().empty()) {
      baseText = "http://" + web->host() + (web->port() ? ":" + std::to_string(*web->port()) : "");
    }
    baseText += "/";
    if (url->hasQuery()) baseText += "?" + url->query();
    auto base = platform::net::URL::parse(baseText);
    // If even the assembled text is no URL, the page is still shown, with an empty base.
    webview_->loadHTMLString(html, base ? *base : platform::net::URL());
    return;
  }
  // Other pages are fetched past the local cache and given 30 seconds.
  webview_->loadRequest(platform::net::URLRequest(
      *url, platform::net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData,
      kPageTimeoutSeconds));
}

void ZZWebViewController::stopLoad() {
  if (webview_) webview_->stopLoading();
}

// The delegate is let go before it is called, so a close is told once although both doClose() and
// viewDidDisappear() come here, often one after the other for the same close. The local pointer
// keeps the delegate alive during the call. Afterwards the controller answers orientation
// questions with its defaults, and it has to be given a delegate again before it is reused.
void ZZWebViewController::tellClosed() {
  std::shared_ptr<ZZWebViewControllerDelegate> delegate = delegate_.lock();
  delegate_.reset();
  if (delegate && delegate->webViewControllerDidCloseWithLastError) {
    delegate->webViewControllerDidCloseWithLastError(*this, error_);
  }
}

void ZZWebViewController::doClose() {
  finished_ = true;
  tellClosed();
}

// Leaving the screen counts as a close, whoever caused it, so the delegate also hears of it when
// doClose() was not called first.
void ZZWebViewController::viewDidDisappear(bool animated) {
  tellClosed();
  platform::ViewController::viewDidDisappear(animated);
}

unsigned ZZWebViewController::supportedInterfaceOrientations() const {
  auto delegate = delegate_.lock();
  if (delegate && delegate->supportedInterfaceOrientationsWithWebVC) {
    // The delegate's callback takes a non-const controller while the platform asks through a const
    // method, hence the cast. Without a delegate every orientation is allowed.
    return delegate->supportedInterfaceOrientationsWithWebVC(
        const_cast<ZZWebViewController&>(*this));
  }
  return platform::kInterfaceOrientationMaskAll;
}

bool ZZWebViewController::shouldAutorotate() const {
  auto delegate = delegate_.lock();
  if (delegate && delegate->shouldAutorotateWithWebVC) {
    return delegate->shouldAutorotateWithWebVC(const_cast<ZZWebViewController&>(*this));
  }
  return true;
}

bool ZZWebViewController::shouldAutorotateToInterfaceOrientation(
    platform::InterfaceOrientation orientation) {
  auto delegate = delegate_.lock();
  if (delegate && delegate->webViewControllerShouldAutorotateToInterfaceOrientation) {
    return delegate->webViewControllerShouldAutorotateToInterfaceOrientation(*this, orientation);
  }
  return true;
}

// ZZWebNavigationController

std::shared_ptr<ZZWebNavigationController> ZZWebNavigationController::make(
    ZZWebViewKitEnvironment environment, std::shared_ptr<ViewController> root) {
  auto navigation = std::make_shared<ZZWebNavigationController>(std::move(environment));
  if (root) navigation->pushViewController(std::move(root), false);
  return navigation;
}

// Picks the picture behind the bar from the application's "NavigationBar" setting. No setting
// means the picture in the SDK's bundle. Text containing ".bundle", such as "My.bundle/bar.png",
// is taken as a path below the application's resources; other text, such as "bar.png", is looked
// up as a resource name.
void ZZWebNavigationController::viewDidLoad() {
  platform::NavigationController::viewDidLoad();
  if (!environment_.bundle) return;
  const std::string resources = environment_.bundle->bundlePath().string();
  base::DictionaryRef define = ZzApiTool::getAppDefinePath(*environment_.bundle);
  const base::Value setting = define ? define->get("NavigationBar") : base::Value();
  std::optional<std::string> path;
  if (setting.isNull()) {
    path = resources + "/" + kSdkBundle + "/zuzurivSDKNavigationBar.png";
  } else if (std::optional<std::string_view> text = setting.asString()) {
    if (text->find(".bundle") != std::string::npos) {
      path = resources + "/" + std::string(*text);
    } else if (auto found = environment_.bundle->pathForResource(*text, "")) {
      path = found->string();
    }
  }
  // A setting that is not text leaves the bar as the platform draws it.
  std::error_code error;
  // symlink_status() does not follow links, so a symbolic link at this path is not used as the
  // picture. The error_code overload keeps a missing file from throwing; the bar then stays as it
  // is.
  if (path && std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, error))) {
    setNavigationBarBackgroundImage(path);
  }
}

// The topmost controller decides. For the kit's page this leads through the controller's delegate
// to the kit and on to the application's delegate, with all orientations as the answer when nobody
// objects.
unsigned ZZWebNavigationController::supportedInterfaceOrientations() const {
  auto top = topViewController();
  return top ? top->supportedInterfaceOrientations() : platform::kInterfaceOrientationMaskAll;
}

bool ZZWebNavigationController::shouldAutorotate() const {
  auto top = topViewController();
  return top ? top->shouldAutorotate() : true;
}

// ZZWebViewKit

ZZWebViewKit::ZZWebViewKit(ZZWebViewKitEnvironment environment)
    : environment_(std::move(environment)) {}

// The application's delegate is dropped first, so it hears nothing from a kit that is being
// destroyed. The weak pointers to the kit have already expired here, so the controller's callbacks
// no longer reach it either. closeWindow() returns early when there is no window, which leaves a
// bare controller from getViewControllerWithUrl(); that one may live on with its presenter and is
// unhooked by the last line.
ZZWebViewKit::~ZZWebViewKit() {
  delegate_.reset();
  closeWindow();
  if (webViewController_) webViewController_->setDelegate({});
}

std::shared_ptr<ZZWebViewKit> ZZWebViewKit::make(ZZWebViewKitEnvironment environment) {
  return std::make_shared<ZZWebViewKit>(std::move(environment));
}

// Stores the request without opening anything; the page appears once open() is called.
std::shared_ptr<ZZWebViewKit> ZZWebViewKit::initWithUrl(
    ZZWebViewKitEnvironment environment, std::string url, std::optional<std::string> title,
    const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  auto kit = make(std::move(environment));
  kit->requestUrl_ = std::move(url);
  kit->webTitle_ = std::move(title);
  kit->delegate_ = delegate;
  return kit;
}

std::shared_ptr<ZZWebViewController> ZZWebViewKit::makeController() {
  // Built once and used for each controller the kit makes. The controllers hold it weakly, so this
  // member is what keeps it alive. Its callbacks hold the kit weakly in turn; otherwise the kit
  // would own itself through them. When the kit is gone they fall back to permissive answers.
  if (!controllerDelegate_) {
    controllerDelegate_ = std::make_shared<ZZWebViewControllerDelegate>();
    std::weak_ptr<ZZWebViewKit> weak = weak_from_this();
    controllerDelegate_->webViewControllerDidCloseWithLastError =
        [weak](ZZWebViewController&, const std::optional<base::Error>& lastError) {
          if (auto self = weak.lock()) self->controllerDidClose(lastError);
        };
    controllerDelegate_->webViewControllerDidFailLoadWithError = [weak](ZZWebViewController&,
                                                                        const base::Error& error) {
      if (auto self = weak.lock()) self->controllerDidFail(error);
    };
    controllerDelegate_->webViewControllerShouldStartLoadWithRequest =
        [weak](ZZWebViewController&, const platform::net::URLRequest& request,
               platform::NavigationType type) {
          auto self = weak.lock();
          return self ? self->controllerShouldStartLoad(request, type) : true;
        };
    controllerDelegate_->webViewControllerShouldAutorotateToInterfaceOrientation =
        [weak](ZZWebViewController&, platform::InterfaceOrientation orientation) {
          auto self = weak.lock();
          auto delegate = self ? self->delegate() : nullptr;
          if (!delegate || !delegate->webViewKitShouldAutorotateToInterfaceOrientation) return true;
          return delegate->webViewKitShouldAutorotateToInterfaceOrientation(*self, orientation);
        };
    controllerDelegate_->supportedInterfaceOrientationsWithWebVC = [weak](ZZWebViewController&) {
      auto self = weak.lock();
      auto delegate = self ? self->delegate() : nullptr;
      if (!delegate || !delegate->supportedInterfaceOrientationsWithWebkit) {
        return platform::kInterfaceOrientationMaskAll;
      }
      return delegate->supportedInterfaceOrientationsWithWebkit(*self);
    };
    controllerDelegate_->shouldAutorotateWithWebVC = [weak](ZZWebViewController&) {
      auto self = weak.lock();
      auto delegate = self ? self->delegate() : nullptr;
      if (!delegate || !delegate->shouldAutorotateWithWebkit) return true;
      return delegate->shouldAutorotateWithWebkit(*self);
    };
  }
  auto controller = std::make_shared<ZZWebViewController>(environment_);
  controller->setRequestURLStr(requestUrl_);
  controller->setWebTitle(webTitle_);
  controller->setDelegate(controllerDelegate_);
  return controller;
}

// Puts the shorter side in the width whichever way the device is held: 1024 x 768 comes back as
// 768 x 1024.
platform::Rect ZZWebViewKit::screenRectOrientationIndependent() const {
  platform::Rect bounds = screenBounds();
  if (bounds.size.width > bounds.size.height) std::swap(bounds.size.width, bounds.size.height);
  return bounds;
}

// Gives the place just left of the screen where a slide in starts (direction 0, from the screen's
// bounds) or a slide out ends (otherwise, from the window's present frame). A frame at x = 0 with
// width 320 moves to x = -320, so its right edge touches the screen's left edge.
platform::Rect ZZWebViewKit::calcFrameByOrientation(int direction) const {
  platform::Rect frame;
  if (direction == 0) {
    frame = screenBounds();
  } else if (window_) {
    frame = window_->frame();
  }
  frame.origin.x -= frame.size.width;
  return frame;
}

bool ZZWebViewKit::open() {
  // The former window has to go before the key window is read: closeWindow() gives the key status
  // back, so keyWindow() below does not return the kit's own old window. For the same reason the
  // key window is remembered before the new window makes itself key.
  closeWindow();
  keywindow_.reset();
  if (environment_.application) keywindow_ = environment_.application->keyWindow();
  window_ = std::make_shared<platform::Window>(calcFrameByOrientation(0));
  if (environment_.application) window_->makeKeyAndVisible(environment_.application);
  MoveWindowIntoFrame();
  webViewController_ = makeController();
  auto navigation = ZZWebNavigationController::make(environment_, webViewController_);
  webViewController_->setTitle(webTitle_.value_or(std::string()));
  // The kit holds the controller and the controller holds this button, so a strong pointer in its
  // action would keep the kit alive for good.
  std::weak_ptr<ZZWebViewKit> weak = weak_from_this();
  auto close = std::make_shared<platform::BarButtonItem>(
      "关闭", platform::BarButtonItemStyle::Bordered, [weak] {
        if (auto self = weak.lock()) self->onClickClose();
      });
  webViewController_->navigationItem().leftBarButtonItem = close;
  webViewController_->setCloseControl(close);
  // A local page is shown without the bar and so without the close button; it can still close its
  // window through the kit commands in runKitCommand().
  if (ZZWebViewController::isLocalPageURL(requestUrl_)) {
    navigation->setNavigationBarHidden(true, false);
  }
  // The controller becomes visible to the window only now, with its delegate, title and close
  // button already set.
  window_->setRootViewController(navigation);
  windowsArray_.push_back(window_);
  if (environment_.application) environment_.application->screensDidChange();
  return true;
}

void ZZWebViewKit::openWithUrl(std::string url, std::optional<std::string> title,
                               const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = delegate;
  open();
}

void ZZWebViewKit::openPage(std::string url, std::optional<std::string> title,
                            const std::shared_ptr<KokoWebWindowDelegate>& delegate) {
  std::shared_ptr<ZZWebViewKitDelegate> own;
  if (delegate) {
    // Each answer is the one the kit gives without a delegate once `delegate` is gone.
    std::weak_ptr<KokoWebWindowDelegate> weak = delegate;
    own = std::make_shared<ZZWebViewKitDelegate>();
    // Just the callbacks that are set at this moment are wired up. One left out stays unset in the
    // adapter too, so the kit takes its own default for it; one added to `delegate` after this
    // call is not forwarded.
    if (delegate->didFinishWithError) {
      own->webViewKitDidFinishedWithError = [weak](ZZWebViewKit&,
                                                   const std::optional<base::Error>& e) {
        if (auto d = weak.lock()) d->didFinishWithError(e);
      };
    }
    if (delegate->didLoadWithContentError) {
      own->webViewKitDidLoadWithContentError = [weak](ZZWebViewKit&, const base::Error& e) {
        if (auto d = weak.lock()) d->didLoadWithContentError(e);
      };
    }
    if (delegate->didLoadWithNetworkError) {
      own->webViewKitDidLoadWithNetworkError = [weak](ZZWebViewKit&, const base::Error& e) {
        if (auto d = weak.lock()) d->didLoadWithNetworkError(e);
      };
    }
    if (delegate->shouldStartLoadWithRequest) {
      own->webViewKitShouldStartLoadWithRequest = [weak](ZZWebViewKit&,
                                                         const platform::net::URLRequest& request,
                                                         platform::NavigationType type) {
        auto d = weak.lock();
        return d ? d->shouldStartLoadWithRequest(request, type) : true;
      };
    }
    if (delegate->shouldAutorotateToInterfaceOrientation) {
      own->webViewKitShouldAutorotateToInterfaceOrientation =
          [weak](ZZWebViewKit&, platform::InterfaceOrientation orientation) {
            auto d = weak.lock();
            return d ? d->shouldAutorotateToInterfaceOrientation(orientation) : true;
          };
    }
    if (delegate->supportedInterfaceOrientations) {
      own->supportedInterfaceOrientationsWithWebkit = [weak](ZZWebViewKit&) {
        auto d = weak.lock();
        return d ? d->supportedInterfaceOrientations() : platform::kInterfaceOrientationMaskAll;
      };
    }
    if (delegate->shouldAutorotate) {
      own->shouldAutorotateWithWebkit = [weak](ZZWebViewKit&) {
        auto d = weak.lock();
        return d ? d->shouldAutorotate() : true;
      };
    }
  }
  // delegate_ is a weak pointer, so the adapter made above would die at the end of this method
  // without this owner.
  windowDelegate_ = own;
  openWithUrl(std::move(url), std::move(title), windowDelegate_);
}

std::shared_ptr<platform::WebView> ZZWebViewKit::pageWebView() const {
  return webViewController_ ? webViewController_->webview() : nullptr;
}

// Loads another page into the controller that is already there and leaves the window alone;
// without a controller it opens a new window instead. The controller's delegate is set again
// because tellClosed() may have dropped it. If the view has not loaded yet, the new address is
// picked up by viewDidLoad().
void ZZWebViewKit::loadReqURL(std::string url, std::optional<std::string> title,
                              const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = delegate;
  if (!webViewController_) {
    open();
    return;
  }
  webViewController_->setWebTitle(webTitle_);
  webViewController_->setDelegate(controllerDelegate_);
  webViewController_->setRequestURLStr(requestUrl_);
  webViewController_->loadReqURL();
}

std::shared_ptr<ZZWebViewController> ZZWebViewKit::getViewControllerWithUrl(
    std::string url, std::optional<std::string> title,
    const std::shared_ptr<ZZWebViewKitDelegate>& delegate) {
  requestUrl_ = std::move(url);
  webTitle_ = std::move(title);
  delegate_ = delegate;
  // The controller handed out before may still be on screen. It is unhooked so that its later
  // close is not reported to the new delegate. No window is made here, so the kit's doClose() has
  // nothing to close for a bare controller.
  if (webViewController_) webViewController_->setDelegate({});
  webViewController_ = makeController();
  webViewController_->setWantsFullScreenLayout(true);
  return webViewController_;
}

std::shared_ptr<ZZWebNavigationController> ZZWebViewKit::navigationController() const {
  if (!window_) return nullptr;
  return std::dynamic_pointer_cast<ZZWebNavigationController>(window_->rootViewController());
}

// Page operations

std::shared_ptr<ZZBindingBarButtonItem> ZZWebViewKit::createNavigationBarButton(
    const std::optional<std::string>& title, const std::optional<std::string>& bindingJS) {
  std::shared_ptr<ZZBindingBarButtonItem> button;
  const std::string text = title.value_or(std::string());
  // The two titles, "取消" and "完成", become the platform's own Cancel and Done items; other text, or
  // the empty text for no title, makes a bordered button.
  if (text == "取消") {
    button = std::make_shared<ZZBindingBarButtonItem>(platform::BarButtonSystemItem::Cancel,
                                                      std::function<void()>());
  } else if (text == "完成") {
    button = std::make_shared<ZZBindingBarButtonItem>(platform::BarButtonSystemItem::Done,
                                                      std::function<void()>());
  } else {
    button = std::make_shared<ZZBindingBarButtonItem>(text, platform::BarButtonItemStyle::Bordered,
                                                      std::function<void()>());
  }
  button->setBindingJS(bindingJS);
  // The action is added after construction because it needs the button itself, to find the script
  // bound to it. Held strongly, the button would own itself and never be freed.
  std::weak_ptr<ZZWebViewKit> weakKit = weak_from_this();
  std::weak_ptr<ZZBindingBarButtonItem> weakButton = button;
  button->setAction([weakKit, weakButton] {
    auto self = weakKit.lock();
    auto pressed = weakButton.lock();
    if (self && pressed) self->onClickBarButton(*pressed);
  });
  return button;
}

void ZZWebViewKit::setLeftNavigationBarButton(const std::optional<std::string>& title,
                                              const std::optional<std::string>& bindingJS) {
  if (!webViewController_) return;
  // This takes the place of the close button that open() put there; from then on the left button
  // runs the page's script instead of closing the window.
  webViewController_->navigationItem().leftBarButtonItem =
      createNavigationBarButton(title, bindingJS);
  if (environment_.application) environment_.application->screensDidChange();
}

void ZZWebViewKit::setRightNavigationBarButton(const std::optional<std::string>& title,
                                               const std::optional<std::string>& bindingJS) {
  if (!webViewController_) return;
  webViewController_->navigationItem().rightBarButtonItem =
      createNavigationBarButton(title, bindingJS);
  if (environment_.application) environment_.application->screensDidChange();
}

void ZZWebViewKit::setNavigationTitle(const std::optional<std::string>& title) {
  if (webViewController_) webViewController_->setTitle(title.value_or(std::string()));
}

void ZZWebViewKit::setNavigationBarHidden(const std::optional<std::string>& hidden,
                                          const std::optional<std::string>& animated) {
  auto navigation = navigationController();
  if (!navigation) return;
  // The values come from the page as text and are turned into booleans by base::Value; a missing
  // one counts as false. A bare controller has no navigation controller of the kit's, so for it
  // the call ends above.
  navigation->setNavigationBarHidden(hidden && base::Value(*hidden).boolValue(),
                                     animated && base::Value(*animated).boolValue());
}

void ZZWebViewKit::onClickBarButton(const ZZBindingBarButtonItem& button) {
  const std::optional<std::string>& script = button.bindingJS();
  if (!script || !webViewController_ || !webViewController_->webview()) return;
  // The script's result is of no use here: it is not waited for.
  webViewController_->webview()->evaluateJavaScript(*script);
}

void ZZWebViewKit::onClickClose() {
  // The delegate told below may drop the last owner of the kit, so it is held until both steps are
  // done.
  auto keep = shared_from_this();
  if (webViewController_) webViewController_->doClose();
  // Usually the controller's close has already led through controllerDidClose() to doClose(), and
  // this second call finds closing_ set or the window gone. It matters when the controller had
  // told its close before and so has no delegate left to pass it on.
  doClose();
}

// Closing

void ZZWebViewKit::doClose() {
  // closing_ keeps a second close from starting another slide while the first is still running.
  // closeWindow() sets it back, so the next window can be closed again.
  if (!window_ || closing_) return;
  closing_ = true;
  MoveWindowOutOfFrame(true);
}

void ZZWebViewKit::doCloseWithNotAnimation() {
  if (!window_ || closing_) return;
  closing_ = true;
  MoveWindowOutOfFrame(false);
}

void ZZWebViewKit::closeWindow() {
  if (!window_) return;
  // Everything is taken off the kit first: what the controller tells on its way out may reach
  // the kit again.
  std::shared_ptr<platform::Window> window = std::move(window_);
  std::shared_ptr<platform::Window> keywindow = std::move(keywindow_);
  std::shared_ptr<ZZWebViewController> controller = std::move(webViewController_);
  windowsArray_.clear();
  window_.reset();
  keywindow_.reset();
  webViewController_.reset();
  if (keywindow) keywindow->makeKeyWindow();
  // Held locally because the window lets go of its root in the next line, while the root still has
  // to be told that it left the screen.
  std::shared_ptr<platform::ViewController> root = window->rootViewController();
  window->setRootViewController(nullptr);
  window->setHidden(true);
  closing_ = false;
  // The page leaves the screen with its window.
  if (root) root->viewDidDisappear(false);
  if (environment_.application) environment_.application->screensDidChange();
}

// Slides

platform::Rect ZZWebViewKit::screenBounds() const {
  return environment_.deviceProfile
             ? platform::Screen::mainScreen(*environment_.deviceProfile).bounds
             : platform::Screen{}.bounds;
}

// Needs a window; both callers check for one. Without a run loop the frame is set and the end
// reported within this call, so after a slide out window_ may already be null when it returns.
// With a run loop the end arrives later, and the weak pointer covers a kit destroyed in between.
void ZZWebViewKit::slide(platform::Rect frame, const std::string& animationId) {
  if (!environment_.mainRunLoop) {
    window_->setFrame(frame);
    animationFinished(animationId, true);
    return;
  }
  std::weak_ptr<ZZWebViewKit> weak = weak_from_this();
  ZzApiTool::MoveWindowAnimation(*window_, 0, frame, kSlideSeconds, animationId,
                                 *environment_.mainRunLoop,
                                 [weak](const std::string& name, bool finished) {
                                   if (auto self = weak.lock()) {
                                     self->animationFinished(name, finished);
                                   }
                                 });
}

void ZZWebViewKit::MoveWindowIntoFrame() {
  if (window_) slide(screenBounds(), kMoveIntoFrame);
}

void ZZWebViewKit::MoveWindowOutOfFrame(bool animated) {
  if (!window_) return;
  // Computed from the window's present frame, so a window closed during its slide in still ends a
  // full width to the left of where it stands.
  const platform::Rect target = calcFrameByOrientation(1);
  if (!animated) {
    window_->setFrame(target);
    closeWindow();
    return;
  }
  slide(target, kMoveOutOfFrame);
}

void ZZWebViewKit::animationFinished(const std::string& animationId, bool finished) {
  (void)finished;  // a slide out that was cut short still ends the window
  // The end of a slide in needs no action; just the slide out has the window's closing waiting on
  // it.
  if (animationId == kMoveOutOfFrame) closeWindow();
}

void ZZWebViewKit::MoveOtherWindowOutOfFrame() {
  const auto& app = environment_.application;
  if (!app || !environment_.mainRunLoop) return;
  // The list already holds the kit's own window from open(). Windows that are off the screen
  // before the move are added once each, and the same list is kept for MoveOhterWindowIntoFrame(),
  // which passes it on and then empties it.
  for (auto& window : ZzApiTool::windowsOffScreen(*app, screenBounds())) {
    if (std::find(windowsArray_.begin(), windowsArray_.end(), window) == windowsArray_.end()) {
      windowsArray_.push_back(window);
    }
  }
  ZzApiTool::MoveAllWindowOutOfScreen(*app, *environment_.mainRunLoop, windowsArray_, true);
}

void ZZWebViewKit::MoveOhterWindowIntoFrame(bool animated) {
  const auto& app = environment_.application;
  if (app && environment_.mainRunLoop) {
    ZzApiTool::MoveAllWindowIntoScreen(*app, *environment_.mainRunLoop, windowsArray_, animated);
  }
  windowsArray_.clear();
}

// What the controller tells the kit

std::optional<ZZWebViewKit::KitCommand> ZZWebViewKit::kitCommandOf(const platform::net::URL& url) {
  if (!base::text::equalsIgnoringCase(url.scheme(), kKitScheme)) return std::nullopt;
  KitCommand command;
  command.name = url.host();
  for (char& c : command.name) {
    if (c == '-') c = ':';
  }
  forEachPathComponent(url.percentEncodedPath(), [&command](std::string_view component) {
    command.arguments.push_back(URLDecodedString(component));
  });
  return command;
}

// True means the address used the kit's scheme, not that a command ran: an unknown name is logged
// and still answered with true, so the web view does not try to load it. The names compared below
// are the full set a page can call; a new one has to be added here. A missing argument arrives as
// nullopt.
bool ZZWebViewKit::runKitCommand(const platform::net::URL& url) {
  std::optional<KitCommand> command = kitCommandOf(url);
  if (!command) return false;
  const std::string& name = command->name;
  const auto& args = command->arguments;
  auto arg = [&args](size_t i) -> std::optional<std::string> {
    return i < args.size() ? args[i] : std::nullopt;
  };
  // A command may close the window and tell the delegate, which could release the kit in the
  // middle of the chain.
  auto keep = shared_from_this();
  if (name == "setLeftNavigationBarButton:bindingJS:") {
    setLeftNavigationBarButton(arg(0), arg(1));
  } else if (name == "setRightNavigationBarButton:bindingJS:") {
    setRightNavigationBarButton(arg(0), arg(1));
  } else if (name == "setNavigationTitle:") {
    setNavigationTitle(arg(0));
  } else if (name == "setNavigationBarHidden:animated:") {
    setNavigationBarHidden(arg(0), arg(1));
  } else if (name == "onClickClose") {
    onClickClose();
  } else if (name == "doClose") {
    doClose();
  } else if (name == "doCloseWithNotAnimation") {
    doCloseWithNotAnimation();
  } else if (name == "MoveOtherWindowOutOfFrame") {
    MoveOtherWindowOutOfFrame();
  } else if (name == "MoveOhterWindowIntoFrame:") {
    MoveOhterWindowIntoFrame(arg(0) && base::Value(*arg(0)).boolValue());
  } else {
    base::logf("ZZWebViewKit: refused the page's command %s", base::logField(name).c_str());
  }
  return true;
}

bool ZZWebViewKit::controllerShouldStartLoad(const platform::net::URLRequest& request,
                                             platform::NavigationType type) {
  // Commands are taken out first, so the application's delegate is not asked about them; false
  // stops the web view from loading the address.
  if (runKitCommand(request.url())) return false;
  auto delegate = delegate_.lock();
  if (!delegate || !delegate->webViewKitShouldStartLoadWithRequest) return true;
  return delegate->webViewKitShouldStartLoadWithRequest(*this, request, type);
}

void ZZWebViewKit::controllerDidFail(const base::Error& error) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  // A cancelled load is reported as a content error. Without a handler for that it is dropped and
  // does not fall through to the network error.
  if (error.domain() == platform::net::kURLErrorDomain &&
      error.code() == platform::net::kURLErrorCancelled) {
    if (delegate->webViewKitDidLoadWithContentError) {
      delegate->webViewKitDidLoadWithContentError(*this, error);
    }
  } else if (error.domain() == "WebKitErrorDomain" && error.code() == 102) {
    // A frame load interrupted by a navigation the kit refused: nothing went wrong.
  } else if (delegate->webViewKitDidLoadWithNetworkError) {
    delegate->webViewKitDidLoadWithNetworkError(*this, error);
  }
}

// The delegate is told before doClose() starts the slide, so on a click on the close button the
// window still stands during the call. When the report comes out of closeWindow(), the window is
// already off the kit and doClose() does nothing. The kit is held because the delegate may release
// it here.
void ZZWebViewKit::controllerDidClose(const std::optional<base::Error>& lastError) {
  auto keep = shared_from_this();
  if (auto delegate = delegate_.lock(); delegate && delegate->webViewKitDidFinishedWithError) {
    delegate->webViewKitDidFinishedWithError(*this, lastError);
  }
  doClose();
}

}  // namespace portico::sdk::koko_openapi
