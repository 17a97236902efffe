/*
 * Shows one address in a modal web view and tells the opener when the screen closes. present()
 * puts the browser into a navigation controller and shows that; viewDidLoad() then builds the bar
 * and the web view, and loads url_ after escapedURLText() has made a URL of it. The bar buttons
 * and web view events come back through weak pointers, so none of them keeps the browser alive.
 * Exit, and Back with no page to go back to, end in cancel(), which closed_ limits to one run. The
 * close callback and its flag are read only there, so they must be set before it.
 */
#include "container/KWebViewController.h"

#include "base/Text.h"
#include "container/ContainerLog.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

// Takes any char, including the bytes of UTF-8 text, which std::isxdigit would accept only after a
// cast to unsigned char.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The texts of the bar buttons: the strings file's, else the defaults.
std::string barTitle(const base::DictionaryRef& strings, std::string_view key,
                     std::string_view fallback) {
  // A null dictionary, a missing key and a value that is not a text all end at the fallback; an
  // empty text in the file is used as it stands.
  if (strings) {
    if (const base::Value* value = strings->find(key)) {
      if (std::optional<std::string_view> text = value->asString()) return std::string(*text);
    }
  }
  return std::string(fallback);
}

// Null means "use the default titles". A missing file is passed over silently; one that is there
// but cannot be read is logged.
base::DictionaryRef readStrings(const platform::Bundle* bundle) {
  if (bundle == nullptr) return nullptr;
  auto path = bundle->pathForResource("LocalResources", "strings");
  if (!path) return nullptr;
  auto read = platform::PropertyList::readFile(*path);
  if (!read.ok()) {
    containerLog("KWebViewController: LocalResources.strings cannot be read: " +
                 read.error().localizedDescription());
    return nullptr;
  }
  return read->asDictionary();
}

}  // namespace

// `platform` is copied, so pointers the caller later changes in its own struct are not seen here.
KWebViewController::KWebViewController(
    std::string nibName, std::shared_ptr<platform::Bundle> bundle, std::string url,
    std::shared_ptr<platform::ViewController> mainView,
    std::shared_ptr<platform::NavigationController> nvgController, int fileLocationType,
    const platform::Platform& platform)
    : nibName_(std::move(nibName)),
      bundle_(std::move(bundle)),
      url_(std::move(url)),
      appViewController_(std::move(mainView)),
      nvgController_(std::move(nvgController)),
      fileLocationType_(fileLocationType),
      platform_(platform) {}

KWebViewController::~KWebViewController() {
  if (webview_) webview_->setDelegate({});
}

std::shared_ptr<KWebViewController> KWebViewController::present(
    std::shared_ptr<platform::ViewController> appViewController, std::string url,
    int fileLocationType, const platform::Platform& platform) {
  if (!appViewController) return nullptr;
  auto navigation = platform::NavigationController::make();
  // viewDidLoad() and cancel() call shared_from_this(), so a shared_ptr must own the browser
  // before it is shown.
  auto browser = std::make_shared<KWebViewController>("KWebViewController", platform.bundle,
                                                      std::move(url), appViewController, navigation,
                                                      fileLocationType, platform);
  navigation->pushViewController(browser, false);
  appViewController->presentViewController(navigation, true);
  return browser;
}

void KWebViewController::initWithCallbackId(std::string callbackId, CloseCallback delegate) {
  callbackId_ = std::move(callbackId);
  delegate_ = std::move(delegate);
}

std::string KWebViewController::escapedURLText(std::string_view text) {
  // A path goes round the loop below, so a "%20" in a file name is not taken here for an escape
  // already made.
  if (text.starts_with("/")) return platform::net::URL::fileURLWithPath(text).absoluteString();
  std::string escaped;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      escaped += base::text::percentEscape(text.substr(start, i - start));
      escaped.append(text.substr(i, 3));
      i += 2;
      start = i + 1;
    }
  }
  // After an escape at the very end, start equals the size and the tail is empty.
  escaped += base::text::percentEscape(text.substr(start));
  std::optional<platform::net::URL> url = platform::net::URL::parse(escaped);
  if (!url || url->scheme().empty()) return {};
  return escaped;
}

void KWebViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  base::DictionaryRef strings = readStrings(bundle_.get());
  // The buttons and the web view are held by this browser, so a strong pointer in their closures
  // would form a cycle and it would never be freed.
  std::weak_ptr<KWebViewController> weak =
      std::static_pointer_cast<KWebViewController>(shared_from_this());
  if (fileLocationType_ == 1) {
    navigationItem().leftBarButtonItem = std::make_shared<platform::BarButtonItem>(
        barTitle(strings, "browser_goback_title", "Goback"), platform::BarButtonItemStyle::Bordered,
        [weak] {
          if (auto self = weak.lock()) self->goback();
        });
  }
  navigationItem().rightBarButtonItem =
      std::make_shared<platform::BarButtonItem>(barTitle(strings, "browser_cancel_title", "Exit"),
                                                platform::BarButtonItemStyle::Bordered, [weak] {
                                                  if (auto self = weak.lock()) self->cancel();
                                                });

  webview_ = platform_.browserWebViewFactory ? platform_.browserWebViewFactory() : nullptr;
  // The bar is already set up at this point, so Exit still closes the empty screen.
  if (!webview_) {
    containerLog("KWebViewController: no web view can be made for the browser.");
    return;
  }
  const std::shared_ptr<platform::View>& own = view();
  own->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                           platform::kAutoresizingFlexibleHeight);
  webview_->setFrame(own->bounds());
  own->addWebView(webview_);
  webview_->setScalesPageToFit(true);
  platform::WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [](const platform::net::URLRequest&,
                                           platform::NavigationType) { return true; };
  delegate.webViewDidStartLoad = [weak] {
    if (auto self = weak.lock()) self->setNetworkActivityIndicatorVisible(true);
  };
  delegate.webViewDidFinishLoad = [weak] {
    if (auto self = weak.lock()) self->setNetworkActivityIndicatorVisible(false);
  };
  delegate.didFailLoadWithError = [weak](const base::Error&) {
    // The browser stays open on a failed page; nothing is reported.
    if (auto self = weak.lock()) self->setNetworkActivityIndicatorVisible(false);
  };
  // Set before the load below, so that the first page's start already switches the indicator on.
  webview_->setDelegate(std::move(delegate));

  // url_ is read once per view load; setUrl() afterwards does not change the page shown.
  std::optional<platform::net::URL> url = platform::net::URL::parse(escapedURLText(url_));
  if (!url || url->scheme().empty()) {
    // A text that makes no URL shows an empty page.
    webview_->loadHTMLString("", platform::net::URL());
    return;
  }
  webview_->loadRequest(platform::net::URLRequest(*url));
}

void KWebViewController::viewDidUnload() {
  if (webview_) webview_->setDelegate({});
  webview_.reset();
  ViewController::viewDidUnload();
  // With the delegate detached, no finish or failure event can switch the indicator off any more.
  setNetworkActivityIndicatorVisible(false);
}

void KWebViewController::goback() {
  // Without a web view, as after viewDidUnload(), Back closes the browser too.
  if (webview_ && webview_->canGoBack()) {
    webview_->goBack();
  } else {
    cancel();
  }
}

void KWebViewController::gofoward() {
  if (webview_ && webview_->canGoForward()) webview_->goForward();
}

void KWebViewController::openSafari() {
  // Passes on the address held in url_, not the page that links have led to since.
  if (!platform_.appRouter || !platform_.appRouter->openURL(url_)) {
    containerLog("KWebViewController: the page cannot be opened outside the application.");
  }
}

bool KWebViewController::isOpen() const {
  std::shared_ptr<platform::NavigationController> navigation = nvgController();
  // closed_ is tested as well because the dismissal is animated, and the browser counts as closed
  // from the start of cancel().
  return !closed_ && navigation && navigation->presentingViewController();
}

void KWebViewController::cancel() {
  if (closed_) return;
  // Set before anything is called out to, so that a cancel() made during the dismissal or from the
  // callback returns at once.
  closed_ = true;
  // Held to the end: the dismissal lets go of the screen that owns this browser.
  std::shared_ptr<ViewController> keep = shared_from_this();
  if (webview_) {
    // Detached before stopLoading(), so that an event caused by the stop does not come back here.
    webview_->setDelegate({});
    webview_->stopLoading();
  }
  // The presenter is held weakly; when it is gone there is nothing to dismiss, and the callback
  // still runs.
  if (auto presenter = appViewController()) presenter->dismissModalViewControllerAnimated(true);
  if (needCloseCallback_ && delegate_) {
    // The copy keeps the function alive while it runs, even if it replaces delegate_ through
    // initWithCallbackId().
    CloseCallback callback = delegate_;
    callback(callbackId_);
  }
}

void KWebViewController::setNetworkActivityIndicatorVisible(bool visible) {
  if (platform_.application) platform_.application->setNetworkActivityIndicatorVisible(visible);
}

}  // namespace portico::container
