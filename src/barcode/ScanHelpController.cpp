/*
 * Shows a bundled help document in a web view above a toolbar and asks before any link leaves it.
 * viewDidLoad builds the views and starts the load with the web view hidden; the end of that load
 * passes on the reason for opening and reveals the page. The web view's callbacks are attached
 * whenever the page appears and removed when it disappears. Callbacks hold the page weakly,
 * because the page itself owns the web view, buttons and alert that keep them.
 */
#include "barcode/ScanHelpController.h"

#include "base/Log.h"
#include "platform/Geometry.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Toolbar.h"

namespace portico::barcode {

// Without a reason the default "INFO" stays; a given one replaces it as it is.
std::shared_ptr<ScanHelpController> ScanHelpController::make(ScanHelpServices services,
                                                             std::optional<std::string> reason) {
  std::shared_ptr<ScanHelpController> page(new ScanHelpController());
  page->services_ = std::move(services);
  if (reason) page->reason_ = *reason;
  return page;
}

// A delegate with a handler takes over completely: the page then does not dismiss itself, so the
// handler has to. The local shared pointer keeps the delegate alive during its own call.
void ScanHelpController::dismiss() {
  std::shared_ptr<ScanHelpDelegate> delegate = delegate_.lock();
  if (delegate && delegate->helpControllerDidFinish) {
    delegate->helpControllerDidFinish(*this);
  } else {
    dismissModalViewControllerAnimated(true);
  }
}

std::shared_ptr<platform::ViewController> ScanHelpController::parentViewController() const {
  if (auto presenting = presentingViewController()) return presenting;
  return parent_.lock();
}

bool ScanHelpController::isInterfaceOrientationSupported(int orientation) const {
  // A shift by 32 or more would be undefined for the 32-bit mask, so such values are refused
  // first.
  if (orientation < 0 || orientation > 31) return false;
  // An empty mask means "ask the parent", so clearing the last orientation set here returns to the
  // parent's answer. With 1 and 3 set the mask is 10: orientation 3 gives 10 >> 3 = 1, yes;
  // orientation 2 gives 10 >> 2 = 2, whose low bit is 0, no.
  if (orientations_ == 0) {
    std::shared_ptr<platform::ViewController> parent = parentViewController();
    return parent && ((parent->supportedInterfaceOrientations() >> orientation) & 1);
  }
  return (orientations_ >> orientation) & 1;
}

// Reports orientations 1 to 4 only, so the mask is at most 30. A bit set outside that range still
// counts in isInterfaceOrientationSupported but never shows here.
unsigned ScanHelpController::supportedInterfaceOrientations() const {
  unsigned mask = 0;
  for (int orientation = 1; orientation <= 4; ++orientation) {
    if (isInterfaceOrientationSupported(orientation)) mask |= 1u << orientation;
  }
  return mask;
}

void ScanHelpController::setInterfaceOrientation(int orientation, bool supported) {
  if (orientation < 0 || orientation > 31) return;
  if (supported) {
    orientations_ |= 1u << orientation;
  } else {
    orientations_ &= ~(1u << orientation);
  }
}

// Needs the page to be owned by a shared_ptr already, as make() arranges; shared_from_this would
// throw otherwise. Once the page has gone, every navigation is refused.
platform::WebViewDelegate ScanHelpController::webViewDelegate() {
  std::weak_ptr<ScanHelpController> weak =
      std::static_pointer_cast<ScanHelpController>(shared_from_this());
  platform::WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                               platform::NavigationType) {
    auto self = weak.lock();
    return self ? self->shouldStartLoad(request) : false;
  };
  delegate.webViewDidFinishLoad = [weak] {
    if (auto self = weak.lock()) self->webViewDidFinishLoad();
  };
  delegate.didFailLoadWithError = [weak](const base::Error&) {
    if (auto self = weak.lock()) self->loading_ = false;
  };
  return delegate;
}

void ScanHelpController::viewDidLoad() {
  const std::shared_ptr<platform::View>& root = view();
  double w = root->bounds().size.width, h = root->bounds().size.height;
  // A view without a size yet would give the web view a negative height. The fallback of 320 × 480
  // leaves 436 for the document and 44 for the toolbar.
  if (w == 0 || h == 0) {
    root->setFrame({{0, 0}, {320, 480}});
    w = 320, h = 480;
  }
  root->setBackgroundColor(platform::Color::white(0.125));
  root->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                            platform::kAutoresizingFlexibleHeight);
  // Without a factory the page still gets its toolbar, so Done keeps working.
  webView_ = services_.webViewFactory ? services_.webViewFactory() : nullptr;
  if (webView_) {
    webView_->setFrame({{0, 0}, {w, h - 44}});
    webView_->setDelegate(webViewDelegate());
    // Hidden is also the sign that the reason has not been sent yet; webViewDidFinishLoad tests
    // it.
    webView_->setHidden(true);
    root->addWebView(webView_);
  }
  toolbar_ = std::make_shared<platform::Toolbar>(platform::Rect{{0, h - 44}, {w, 44}});
  toolbar_->setBarStyle(platform::BarStyle::Black);
  toolbar_->setAutoresizingMask(26);
  std::weak_ptr<ScanHelpController> weak =
      std::static_pointer_cast<ScanHelpController>(shared_from_this());
  doneBtn_ = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Done, [weak] {
    if (auto self = weak.lock()) self->dismiss();
  });
  std::string backImage;
  if (services_.bundle) {
    if (auto path = services_.bundle->pathForResource("zbar-back", "png")) {
      backImage = path->string();
    }
  }
  // Made here but left out of the toolbar until there is a page to go back to.
  backBtn_ = platform::BarButtonItem::withImage(backImage, platform::BarButtonItemStyle::Plain,
                                                "Back", [weak] {
                                                  auto self = weak.lock();
                                                  if (self && self->webView_) {
                                                    self->webView_->goBack();
                                                  }
                                                });
  space_ = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::FlexibleSpace,
                                                     std::function<void()>());
  toolbar_->setItems({space_, doneBtn_}, false);
  root->addSubview(toolbar_);
  std::optional<std::filesystem::path> document =
      services_.bundle ? services_.bundle->pathForResource("zbar-help", "html") : std::nullopt;
  if (!document || !webView_) {
    base::log("ERROR: unable to load zbar-help.html from bundle");
    return;
  }
  // Set before the request, so that the page counts as loading from the start and viewWillAppear
  // keeps the web view hidden.
  loading_ = true;
  webView_->loadRequest(
      platform::net::URLRequest(platform::net::URL::fileURLWithPath(document->string())));
}

// The 44 for the toolbar must match viewDidLoad. Nothing is laid out before the view is loaded or
// after cleanup() has dropped the toolbar.
void ScanHelpController::viewWillTransitionToSize(platform::Size size) {
  if (!isViewLoaded() || !toolbar_) return;
  const std::shared_ptr<platform::View>& root = view();
  root->setFrame({root->frame().origin, size});
  if (webView_) webView_->setFrame({{0, 0}, {size.width, size.height - 44}});
  toolbar_->setFrame({{0, size.height - 44}, {size.width, 44}});
}

void ScanHelpController::viewWillAppear(bool animated) {
  (void)animated;
  if (!webView_) return;
  // A page still loading shows once its document has loaded (webViewDidFinishLoad).
  if (loading_) webView_->setHidden(true);
  // viewWillDisappear took the callbacks away, so they are attached again on each appearance.
  webView_->setDelegate(webViewDelegate());
}

void ScanHelpController::viewWillDisappear(bool animated) {
  (void)animated;
  if (!webView_) return;
  webView_->stopLoading();
  loading_ = false;
  // Empty callbacks keep late events of the stopped load from reaching a page that is no longer
  // shown.
  webView_->setDelegate({});
}

void ScanHelpController::viewDidUnload() { cleanup(); }

// Drops only the page's own references. The other methods test webView_ or toolbar_ for null, so
// they can still be called afterwards.
void ScanHelpController::cleanup() {
  toolbar_.reset();
  webView_.reset();
  doneBtn_.reset();
  backBtn_.reset();
  space_.reset();
}

void ScanHelpController::willAnimateRotation() {
  if (!webView_) return;
  loading_ = true;
  webView_->reload();
}

void ScanHelpController::didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) {
  (void)from;
  // An empty rectangle stands in for whatever does not exist, so this can be logged before loading
  // and after unloading. Asking isViewLoaded() first avoids calling view() just for the log.
  const platform::Rect none{};
  base::logf("ScanHelpController: frame=%s webView.frame=%s toolbar.frame=%s",
             platform::stringFromRect(isViewLoaded() ? view()->frame() : none).c_str(),
             platform::stringFromRect(webView_ ? webView_->frame() : none).c_str(),
             platform::stringFromRect(toolbar_ ? toolbar_->frame() : none).c_str());
}

void ScanHelpController::webViewDidFinishLoad() {
  loading_ = false;
  if (!webView_) return;
  // Only the load that reveals the view sends the reason; following a link inside the document
  // later does not repeat it.
  if (webView_->isHidden()) {
    // The reason is one of the readers' own words ("INFO", "FAIL") and goes in as it is.
    // Nobody reads the page's answer: it is not waited for.
    webView_->evaluateJavaScript("onScanHelp({reason:\"" + reason_ + "\"});");
    webView_->setHidden(false);
  }
  const bool canGoBack = webView_->canGoBack();
  // The first item tells which layout is showing. After a link is followed canGoBack is true while
  // space_ is in front, so Back is added; back on the first document the reverse holds and it is
  // removed. When both agree the toolbar is left alone, without a needless animation.
  const bool showsBack = !toolbar_->items().empty() && toolbar_->items().front() == backBtn_;
  if (canGoBack != showsBack) {
    if (canGoBack) {
      toolbar_->setItems({backBtn_, space_, doneBtn_}, true);
    } else {
      toolbar_->setItems({space_, doneBtn_}, true);
    }
  }
}

bool ScanHelpController::shouldStartLoad(const platform::net::URLRequest& request) {
  if (request.url().isFileURL()) {
    loading_ = true;
    return true;
  }
  // Kept in the page because the answer arrives after this method has returned. A later external
  // link overwrites it.
  linkURL_ = request.url().absoluteString();
  alert_ = std::make_shared<platform::AlertView>(services_.application, "Open External Link",
                                                 "Close this application and open link in Safari?");
  // The order gives the indices: Cancel is 0 and OK is 1, and the delegate below treats 0 as no.
  alert_->addButtonWithTitle("Cancel");
  alert_->addButtonWithTitle("OK");
  alert_->setCancelButtonIndex(0);
  std::weak_ptr<ScanHelpController> weak =
      std::static_pointer_cast<ScanHelpController>(shared_from_this());
  alert_->setDelegate({[weak](platform::AlertView&, int index) {
    auto self = weak.lock();
    if (!self || index == 0 || !self->linkURL_ || !self->services_.appRouter) return;
    // The platform's URL routing hands the address to the desktop's opener (arguments only).
    self->services_.appRouter->openURL(*self->linkURL_);
  }});
  alert_->show();
  // The web view is refused at once, before the user answers, so the help document stays in place
  // whatever is chosen.
  return false;
}

}  // namespace portico::barcode
