#include "container/PorticoDelegate.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "container/BridgeOriginRule.h"
#include "container/Categories.h"
#include "container/CommandBridge.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/InvokedUrlCommand.h"
#include "container/NavigationPolicy.h"
#include "container/PTPlugin.h"
#include "container/PTURLProtocol.h"
#include "container/PTWhitelist.h"
#include "container/PageDocuments.h"
#include "container/PageEvents.h"
#include "container/PorticoSettings.h"
#include "container/PorticoViewController.h"
#include "container/Reachability.h"
#include "container/SplashScreen.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/URLError.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/WebProcessAlert.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr const char* kSettingsName = "Portico";

// The settings file of the installed bundle, read again only when it changed.
PorticoSettings& currentSettings() {
  return *PorticoSettings::forBundle(*platform::current().bundle);
}

bool boolSetting(const base::DictionaryRef& settings, std::string_view key, bool whenAbsent) {
  return PorticoSettings::boolValue(settings, key, whenAbsent);
}

}  // namespace

// ---- Creation.

const platform::Platform& PorticoDelegate::platform() const {
  // The container's one reading of the installed set: its start-up reads it, and hands the
  // plug-ins what they use through their contexts.
  return platform::current();
}

PorticoDelegate::PorticoDelegate(PluginRegistry registry, Services services)
    : registry_(std::move(registry)),
      bridge_([this](const InvokedUrlCommand& command) { return execute(command); }),
      services_(std::move(services)),
      page_{nullptr, std::make_shared<ContainerResources>(platform())},
      replySlots_(std::make_shared<ReplySlots>()),
      splash_(std::make_shared<SplashScreen>(services_.startAd, *platform().notificationCenter)),
      documents_(std::make_shared<PageDocuments>()),
      pageEvents_(std::make_unique<PageEventQueue>(page_, *documents_)),
      lifecycle_(std::make_unique<AppLifecycle>(platform(), page_, *pageEvents_)),
      push_(std::make_unique<PushEvents>(services_.push, platform(), *this, page_, *pageEvents_)),
      pageLoad_(std::make_unique<PageLoadEvents>(platform(), *this, *push_, page_)) {
  platform().cookieStorage->setCookieAcceptPolicy(platform::net::HTTPCookieAcceptPolicy::kAlways);
  // The calls run in the lives of their documents: the end of one reaches the plug-ins before a
  // call of the next runs, and a document the origin rule refuses calls none.
  bridge_.setDocuments(documents_,
                       [this](const PageDocument& document) { return admitsToBridge(document); });
}

PorticoDelegate::~PorticoDelegate() {
  if (urlProtocol_) urlProtocolLoader_->unregisterProtocolClass(urlProtocol_);
  if (networkWatch_) platform().notificationCenter->removeObserver(this);
}

// ---- Launch.

bool PorticoDelegate::applicationDidFinishLaunchingWithOptions(
    const base::DictionaryRef& launchOptions) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  // The device-token outcomes go through the entry points a subclass may extend.
  std::weak_ptr<PorticoDelegate> weak = weak_from_this();
  AppLifecycle::TokenHandlers tokens;
  tokens.didRegister = [weak](const base::Bytes& token) {
    if (auto self = weak.lock()) self->didRegisterForRemoteNotificationsWithDeviceToken(token);
  };
  tokens.didFail = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->didFailToRegisterForRemoteNotificationsWithError(error);
  };
  lifecycle_->install(std::move(tokens));
  pageLoad_->launch();
  push_->launch(launchOptions);

  base::Value orientationNames =
      platform().bundle->objectForInfoDictionaryKey("UISupportedInterfaceOrientations");
  std::vector<platform::InterfaceOrientation> orientations =
      ContainerResources::parseInterfaceOrientations(orientationNames);

  settings_ = currentSettings().dictionary();
  if (!settings_) {
    std::string problem = currentSettings().readProblem();
    if (problem.empty()) {
      containerLog("WARNING: " + std::string(kSettingsName) + ".plist is missing.");
    } else {
      containerLog("WARNING: " + currentSettings().file().string() +
                   " cannot be read: " + base::logField(problem));
    }
    return false;
  }
  base::DictionaryRef plugins = settings_->get("Plugins").asDictionary();
  if (!plugins) {
    containerLog("WARNING: Plugins key in " + std::string(kSettingsName) +
                 ".plist is missing! Portico will not work, you need to have this key.");
    return false;
  }
  // The helpers the plug-ins get carry the settings read now.
  page_.resources = std::make_shared<ContainerResources>(platform(), settings_);

  whitelist_ = std::make_shared<PTWhitelist>(settings_->get("ExternalHosts").asArray());
  BridgeOriginRule::Settings bridgeSettings;
  bridgeSettings.bundleFolder = platform().bundle->bundlePath();
  bridgeSettings.cleartextPages =
      boolSetting(settings_, PorticoSettings::kAllowPluginsOnCleartextPages, false);
  bridgeSettings.whitelist = whitelist_;
  if (bridgeSettings.cleartextPages) {
    containerLog(std::string("WARNING: ") + PorticoSettings::kAllowPluginsOnCleartextPages +
                 " is on: the plug-ins are open to anyone on the network path, who can rewrite "
                 "the http pages of the allowed hosts.");
  }
  bridgeRule_ = BridgeOriginRule(std::move(bridgeSettings));
  // The URL-loading hook needs the whitelist, so it is registered once the whitelist exists;
  // before that it would claim nothing.
  if (!urlProtocol_) {
    urlProtocolLoader_ = platform().urlLoader;
    urlProtocol_ = PTURLProtocol::registerPTHttpURLProtocol(*urlProtocolLoader_, whitelist_);
  }
  viewController_ = std::make_shared<PorticoViewController>();

  bool enableLocation = boolSetting(settings_, "EnableLocation", false);
  bool enableViewportScale = boolSetting(settings_, "EnableViewportScale", false);
  bool allowInlineMediaPlayback = boolSetting(settings_, "AllowInlineMediaPlayback", false);
  bool mediaPlaybackRequiresUserAction =
      boolSetting(settings_, "MediaPlaybackRequiresUserAction", false);

  platform().application->setStatusBarOrientation(orientations.front());
  viewController_->setSupportedOrientations(orientations);

  platform::Screen screen = platform::Screen::mainScreen(*platform().deviceProfile);
  auto window = std::make_shared<platform::Window>(screen.bounds);

  if (!page_.webView) {
    page_.webView = platform().webViewFactory();
    if (!page_.webView) {
      containerLog("ERROR: no web view can be made; the application cannot start.");
      return false;
    }
    page_.webView->setFrame(screen.bounds);
  }
  // Plug-ins write to the web view: the map that makes them is there only once the view is.
  pluginsMap_ = dictionaryWithLowercaseKeys(*plugins);
  page_.webView->setScalesPageToFit(enableViewportScale);
  page_.webView->setBounces(false);
  page_.webView->setScrollEnabled(false);
  page_.webView->setScrollsToTop(false);
  viewController_->setWebView(page_.webView);
  viewController_->view()->setFrame(screen.bounds);
  viewController_->view()->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                                               platform::kAutoresizingFlexibleHeight);
  viewController_->view()->addWebView(page_.webView);

  if (allowInlineMediaPlayback) page_.webView->setAllowsInlineMediaPlayback(true);
  if (mediaPlaybackRequiresUserAction) page_.webView->setMediaPlaybackRequiresUserAction(true);

  if (enableLocation) {
    if (std::shared_ptr<PTPlugin> location = getCommandInstance("com.portico.geolocation")) {
      if (const PTPlugin::Action* start = location->action("startLocation")) {
        base::ArrayRef arguments = base::Array::make();
        base::DictionaryRef options = base::Dictionary::make();
        CommandBridge::callAction("com.portico.geolocation", "startLocation", *start, *arguments,
                                  *options);
      }
    }
  }

  installWebViewDelegate();
  window_ = window;
  window_->setRootViewController(viewController_);
  splash_->attach(window_, viewController_, page_.webView, page_.resources);

  bool inlinePage = !loadStartPage();
  window_->makeKeyAndVisible(platform().application);
  // An inline page (the start page is missing) is shown at once, without the splash image.
  splash_->setShowsInlinePage(inlinePage);
  return true;
}

void PorticoDelegate::installWebViewDelegate() {
  std::weak_ptr<PorticoDelegate> weak = weak_from_this();
  platform::WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                               platform::NavigationType type) {
    auto self = weak.lock();
    return self ? self->shouldStartLoadWithRequest(request, type) : true;
  };
  delegate.webViewDidStartLoad = [weak] {
    if (auto self = weak.lock()) self->webViewDidStartLoad();
  };
  delegate.webViewDidFinishLoad = [weak] {
    if (auto self = weak.lock()) self->loadFinished();
  };
  delegate.didFailLoadWithError = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->didFailLoadWithError(error);
  };
  delegate.documentDidCommit = [weak](const platform::WebDocument& document) {
    if (auto self = weak.lock()) {
      self->documents_->documentDidCommit(
          {document.id, document.parent, document.origin, document.url});
      // A page shows: the start page's error has nothing left to try.
      if (document.parent == 0) {
        self->startPageError_.reset();
        self->stopWatchingNetwork();
      }
    }
  };
  delegate.documentDidLoad = [weak](uint64_t document) {
    if (auto self = weak.lock()) self->documentDidLoad(document);
  };
  delegate.documentDidEnd = [weak](uint64_t document, platform::DocumentEnd) {
    if (auto self = weak.lock()) self->documents_->documentDidEnd(document);
  };
  delegate.didReceiveScriptMessage = [weak](std::string_view name, std::string_view body,
                                            uint64_t document) {
    auto self = weak.lock();
    if (self && (name == kCommandQueueMessageHandler || name == kCommandQueueAnsweringHandler)) {
      self->receiveCommandQueue(body, document);
    }
  };
  page_.webView->setDelegate(std::move(delegate));
  page_.webView->addScriptMessageHandler(kCommandQueueMessageHandler);
  page_.webView->addScriptMessageHandler(kCommandQueueAnsweringHandler,
                                         platform::MessageAnswer::Scripts);
}

bool PorticoDelegate::loadStartPage() {
  std::string page = page_.resources->startPage();
  std::optional<platform::net::URL> url = platform::net::URL::parse(page);
  if (!url || !url->isAbsolute()) {
    std::optional<std::filesystem::path> path = page_.resources->pathForResource(page);
    url.reset();
    // Only a file is a page: a folder (or a FIFO, which the web view would wait on for good) of
    // that name is no start page, and is reported as a missing one.
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) {
      url = platform::net::URL::fileURLWithPath(path->string());
    }
  }
  if (url) {
    startPage_.pending = true;
    startPage_.url = *url;
    startPage_.asked = platform().mainRunLoop->now();
    startPage_.pageBefore = page_.webView->pageDocument();
    timeStartPage();
    const double seconds = std::chrono::duration<double>(startPageTimeout_).count();
    page_.webView->loadRequest(platform::net::URLRequest(
        *url, platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, seconds));
    return true;
  }
  // The page name comes from the settings file: it is text, never markup.
  std::string message = "ERROR: Start Page at '" + ContainerResources::wwwFolderName() + "/" +
                        page + "' was not found.";
  containerLog(base::logField(message, 2 * base::kLogFieldLimit));
  // The flag is set before the load so that the load decision for the inline page sees it.
  loadFromString_ = true;
  showedStartPageError_ = true;
  page_.webView->loadHTMLString(
      "<html><body> " + base::text::escapeHtmlText(message) + " </body></html>",
      platform::net::URL());
  return false;
}

// ---- Web view delegate.

bool PorticoDelegate::shouldStartLoadWithRequest(const platform::net::URLRequest& request,
                                                 platform::NavigationType navigationType) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  const platform::net::URL& url = request.url();
  NavigationPolicy policy;
  policy.whitelist = whitelist_.get();
  policy.openAllWhitelistURLsInWebView =
      boolSetting(settings_, "OpenAllWhitelistURLsInWebView", false);
  if (platform().bundle) policy.bundleFolder = platform().bundle->bundlePath();
  NavigationPolicy::Page page;
  page.navigationType = navigationType;
  page.loadingFromString = loadFromString_;
  page.pageURL = request.mainDocumentURL();
  if (page_.webView) {
    platform::NavigationFacts facts = page_.webView->decidingNavigation();
    page.mainFrame = facts.mainFrame;
    page.userGesture = facts.userGesture;
    page.hasDocument = [webView = page_.webView.get()] {
      std::optional<platform::net::URLRequest> current = webView->request();
      return current && !current->mainDocumentURL().absoluteString().empty();
    };
  }
  bool usedLoadFromString = false;
  NavigationDecision decision = policy.decide(url, page, usedLoadFromString);
  if (usedLoadFromString) loadFromString_ = false;

  switch (decision) {
    case NavigationDecision::kLoad:
      return true;
    case NavigationDecision::kDrainBridge:
      flushCommandQueue();
      return false;
    case NavigationDecision::kRefuse:
      return false;
    case NavigationDecision::kRefuseNotAllowed:
      if (page.mainFrame) refusedByWhitelist_ = url.absoluteString();
      if (page.mainFrame && startPage_.pending && !startPage_.started && !startPageCommitted()) {
        // The start page itself: no load begins, and none will end to say so. It fails now, out
        // of the web view's decision.
        std::weak_ptr<PorticoDelegate> weak = weak_from_this();
        platform().mainRunLoop->post([weak, url] {
          auto self = weak.lock();
          if (self && self->startPage_.pending && !self->startPage_.started) {
            self->didFailLoadWithError(notAllowedError(url));
          }
        });
      }
      return false;
    case NavigationDecision::kOpenURL:
      openURL(url);
      return false;
    case NavigationDecision::kHandToTheSystem:
      if (canOpenURL(url)) {
        openURL(url);
      } else {
        postHandleOpenURL(url.absoluteString());
      }
      return false;
  }
  return false;
}

bool PorticoDelegate::canOpenURL(const platform::net::URL& url) {
  return platform().appRouter->canOpenURL(url.absoluteString());
}

void PorticoDelegate::openURL(const platform::net::URL& url) {
  // The platform's URL routing hands the URL to the application that declares its scheme, or a
  // web address to the desktop's opener (as an argument, never through a shell).
  if (!platform().appRouter->openURL(url.absoluteString())) {
    containerLog("ERROR: No application opened " + base::logURL(url.absoluteString()));
  }
}

void PorticoDelegate::postHandleOpenURL(std::string_view url) {
  platform().notificationCenter->post(
      kPTPluginHandleOpenURLNotification, this,
      base::Dictionary::make({{kPTPluginURLKey, base::Value(url)}}));
}

void PorticoDelegate::webViewDidStartLoad() {
  if (startPage_.pending) startPage_.started = true;
  refusedByWhitelist_.clear();
}

void PorticoDelegate::documentDidLoad(uint64_t document) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  pageEvents_->documentCanRun(document);
}

void PorticoDelegate::loadFinished() {
  // The end of the start page's load came at its time-out: the view's, now, is that same end. Its
  // document may take events it did not take before (its handlers are all there now).
  const uint64_t page = page_.webView ? page_.webView->pageDocument() : 0;
  if (page != 0 && page == std::exchange(endedAtTimeOut_, 0)) {
    pageEvents_->documentCanRun(page);
    return;
  }
  if (startPageShownBlank()) {
    didFailLoadWithError(refusedByEngineError(startPage_.url));
    return;
  }
  webViewDidFinishLoad();
}

void PorticoDelegate::webViewDidFinishLoad() {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  startPage_ = {};
  if (pageLoad_->pageDidLoad()) splash_->autoHideSplashScreen();
  push_->pageDidLoad();
  if (std::shared_ptr<PageDocument> shown = documents_->page()) {
    pageEvents_->documentCanRun(shown->id());
  }
}

base::Error PorticoDelegate::notAllowedError(const platform::net::URL& url) {
  auto userInfo = base::Dictionary::make();
  userInfo->set(base::kLocalizedDescriptionKey, kNotAllowedDescription);
  userInfo->set(platform::net::kURLErrorFailingURLStringErrorKey, url.absoluteString());
  return base::Error(kPTWhitelistErrorDomain, 401, userInfo);
}

base::Error PorticoDelegate::causeOf(const base::Error& error) {
  namespace net = platform::net;
  // WebKit ends a load whose redirect the whitelist refused as one its load decision interrupted.
  if (error.domain() == platform::kWebKitErrorDomain &&
      error.code() == platform::kWebKitErrorFrameLoadInterruptedByPolicyChange &&
      !refusedByWhitelist_.empty()) {
    if (std::optional<net::URL> refused = net::URL::parse(refusedByWhitelist_)) {
      return notAllowedError(*refused);
    }
  }
  if (error.domain() != net::kURLErrorDomain) return error;
  switch (error.code()) {
    case net::kURLErrorCannotFindHost:
    case net::kURLErrorCannotConnectToHost:
    case net::kURLErrorTimedOut:
    case net::kURLErrorNetworkConnectionLost:
    case net::kURLErrorDNSLookupFailed:
      break;
    default:
      return error;
  }
  // The server, or the internet when the server is named, is asked about: a machine without
  // any route to it is offline, whatever the connection itself reported.
  const std::string host = net::failingHost(error);
  std::unique_ptr<Reachability> target;
  if (std::optional<net::SocketAddress> address = net::SocketAddress::parse(host, 0)) {
    target = Reachability::reachabilityWithAddress(platform(), *address);
  } else {
    target = Reachability::reachabilityForInternetConnection(platform());
  }
  if (!target || target->currentReachabilityStatus() != NetworkStatus::NotReachable) return error;
  const base::Value* failing = error.userInfo()->find(net::kURLErrorFailingURLStringErrorKey);
  std::optional<std::string_view> url = failing ? failing->asString() : std::nullopt;
  return net::makeURLError(net::kURLErrorNotConnectedToInternet, url.value_or(""));
}

void PorticoDelegate::didFailLoadWithError(const base::Error& reported) {
  const base::Error error = causeOf(reported);
  const std::string host = platform::net::failingHost(error);
  containerLog("Failed to load webpage with error: " + error.localizedDescription() +
               (host.empty() ? "" : " (host: " + base::logField(host) + ")"));
  if (!startPage_.pending) return;
  // A cancelled load leaves what cancelled it to show next; the time-out still decides.
  if (error.domain() == platform::net::kURLErrorDomain &&
      error.code() == platform::net::kURLErrorCancelled) {
    return;
  }
  if (startPageCommitted() && !startPageShownBlank() && !refusedByEngine(error)) {
    // The document shows: the load ends in it.
    webViewDidFinishLoad();
    return;
  }
  startPage_ = {};
  showStartPageError(error);
}

bool PorticoDelegate::startPageShownBlank() const {
  if (!startPage_.pending || !startPageCommitted()) return false;
  std::shared_ptr<PageDocument> shown = documents_->page();
  return shown && shown->url() == kBlankPage && startPage_.url.absoluteString() != kBlankPage;
}

bool PorticoDelegate::refusedByEngine(const base::Error& error) {
  return error.domain() == platform::kWebKitErrorDomain &&
         (error.code() == platform::kWebKitErrorCannotShowURL ||
          error.code() == platform::kWebKitErrorCannotUseRestrictedPort);
}

base::Error PorticoDelegate::refusedByEngineError(const platform::net::URL& url) {
  // The engine's own words for the two addresses it refuses this way.
  const bool port = url.port().has_value();
  auto userInfo = base::Dictionary::make();
  userInfo->set(base::kLocalizedDescriptionKey,
                port ? "Not allowed to use restricted network port" : "The URL can't be shown");
  userInfo->set(platform::net::kURLErrorFailingURLStringErrorKey, url.absoluteString());
  return base::Error(
      platform::kWebKitErrorDomain,
      port ? platform::kWebKitErrorCannotUseRestrictedPort : platform::kWebKitErrorCannotShowURL,
      userInfo);
}

void PorticoDelegate::setStartPageTimeout(platform::Duration timeout) {
  startPageTimeout_ = timeout;
  if (startPage_.pending) timeStartPage();
}

void PorticoDelegate::timeStartPage() {
  const platform::Duration left =
      startPage_.asked + startPageTimeout_ - platform().mainRunLoop->now();
  std::weak_ptr<PorticoDelegate> weak = weak_from_this();
  startPage_.timer =
      platform().mainRunLoop->postDelayed(std::max(left, platform::Duration::zero()), [weak] {
        if (auto self = weak.lock()) self->startPageTimedOut();
      });
}

bool PorticoDelegate::startPageCommitted() const {
  return page_.webView && page_.webView->pageDocument() > startPage_.pageBefore;
}

void PorticoDelegate::startPageTimedOut() {
  if (!startPage_.pending) return;
  if (startPageShownBlank()) {
    didFailLoadWithError(refusedByEngineError(startPage_.url));
    return;
  }
  if (startPageCommitted()) {
    // The document shows: its pictures, scripts and frames hold up neither the splash nor what
    // the page is told at its load's end, which is now.
    endedAtTimeOut_ = page_.webView->pageDocument();
    webViewDidFinishLoad();
    return;
  }
  // The document did not come: the load goes, and fails as the web view's own time-out (which
  // may pass first) fails it.
  const std::string url = startPage_.url.absoluteString();
  page_.webView->stopLoading();
  didFailLoadWithError(platform::net::makeURLError(platform::net::kURLErrorTimedOut, url));
}

void PorticoDelegate::showStartPageError(const base::Error& error) {
  containerLog("The start page did not load: " + error.localizedDescription());
  // Nothing will take the splash away: the page is not there.
  splash_->hideSplashImage();
  platform::WebProcessError failure;
  failure.kind = platform::WebProcessError::Kind::NotLoaded;
  failure.loadFailure = error.localizedDescription();
  failure.loadFailureHost = platform::net::failingHost(error);
  std::weak_ptr<PorticoDelegate> weak = weak_from_this();
  startPageError_ = platform::webProcessErrorAlert(platform().application)(
      failure,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->startPageError_.reset();
        self->stopWatchingNetwork();
        (void)self->loadStartPage();  // a start page gone meanwhile shows the inline page
      },
      {});
  // The network coming back brings the page without a tap: the internet's reachability is
  // watched while the error shows.
  stopWatchingNetwork();
  networkWatch_ = Reachability::reachabilityForInternetConnection(platform());
  if (!networkWatch_) return;
  platform().notificationCenter->addObserver(this, kReachabilityChangedNotification,
                                             networkWatch_.get(),
                                             [weak](const platform::Notification&) {
                                               if (auto self = weak.lock()) self->networkChanged();
                                             });
  if (!networkWatch_->startNotifier()) stopWatchingNetwork();
}

void PorticoDelegate::stopWatchingNetwork() {
  if (!networkWatch_) return;
  platform().notificationCenter->removeObserver(this, kReachabilityChangedNotification,
                                                networkWatch_.get());
  networkWatch_->stopNotifier();
  // It may be the sender of the notification being handled: it goes once that has returned.
  platform().mainRunLoop->deleteSoon(std::move(networkWatch_));
}

void PorticoDelegate::networkChanged() {
  if (!startPageError_ || !networkWatch_) return;
  if (networkWatch_->currentReachabilityStatus() == NetworkStatus::NotReachable) return;
  containerLog("The network is reachable again: loading the start page again");
  stopWatchingNetwork();
  startPageError_.reset();
  (void)loadStartPage();
}

// ---- URLs.

bool PorticoDelegate::applicationHandleOpenURL(std::string_view url) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (url.empty()) return false;
  // The URL comes from another application: it is escaped so that it stays one string.
  pageEvents_->deliver(PageEvents::handleOpenURLScript(url));
  postHandleOpenURL(url);
  return true;
}

bool PorticoDelegate::applicationOpenURL(std::string_view url, std::string_view) {
  if (url.empty() || !services_.hallo) return false;
  return services_.hallo->handleOpenURL(url, halloApiDelegate());
}

// ---- Remote notifications.

void PorticoDelegate::didRegisterForRemoteNotificationsWithDeviceToken(
    const base::Bytes& deviceToken) {
  push_->didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
}

void PorticoDelegate::didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) {
  push_->didFailToRegisterForRemoteNotificationsWithError(error);
}

void PorticoDelegate::didReceiveRemoteNotification(const base::DictionaryRef& userInfo) {
  push_->didReceiveRemoteNotification(userInfo);
}

// ---- The command bridge.

platform::WebDocument PorticoDelegate::documentFacts(uint64_t id) const {
  platform::WebDocument facts;
  if (std::shared_ptr<PageDocument> document = documents_->find(id)) {
    facts.id = document->id();
    facts.parent = document->parent();
    facts.origin = document->origin();
    facts.url = document->url();
  }
  return facts;
}

bool PorticoDelegate::admitsToBridge(const PageDocument& caller) {
  // The caller, then the documents whose frames hold it. A parent commits before the documents of
  // its frames, so the ids fall strictly up the lineage and the walk ends. A parent the table does
  // not hold ends the lineage short of the page's document, which the rule refuses.
  std::vector<platform::WebDocument> lineage{documentFacts(caller.id())};
  while (lineage.back().parent != 0 && lineage.back().parent < lineage.back().id) {
    platform::WebDocument parent = documentFacts(lineage.back().parent);
    if (parent.id == 0) break;
    lineage.push_back(std::move(parent));
  }
  BridgeOriginRule::Verdict verdict = bridgeRule_.judge(lineage);
  if (BridgeOriginRule::admits(verdict)) return true;
  // The bridge asks once per document; a page may make any number of documents: the refusals are
  // bounded as one.
  containerLog(BridgeOriginRule::refusal(lineage.front(), verdict), "Refusing the calls of");
  return false;
}

// The bridge asks the origin rule for each document whose calls it takes (setDocuments, above):
// a refused document's calls are failed in it, so that it keeps none waiting.
void PorticoDelegate::flushCommandQueue() {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (page_.webView) bridge_.flushCommandQueue(page_.webView, platform().mainRunLoop);
}

void PorticoDelegate::receiveCommandQueue(std::string_view queueText, uint64_t document) {
  if (page_.webView) {
    bridge_.receiveCommandQueue(page_.webView, platform().mainRunLoop, queueText, document);
  }
}

size_t PorticoDelegate::executeQueuedCommands() {
  return page_.webView ? bridge_.executeQueuedCommands(*page_.webView) : 0;
}

bool PorticoDelegate::execute(const InvokedUrlCommand& command) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (!command.className() || !command.methodName()) return false;
  const std::string& className = *command.className();
  std::shared_ptr<PTPlugin> plugin = getCommandInstance(className);
  if (!plugin) {
    containerLog("ERROR: Plugin '" + base::logField(className) +
                 "' not found, or is not a PTPlugin. Check your plugin mapping in Portico.plist.");
    return false;
  }
  const PTPlugin::Action* action = plugin->action(*command.methodName());
  if (action == nullptr) {
    containerLog("ERROR: Method '" + base::logField(*command.methodName()) +
                 ":withDict:' not defined in Plugin '" + base::logField(className) + "'");
    return false;
  }
  // The action runs as the document the bridge bound the call to: its work is tied to that
  // document, and it stops only that document's work. A command of no document is the
  // container's own.
  Caller caller;
  if (std::optional<uint64_t> document = command.document()) {
    caller = Caller(*document, documents_->find(*document));
  }
  PTPlugin::CallerScope scope(*plugin, std::move(caller));
  CommandBridge::callAction(className, *command.methodName(), *action, *command.arguments(),
                            *command.options());
  return true;
}

std::shared_ptr<PTPlugin> PorticoDelegate::getCommandInstance(std::string_view serviceName) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (!pluginsMap_) return nullptr;
  const base::Value* mapped = pluginsMap_->find(base::text::toLower(serviceName));
  if (mapped == nullptr || !mapped->isString()) return nullptr;
  const std::string className(*mapped->asString());

  if (auto it = pluginObjects_.find(className); it != pluginObjects_.end()) return it->second;

  // A plug-in made without the web view would drop every answer it ever writes: launch sets the
  // map only once the web view exists, and nothing takes the view away again.
  assert(page_.webView && "a plug-in is made before the web view it writes to");
  std::shared_ptr<PTPlugin> plugin;
  if (const PluginRegistry::Factory* factory = registry_.find(className)) {
    PluginContext context;
    context.webView = page_.webView;
    context.documents = documents_;
    context.settings = settings_ ? settings_->get(className).asDictionary() : nullptr;
    context.platform = platform();
    context.containerResources = page_.resources;
    context.replySlots = replySlots_;
    context.host = weak_from_this();
    context.viewController = viewController_;
    context.services = services_;
    try {
      plugin = (*factory)(context);
    } catch (const base::Exception& e) {
      containerLog("ERROR: Plugin class " + className + " raised " + e.name() + ": " + e.reason());
      plugin = nullptr;
    } catch (const std::exception& e) {
      containerLog("ERROR: Plugin class " + className + " failed: " + e.what());
      plugin = nullptr;
    }
  }
  if (!plugin) {
    containerLog("PTPlugin class " + base::logField(className) +
                 " (pluginName: " + base::logField(serviceName) + ") does not exist.");
    return nullptr;
  }
  pluginObjects_.emplace(className, plugin);
  return plugin;
}

}  // namespace portico::container
