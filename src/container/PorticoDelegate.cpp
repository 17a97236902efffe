#include "container/PorticoDelegate.h"

#include <cassert>
#include <exception>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "container/Categories.h"
#include "container/CommandBridge.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/InvokedUrlCommand.h"
#include "container/NavigationPolicy.h"
#include "container/PTPlugin.h"
#include "container/PTURLProtocol.h"
#include "container/PTWhitelist.h"
#include "container/PorticoSettings.h"
#include "container/PorticoViewController.h"
#include "container/SplashScreen.h"
#include "platform/Platform.h"
#include "platform/crypto/Random.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr const char* kSettingsName = "Portico";
constexpr double kStartPageTimeout = 20.0;

// The settings file of the installed bundle, read again only when it changed.
PorticoSettings& currentSettings() { return *PorticoSettings::forBundle(*platform::current().bundle); }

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
      push_(services_.push ? services_.push : std::make_shared<sdk::push::InertPushFacade>()),
      resources_(std::make_shared<ContainerResources>(platform())),
      replySlots_(std::make_shared<ReplySlots>()),
      splash_(std::make_shared<SplashScreen>(services_.startAd, *platform().notificationCenter)) {
  platform().cookieStorage->setCookieAcceptPolicy(platform::net::HTTPCookieAcceptPolicy::kAlways);
  sessionKey_ = std::to_string(static_cast<int32_t>(platform::crypto::randomUInt32()));
}

PorticoDelegate::~PorticoDelegate() {
  if (urlProtocol_) urlProtocolLoader_->unregisterProtocolClass(urlProtocol_);
}

// ---- Launch.

bool PorticoDelegate::applicationDidFinishLaunchingWithOptions(
    const base::DictionaryRef& launchOptions) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  installApplicationDelegate();
  webViewDidFinishLoadFlag_ = 0;

  if (resources_->isUsingRPush() && pushObservations_.empty()) {
    using Handler = void (PorticoDelegate::*)(const platform::Notification&);
    const std::pair<const char*, Handler> observed[] = {
        {sdk::push::kRPNetworkDidSetupNotification, &PorticoDelegate::networkDidSetup},
        {sdk::push::kRPNetworkDidCloseNotification, &PorticoDelegate::networkDidClose},
        {sdk::push::kRPNetworkDidRegisterNotification, &PorticoDelegate::networkDidRegister},
        {sdk::push::kRPNetworkDidLoginNotification, &PorticoDelegate::networkDidLogin},
        {sdk::push::kRPNetworkDidReceiveMessageNotification,
         &PorticoDelegate::networkDidReceiveMessage},
    };
    std::weak_ptr<PorticoDelegate> weak = weak_from_this();
    for (const auto& [name, handler] : observed) {
      pushObservations_.push_back(platform().notificationCenter->addObserver(
          name, nullptr, [weak, handler = handler](const platform::Notification& n) {
            if (auto self = weak.lock()) ((*self).*handler)(n);
          }));
    }
  }
  if (resources_->isUsingRPush()) {
    push_->registerForRemoteNotificationTypes(sdk::push::kRemoteNotificationTypeBadgeSoundAlert);
    push_->setupWithOption(launchOptions);
  }
  if (launchOptions) {
    if (base::DictionaryRef remote =
            launchOptions->get(kLaunchOptionsRemoteNotificationKey).asDictionary()) {
      pushNotificationString_ = launchPushScript(remote);
    }
  }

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
  resources_ = std::make_shared<ContainerResources>(platform(), settings_);

  whitelist_ = std::make_shared<PTWhitelist>(settings_->get("ExternalHosts").asArray());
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

  if (!webView_) {
    webView_ = platform().webViewFactory();
    if (!webView_) {
      base::log("ERROR: no web view can be made; the application cannot start.");
      return false;
    }
    webView_->setFrame(screen.bounds);
  }
  // Plug-ins write to the web view: the map that makes them is there only once the view is.
  pluginsMap_ = dictionaryWithLowercaseKeys(*plugins);
  webView_->setScalesPageToFit(enableViewportScale);
  webView_->setBounces(false);
  webView_->setScrollEnabled(false);
  webView_->setScrollsToTop(false);
  viewController_->setWebView(webView_);
  viewController_->view()->setFrame(screen.bounds);
  viewController_->view()->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                                               platform::kAutoresizingFlexibleHeight);
  viewController_->view()->addWebView(webView_);

  if (allowInlineMediaPlayback) webView_->setAllowsInlineMediaPlayback(true);
  if (mediaPlaybackRequiresUserAction) webView_->setMediaPlaybackRequiresUserAction(true);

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
  splash_->attach(window_, viewController_, webView_, resources_);

  bool inlinePage = !loadStartPage();
  window_->makeKeyAndVisible(platform().application);
  // An inline page (the start page is missing) is shown at once, without the splash image.
  if (inlinePage && splash_->imageView()) splash_->imageView()->setHidden(true);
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
    if (auto self = weak.lock()) self->webViewDidFinishLoad();
  };
  delegate.didFailLoadWithError = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->didFailLoadWithError(error);
  };
  delegate.didReceiveScriptMessage = [weak](std::string_view name, std::string_view body) {
    auto self = weak.lock();
    if (self && name == kCommandQueueMessageHandler) self->receiveCommandQueue(body);
  };
  webView_->setDelegate(std::move(delegate));
  webView_->addScriptMessageHandler(kCommandQueueMessageHandler);
}

bool PorticoDelegate::loadStartPage() {
  std::string page = resources_->startPage();
  std::optional<platform::net::URL> url = platform::net::URL::parse(page);
  if (!url || !url->isAbsolute()) {
    std::optional<std::filesystem::path> path = resources_->pathForResource(page);
    url.reset();
    if (path) url = platform::net::URL::fileURLWithPath(path->string());
  }
  if (url) {
    webView_->loadRequest(platform::net::URLRequest(
        *url, platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, kStartPageTimeout));
    return true;
  }
  // The page name comes from the settings file: it is text, never markup.
  std::string message =
      "ERROR: Start Page at '" + ContainerResources::wwwFolderName() + "/" + page +
      "' was not found.";
  containerLog(base::logField(message, 2 * base::kLogFieldLimit));
  // The flag is set before the load so that the load decision for the inline page sees it.
  loadFromString_ = true;
  showedStartPageError_ = true;
  webView_->loadHTMLString(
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
  NavigationPolicy::Page page;
  page.navigationType = navigationType;
  page.loadingFromString = loadFromString_;
  if (webView_) {
    platform::NavigationFacts facts = webView_->decidingNavigation();
    page.mainFrame = facts.mainFrame;
    page.userGesture = facts.userGesture;
    page.hasDocument = [webView = webView_.get()] {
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
    containerLog("ERROR: No application opened " + base::logField(url.absoluteString()));
  }
}

void PorticoDelegate::postHandleOpenURL(std::string_view url) {
  platform().notificationCenter->post(
      kPTPluginHandleOpenURLNotification, this,
      base::Dictionary::make({{kPTPluginURLKey, base::Value(url)}}));
}

void PorticoDelegate::webViewDidStartLoad() {}

void PorticoDelegate::didFailLoadWithError(const base::Error& error) {
  containerLog("Failed to load webpage with error: " + error.localizedDescription());
}

// ---- The command bridge.

void PorticoDelegate::flushCommandQueue() {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (webView_) bridge_.flushCommandQueue(webView_, platform().mainRunLoop);
}

void PorticoDelegate::receiveCommandQueue(std::string_view queueText) {
  if (webView_) bridge_.receiveCommandQueue(webView_, platform().mainRunLoop, queueText);
}

size_t PorticoDelegate::executeQueuedCommands() {
  return webView_ ? bridge_.executeQueuedCommands(*webView_) : 0;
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
  assert(webView_ && "a plug-in is made before the web view it writes to");
  std::shared_ptr<PTPlugin> plugin;
  if (const PluginRegistry::Factory* factory = registry_.find(className)) {
    PluginContext context;
    context.webView = webView_;
    context.settings = settings_ ? settings_->get(className).asDictionary() : nullptr;
    context.platform = platform();
    context.containerResources = resources_;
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
