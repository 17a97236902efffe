#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "container/AppLifecycle.h"
#include "container/BridgeOriginRule.h"
#include "container/CommandBridge.h"
#include "container/ContainerPage.h"
#include "container/PageEventQueue.h"
#include "container/PageLoadEvents.h"
#include "container/PluginRegistry.h"
#include "container/PushEvents.h"
#include "container/ServicePlugins.h"
#include "container/Services.h"
#include "platform/Platform.h"
#include "platform/net/URL.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/ViewController.h"
#include "sdk/hallo/api/HLApiFacade.h"

namespace portico::platform {
class WebView;
class WithdrawableAlert;
class Window;
struct WebDocument;
enum class NavigationType : int;
namespace net {
class URLLoader;
class URLRequest;
struct URLProtocolClass;
}  // namespace net
}  // namespace portico::platform

namespace portico::container {

class ContainerResources;
class InvokedUrlCommand;
class Reachability;
class PageDocuments;
class PTPlugin;
class PTWhitelist;
class PorticoViewController;
class SplashScreen;

// The container: reads the settings file "Portico.plist", builds the window, the root view
// controller and the web view, loads the start page, decides every navigation of the web view
// and runs the command bridge: it drains the page's command queue on each "portico:" navigation,
// finds or makes the plug-in of each call by its service name and calls the action. The
// application delegate derives from it. Its seams live apart, each with its own header: the
// settings file (PorticoSettings), the load decision (NavigationPolicy), the queue drain
// (CommandBridge) and the texts the page is told (PageEvents); this class ties them to the
// platform and the plug-ins. The other jobs are objects it owns: the application's lifecycle
// (AppLifecycle), push (PushEvents), what each loaded page is told (PageLoadEvents), the splash
// screen with the start-up advertisement's views (SplashScreen), the bundle and settings helpers
// (ContainerResources, made again at launch) and the reply slots (ReplySlots); plug-ins reach
// these and the container itself only through their PluginContext (PluginHost). Lives for the
// whole process; made with std::make_shared (plug-ins and callbacks hold weak references to it).
// Main thread only (the entry points check it in debug and sanitizer builds).
class PorticoDelegate : public std::enable_shared_from_this<PorticoDelegate>, public PluginHost {
 public:
  // A container that makes plug-ins from `registry` and hands them the SDK facades of `services`;
  // it talks to the push service through services.push and its splash screen to the start-up
  // advertisement service through services.startAd (the inert facades when null). Lets the
  // cookie store accept all cookies and makes the objects it owns: the page-load events draw the
  // session key, and the splash screen observes the device's orientation changes from now on.
  explicit PorticoDelegate(PluginRegistry registry, Services services = {});
  ~PorticoDelegate() override;
  PorticoDelegate(const PorticoDelegate&) = delete;
  PorticoDelegate& operator=(const PorticoDelegate&) = delete;

  // ---- Launch.

  // Installs the lifecycle (AppLifecycle::install, the device-token outcomes going to the entry
  // points below) and starts push (PushEvents::launch), then reads the settings, builds the
  // window and the web view and loads the start page. False, with a warning logged and no
  // window, when "Portico.plist" or its "Plugins" key is missing. `launchOptions` may be null.
  virtual bool applicationDidFinishLaunchingWithOptions(const base::DictionaryRef& launchOptions);

  // ---- URLs and remote notifications.

  // The application was opened with the URL text `url` (empty: none, answered false). The page
  // function "handleOpenURL" is called with the text as one string, escaped (a page event: see
  // pageEvents()), and every plug-in is told through kPTPluginHandleOpenURLNotification; true.
  virtual bool applicationHandleOpenURL(std::string_view url);
  // The application was opened with `url` by `sourceApplication`: offered to the Hallo SDK with
  // halloApiDelegate(); its answer (false without a URL or without the SDK).
  virtual bool applicationOpenURL(std::string_view url, std::string_view sourceApplication);
  // The application's remote-notification entry points, which a subclass may extend: each hands
  // the call to pushEvents() (see PushEvents for what happens).
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken);
  virtual void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error);
  virtual void didReceiveRemoteNotification(const base::DictionaryRef& userInfo);

  // ---- The objects that do the container's other jobs.

  // The application's lifecycle; its handlers run for the platform application from launch.
  AppLifecycle& lifecycle() { return *lifecycle_; }
  // Push: the push service, device tokens, remote notifications and the kept page script.
  PushEvents& pushEvents() { return *push_; }
  const PushEvents& pushEvents() const { return *push_; }
  // The events the page is told on the container's own (open URLs, pushed messages, pause and
  // resume, and the plug-ins' page events: the network coming and going): handed to the page's
  // document once it has loaded, and kept until a page has run them.
  PageEventQueue& pageEvents() { return *pageEvents_; }
  // What each page that loads is told (session key, DeviceInfo, settings) and whether one has.
  PageLoadEvents& pageLoadEvents() { return *pageLoad_; }
  const PageLoadEvents& pageLoadEvents() const { return *pageLoad_; }
  // The splash screen and the start-up advertisement's host; never null.
  std::shared_ptr<SplashScreen> splashScreen() const override { return splash_; }
  // A plug-in's page event goes through pageEvents(), with the container's own.
  void deliverPageEvent(std::string script) override { pageEvents_->deliver(std::move(script)); }

  // ---- Web view delegate.

  // The navigation policy: drains the bridge on "portico:", allows files, governs http(s)/ftp(s)
  // with the whitelist, hands what the web view cannot show to the system. True lets it load.
  virtual bool shouldStartLoadWithRequest(const platform::net::URLRequest& request,
                                          platform::NavigationType navigationType);
  // A load started; the page shown stays until another document commits.
  virtual void webViewDidStartLoad();
  // The page's document `document` has run its own scripts (its DOMContentLoaded): the page
  // events kept go to it (PageEventQueue::documentCanRun), whatever it still loads.
  virtual void documentDidLoad(uint64_t document);
  // A page has loaded: what it is told (PageLoadEvents::pageDidLoad); with a web view, the splash
  // hides (SplashScreen::autoHideSplashScreen) and a kept push script is delivered
  // (PushEvents::pageDidLoad); then the page events kept for it. For the start page this end
  // comes at the latest when its time-out passes (see setStartPageTimeout): once its document
  // has committed, the pictures, scripts and frames it still loads hold none of it up, and its
  // real end, when it comes, is not taken again.
  virtual void webViewDidFinishLoad();
  // Logged as "Failed to load webpage with error: <description> (host: <host>)", the host of the
  // address that failed when it has one. A failure of the start page's load before its document
  // committed (it did not come in time, its server could not be reached, the whitelist refused
  // where it was redirected) is shown to the user as the load's error, naming the host, with Try
  // Again, which loads the start page again, and the splash goes; while it shows, the start page
  // loads again by itself as soon as the network comes back (the internet's reachability changes
  // to reachable). One after the document committed ends the load in the page shown (as
  // webViewDidFinishLoad), unless the engine refused the address (a port it blocks, a redirect to
  // a scheme it will not load) or showed its empty page in the start page's place: those fail as
  // one before the commit does, as does a load that finishes in that empty page. A cancelled load
  // is neither: what cancelled it shows next, or the start
  // page's time-out decides. A failure to reach a server while the network is not reachable at
  // all says so (kURLErrorNotConnectedToInternet), whatever the connection itself reported; a
  // load the web engine stopped because the whitelist refused where it was redirected (a captive
  // portal's login page) fails with notAllowedError().
  virtual void didFailLoadWithError(const base::Error& error);

  // The error of a page load the whitelist refuses `url` for: code 401 (the whitelist's refusal
  // status) of kPTWhitelistErrorDomain, described as kNotAllowedDescription, naming `url`. A start
  // page the whitelist refuses fails with it at once.
  static constexpr const char* kPTWhitelistErrorDomain = "PTWhitelistErrorDomain";
  static constexpr const char* kNotAllowedDescription =
      "The application does not allow this address.";
  static base::Error notAllowedError(const platform::net::URL& url);

  // How long the start page's document may take to come, from when its load is asked for
  // (kStartPageTimeout unless set): by then its document has committed, and the load ends in
  // the page (webViewDidFinishLoad), or it has not, and the load is stopped and its error shown
  // (didFailLoadWithError). A start page loading now is timed anew, from its request. For tests.
  void setStartPageTimeout(platform::Duration timeout);
  static constexpr platform::Duration kStartPageTimeout = std::chrono::seconds(20);
  // The documents the web view shows (the page's and its frames'), as it reports them; the calls
  // and the plug-ins' work are tied to them. Never null.
  const std::shared_ptr<PageDocuments>& documents() const { return documents_; }

  // ---- The command bridge.

  // The bridge asks BridgeOriginRule whether the document calls come from may call the plug-ins
  // at all (the one that answered a read of the queue, the one that posted a queue, as the web
  // view tells them): https pages, loopback pages and the bundle's own files may; http pages of
  // other hosts only with the bundle's "AllowPluginsOnCleartextPages"; a frame only when every
  // page or frame that holds it may call too. None of a refused document's calls runs, each fails
  // at once in it with the error of a frame without a bridge (CommandBridge), and one log line per
  // document names its address.
  //
  // Drains the page's command queue until it is empty, with "Portico.commandQueueFlushing" true
  // on the page exactly while the drain runs; a long drain goes on in slices from the main loop
  // (see CommandBridge). A drain asked for while one runs is left to the running one.
  void flushCommandQueue();
  // Runs one batch of queued calls; returns the number of queued texts read (0 when the page
  // returned nothing usable).
  size_t executeQueuedCommands();
  // Runs the calls of a queue the document `document` posted to the bridge's message handler (see
  // CommandBridge::receiveCommandQueue).
  void receiveCommandQueue(std::string_view queueText, uint64_t document);
  // Whether the bridge is quiet: no drain runs; and the calls the page has made so far.
  bool isBridgeDraining() const { return bridge_.isDraining(); }
  uint64_t bridgeCallsTaken() const { return bridge_.callsTaken(); }
  // Calls the command's action; true when it was called. Unknown services and actions are logged
  // and skipped; an exception raised by the action is logged and stops only that call.
  virtual bool execute(const InvokedUrlCommand& command);
  // The plug-in for `serviceName` (any letter case), made on first use, one per class; null when
  // the service is not mapped or its class cannot be made.
  std::shared_ptr<PTPlugin> getCommandInstance(std::string_view serviceName) override;

  // ---- Resources.

  // The bundle and settings helpers: made of the installed platform at creation and again, with
  // the settings read, at launch; the plug-ins' contexts carry them. Never null.
  const std::shared_ptr<const ContainerResources>& resources() const { return page_.resources; }
  // The slots plug-ins park in while they wait for a reply from another application; the
  // plug-ins' contexts carry them. Never null.
  const std::shared_ptr<ReplySlots>& replySlots() const { return replySlots_; }
  // The orientations any window may take: portrait, upside down and both landscapes.
  unsigned supportedInterfaceOrientationsForWindow() const {
    return platform::kInterfaceOrientationMaskAll;
  }

  // ---- Properties.

  const std::shared_ptr<platform::Window>& window() const { return window_; }
  const std::shared_ptr<platform::WebView>& webView() const { return page_.webView; }
  // A subclass may set its own web view before launch; launch then uses it.
  void setWebView(std::shared_ptr<platform::WebView> webView) {
    page_.webView = std::move(webView);
  }
  const std::shared_ptr<PorticoViewController>& viewController() const { return viewController_; }
  // An immutable copy of "Portico.plist"; null before launch.
  const base::DictionaryRef& settings() const { return settings_; }
  // "Plugins" with lower-cased keys; null before launch.
  const base::DictionaryRef& pluginsMap() const { return pluginsMap_; }
  // Plug-in instances by class name.
  const std::map<std::string, std::shared_ptr<PTPlugin>, std::less<>>& pluginObjects() const {
    return pluginObjects_;
  }
  const std::shared_ptr<PTWhitelist>& whitelist() const { return whitelist_; }
  bool loadFromString() const { return loadFromString_; }
  // True once the start page was not found and the inline error page was shown instead.
  bool showedStartPageError() const { return showedStartPageError_; }
  void setLoadFromString(bool on) { loadFromString_ = on; }
  // The push token's description text (PushEvents::rpushToken).
  const std::string& rpushToken() const override { return push_->rpushToken(); }
  const platform::net::URL& invokedURL() const { return invokedURL_; }
  void setInvokedURL(platform::net::URL url) { invokedURL_ = std::move(url); }
  int64_t orientationType() const { return orientationType_; }
  void setOrientationType(int64_t type) { orientationType_ = type; }
  // The SDK facades installed (null slots: not installed), as the container was made with them.
  const Services& services() const { return services_; }
  // The Hallo SDK (null while it is not installed).
  const std::shared_ptr<sdk::hallo::HLApiFacade>& halloFacade() const { return services_.hallo; }
  void setHalloFacade(std::shared_ptr<sdk::hallo::HLApiFacade> hallo) {
    services_.hallo = std::move(hallo);
  }

  const PluginRegistry& registry() const { return registry_; }
  // The platform services the container works with (the installed set, as the container's
  // start-up reads it).
  const platform::Platform& platform() const;

 protected:
  // The Hallo delegate the container offers URLs with (it does nothing with replies); the
  // application delegate offers its own.
  virtual sdk::hallo::HLApiDelegate halloApiDelegate() { return {}; }

 private:
  // Whether the live document `caller` may call the plug-ins (BridgeOriginRule, shown the
  // caller and the documents whose frames hold it); a refusal is logged.
  bool admitsToBridge(const PageDocument& caller);
  // What the table knows of the document `id`; empty fields for one it does not know.
  platform::WebDocument documentFacts(uint64_t id) const;
  bool canOpenURL(const platform::net::URL& url);
  void openURL(const platform::net::URL& url);
  void postHandleOpenURL(std::string_view url);
  // Loads the start page; false when it is missing and an inline error page is shown instead.
  bool loadStartPage();
  // Times the start page's load from `startPage_.asked` (see setStartPageTimeout).
  void timeStartPage();
  // The start page's time-out passed: the load ends in the page, or in its error.
  void startPageTimedOut();
  // Whether a page document committed since the start page's load was asked for.
  bool startPageCommitted() const;
  // Whether the document that committed for the start page is the engine's empty page: the engine
  // shows one, and reports the load as finished, in place of an address it will not load (a port
  // it blocks), so that nothing of the page shows and nothing is said.
  bool startPageShownBlank() const;
  // Whether `error` is the engine's refusal to show an address (see refusedByEngineError): the
  // start page fails with it even after a document committed, as that document shows nothing.
  static bool refusedByEngine(const base::Error& error);
  // The engine's error for the start page at `url` that it showed as its empty page: a port it
  // blocks when the address names one, else an address it cannot show.
  static base::Error refusedByEngineError(const platform::net::URL& url);
  static constexpr const char* kBlankPage = "about:blank";
  // The web view says a load finished: webViewDidFinishLoad, unless that load's end came at the
  // start page's time-out.
  void loadFinished();
  // Shows the start page's load error with Try Again, and takes the splash away; watches the
  // network meanwhile.
  void showStartPageError(const base::Error& error);
  // The internet's reachability changed while the start page's error shows.
  void networkChanged();
  void stopWatchingNetwork();
  // `error` as the user and the log are told it (see didFailLoadWithError).
  base::Error causeOf(const base::Error& error);
  void installWebViewDelegate();

  PluginRegistry registry_;
  CommandBridge bridge_;
  Services services_;
  // The web view and resources; the objects below read it, so it is made first.
  ContainerPage page_;

  bool loadFromString_ = false;
  bool showedStartPageError_ = false;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<PorticoViewController> viewController_;
  base::DictionaryRef settings_;
  platform::net::URL invokedURL_;
  int64_t orientationType_ = 0;
  std::map<std::string, std::shared_ptr<PTPlugin>, std::less<>> pluginObjects_;
  base::DictionaryRef pluginsMap_;
  std::shared_ptr<PTWhitelist> whitelist_;
  // Which documents may call the plug-ins: made at launch of the bundle and its settings; before
  // that, https and loopback pages only.
  BridgeOriginRule bridgeRule_;
  std::shared_ptr<const platform::net::URLProtocolClass> urlProtocol_;
  std::shared_ptr<platform::net::URLLoader> urlProtocolLoader_;  // where urlProtocol_ is registered
  std::shared_ptr<ReplySlots> replySlots_;
  std::shared_ptr<SplashScreen> splash_;
  std::shared_ptr<PageDocuments> documents_;
  std::unique_ptr<PageEventQueue> pageEvents_;
  std::unique_ptr<AppLifecycle> lifecycle_;
  std::unique_ptr<PushEvents> push_;
  std::unique_ptr<PageLoadEvents> pageLoad_;
  // The start page's load, from its request until it ends in the page or in its error.
  struct StartPageLoad {
    bool pending = false;
    // The web view has started the load (its redirects are decided within it).
    bool started = false;
    platform::net::URL url;
    platform::TimePoint asked;
    uint64_t pageBefore = 0;  // the view's page document when it was asked for
    std::unique_ptr<platform::Timer> timer;
  };
  StartPageLoad startPage_;
  platform::Duration startPageTimeout_ = kStartPageTimeout;
  // The page document whose load ended at the start page's time-out: its real end is not taken
  // again.
  uint64_t endedAtTimeOut_ = 0;
  // The start page's load error shown; destroying it withdraws it.
  std::unique_ptr<platform::WithdrawableAlert> startPageError_;
  // While it shows, the internet's reachability, watched.
  std::unique_ptr<Reachability> networkWatch_;
  // The main-frame address the whitelist refused last during a load, whose end WebKit reports as
  // an interrupted load.
  std::string refusedByWhitelist_;
};

}  // namespace portico::container
