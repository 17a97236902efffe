#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "container/CommandBridge.h"
#include "container/PluginRegistry.h"
#include "container/ServicePlugins.h"
#include "container/Services.h"
#include "platform/Platform.h"
#include "platform/net/URL.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"
#include "platform/ui/ViewController.h"
#include "sdk/hallo/api/HLApiFacade.h"
#include "sdk/push/api/PushFacade.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::platform {
class ActivityIndicatorView;
class ImageView;
class View;
class WebView;
class Window;
enum class NavigationType : int;
namespace net {
class URLLoader;
class URLRequest;
struct URLProtocolClass;
}  // namespace net
}  // namespace portico::platform

namespace portico::container {

class InvokedUrlCommand;
class PTPlugin;
class PTWhitelist;
class PorticoViewController;

// The launch-options key of the remote notification the application was launched with.
inline constexpr const char* kLaunchOptionsRemoteNotificationKey =
    "UIApplicationLaunchOptionsRemoteNotificationKey";

// The container: reads the settings file "Portico.plist", builds the window, the root view
// controller and the web view, loads the start page, decides every navigation of the web view
// and runs the command bridge: it drains the page's command queue on each "portico:" navigation,
// finds or makes the plug-in of each call by its service name and calls the action. The
// application delegate derives from it. Its seams live apart, each with its own header: the
// settings file (PorticoSettings), the load decision (NavigationPolicy), the queue drain
// (CommandBridge) and what the page is told (PageEvents, whose file also holds this class's
// page-event entry points); this class ties them to the platform and the plug-ins. Lives for the
// whole process; made with std::make_shared (plug-ins and callbacks hold weak references to it).
// Main thread only (the entry points check it in debug and sanitizer builds), except the class
// helpers, which only read bundle files and may be called from any thread.
class PorticoDelegate : public std::enable_shared_from_this<PorticoDelegate>,
                        public services::startad::StartAdHost {
 public:
  // A container that makes plug-ins from `registry` and hands them the SDK facades of `services`;
  // it talks to the push service through services.push and to the start-up advertisement service
  // through services.startAd (the inert facades when null). Draws the session key, lets the
  // cookie store accept all cookies and observes the device's orientation changes
  // (receivedOrientationChange).
  explicit PorticoDelegate(PluginRegistry registry, Services services = {});
  virtual ~PorticoDelegate();
  PorticoDelegate(const PorticoDelegate&) = delete;
  PorticoDelegate& operator=(const PorticoDelegate&) = delete;

  // ---- Launch.

  // Reads the settings, builds the window and the web view and loads the start page. False, with
  // a warning logged and no window, when "Portico.plist" or its "Plugins" key is missing.
  // `launchOptions` may be null.
  virtual bool applicationDidFinishLaunchingWithOptions(const base::DictionaryRef& launchOptions);

  // ---- Application lifecycle, URLs and remote notifications.

  // Makes this container the platform application's delegate: each lifecycle call of the shell
  // runs the matching handler below and then posts the platform's notification of the same name
  // (platform::kApplication...Notification), which plug-ins observe. Launch does this first.
  void installApplicationDelegate();

  // Evaluates "Portico.fireDocumentEvent('resume');".
  virtual void applicationDidBecomeActive();
  virtual void applicationWillResignActive() {}
  // Evaluates "Portico.fireDocumentEvent('pause');".
  virtual void applicationDidEnterBackground();
  virtual void applicationWillEnterForeground() {}
  // Empties the application's temporary folder (clearTemporaryDirectory).
  virtual void applicationWillTerminate();
  virtual void applicationDidReceiveMemoryWarning() {}

  // The application was opened with the URL text `url` (empty: none, answered false). The page
  // function "handleOpenURL" is called with the text as one string, escaped, and every plug-in is
  // told through kPTPluginHandleOpenURLNotification; true.
  virtual bool applicationHandleOpenURL(std::string_view url);
  // The application was opened with `url` by `sourceApplication`: offered to the Hallo SDK with
  // halloApiDelegate(); its answer (false without a URL or without the SDK).
  virtual bool applicationOpenURL(std::string_view url, std::string_view sourceApplication);
  // The system gave the application its push device token: with "UseRPush" it goes to the push
  // service and its description text is kept in rpushToken; the push plug-in always gets it.
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken);
  // Registration for remote notifications failed: without "UseRPush" the push plug-in is told.
  virtual void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error);
  // A remote notification arrived: to the push service with "UseRPush", logged when the
  // application is active, kept as launchNotification otherwise, and handed to the push plug-in.
  virtual void didReceiveRemoteNotification(const base::DictionaryRef& userInfo);
  // A remote notification with a fetch handler: to the push service; `completionHandler` gets
  // the fetch result 1 (no new data).
  virtual void didReceiveRemoteNotificationFetchCompletionHandler(
      const base::DictionaryRef& userInfo, const std::function<void(int)>& completionHandler);

  // ---- Page events.

  // The page's device description, as "DeviceInfo" gets it at every page load.
  base::DictionaryRef deviceInfo();
  // Removes every entry of the application's temporary folder (deepest first), logging each
  // failure and going on. Symbolic links are removed, never followed; a temporary folder that is
  // itself a link is left alone.
  static void clearTemporaryDirectory();
  // The description text of device-token bytes: "<" + hex in groups of four bytes, separated by
  // spaces, + ">".
  static std::string dataDescription(const base::Bytes& data);

  // ---- Splash screen and start-up advertisement (the splash code's own file).

  // The device's orientation changed: the first notification (once the container observes it
  // from its creation) builds the splash screen; later ones do nothing.
  virtual void receivedOrientationChange(const platform::Notification& notification);
  // Builds, once, the hidden advertisement web view (starting the advertisement manager), then
  // the splash image view (tag 1) and the spinner (tag 2) over the root view.
  void showSplashScreen();
  // StartAdHost: the advertisement manager's hooks. The two download calls may come from any
  // thread and share splashMutex_.
  void addLoadStartAdDownloadItems(const base::DictionaryRef& item) override;
  void updateLoadStartAdDownloadStatu(bool downloading) override;
  void showAdWebViewWithItems(const base::DictionaryRef& item) override;
  void setIsHasRequest(bool has) override { isHasRequest_ = has; }
  void setZLoadStartRequestItem(base::DictionaryRef item) override {
    zLoadStartRequestItem_ = std::move(item);
  }
  void setZdbh(std::shared_ptr<void> database) override { zdbh_ = std::move(database); }
  // Hides the splash image view and the spinner when "AutoHideSplashScreen" is absent or true and
  // brings the root view to the front (a page has loaded).
  void autoHideSplashScreen();

  // The launch-image test: true when a downloaded launch image exists at the path. The
  // application installs the file-transfer plug-in's test; until then the file system is asked.
  void setLaunchImageExists(std::function<bool(const std::string& path)> test) {
    launchImageExists_ = std::move(test);
  }

  const std::shared_ptr<platform::ImageView>& imageView() const { return imageView_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const {
    return activityView_;
  }
  const std::shared_ptr<platform::WebView>& webViewWithAd() const { return webViewWithAd_; }
  const std::shared_ptr<services::startad::ZLoadStartAdWebViewDelegate>&
  zLoadStartAdWebViewDelegate() const {
    return zLoadStartAdWebViewDelegate_;
  }
  // Ends the advertisement for this launch: releases its web view (taken from the window) and
  // its page delegate.
  void releaseAdWebView();
  // The recorded downloads by advertisement id (a copy). Any thread.
  base::DictionaryRef zLoadStartAdDownloadItems() const override;
  bool isOnFileDownload() const override;
  void setLoadStartAdDownloadItemValue(std::string_view id, std::string_view key,
                                       base::Value value) override;
  bool isHasRequest() const { return isHasRequest_; }
  const base::DictionaryRef& zLoadStartRequestItem() const { return zLoadStartRequestItem_; }
  const std::shared_ptr<void>& zdbh() const { return zdbh_; }
  bool isAppJSLoaded() const override { return isAppJSLoaded_; }
  void setIsAppJSLoaded(bool loaded) override { isAppJSLoaded_ = loaded; }
  // StartAdHost: the advertisement page's view of the container.
  std::shared_ptr<platform::WebView> advertisementWebView() const override {
    return webViewWithAd_;
  }
  std::shared_ptr<platform::WebView> mainWebView() const override { return webView_; }
  bool isSplashImageVisible() const override;
  void hideSplashImage() override;
  bool isInAdChange() const { return isInAdChange_; }
  void setIsInAdChange(bool on) { isInAdChange_ = on; }

  // ---- Web view delegate.

  // The navigation policy: drains the bridge on "portico:", allows files, governs http(s)/ftp(s)
  // with the whitelist, hands what the web view cannot show to the system. True lets it load.
  virtual bool shouldStartLoadWithRequest(const platform::net::URLRequest& request,
                                          platform::NavigationType navigationType);
  virtual void webViewDidStartLoad();
  virtual void webViewDidFinishLoad();
  virtual void didFailLoadWithError(const base::Error& error);

  // ---- The command bridge.

  // Drains the page's command queue until it is empty, with "Portico.commandQueueFlushing" true
  // on the page exactly while the drain runs; a long drain goes on in slices from the main loop
  // (see CommandBridge). A drain asked for while one runs is left to the running one.
  void flushCommandQueue();
  // Runs one batch of queued calls; returns the number of queued texts read (0 when the page
  // returned nothing usable).
  size_t executeQueuedCommands();
  // Runs the calls of a queue the page posted to the bridge's message handler (see
  // CommandBridge::receiveCommandQueue).
  void receiveCommandQueue(std::string_view queueText);
  // Whether the bridge is quiet: no drain runs; and the calls the page has made so far.
  bool isBridgeDraining() const { return bridge_.isDraining(); }
  uint64_t bridgeCallsTaken() const { return bridge_.callsTaken(); }
  // Calls the command's action; true when it was called. Unknown services and actions are logged
  // and skipped; an exception raised by the action is logged and stops only that call.
  virtual bool execute(const InvokedUrlCommand& command);
  // The plug-in for `serviceName` (any letter case), made on first use, one per class; null when
  // the service is not mapped or its class cannot be made.
  virtual std::shared_ptr<PTPlugin> getCommandInstance(std::string_view serviceName);

  // ---- Class helpers (read the installed bundle; the settings file through PorticoSettings, read
  // again only when it changed).

  // The Documents folder of the application's home; empty without a sandbox.
  static std::optional<std::filesystem::path> applicationDocumentsDirectory();
  // "www".
  static std::string wwwFolderName();
  // "indexurl" of the settings file, else "index.html".
  static std::string startPage();
  // True when the device reports the pad idiom.
  static bool isIPad();
  // The image name for a resource `name` (the name unchanged on every system this runs on).
  static std::string resolveImageResource(std::string_view name);
  // The bundle path of the page path `resource` inside "www" ("pages/a/b.html" is b.html in
  // www/pages/a); empty when missing.
  static std::optional<std::filesystem::path> pathForResource(std::string_view resource);
  // The first line of the bundle file "VERSION", read once; empty when missing.
  static std::optional<std::string> porticoVersion();
  // The bundle property list "<name>.plist" with mutable containers; null when missing or
  // unreadable.
  static base::DictionaryRef getBundlePlist(std::string_view name);
  // "LogOutput" of the settings file; true when absent.
  static bool isLogOutput();
  // "UseRPush" of the settings file; false when absent.
  static bool isUsingRPush();
  // "PushFunctionName"[key] ("Normal" or "Close"); empty when absent.
  static std::string getPushFunction(std::string_view key);

  // ---- Instance helpers.

  // "SplashImageDynamic" of the settings file, false when absent.
  bool isSplashImageDynamic() const;
  // "launchImages"[key] of the settings; null when absent.
  base::Value getlaunchImages(std::string_view key) const;
  // Info.plist orientation names to orientations, unknown names skipped, order kept; [Portrait]
  // when none is left.
  static std::vector<platform::InterfaceOrientation> parseInterfaceOrientations(
      const base::Value& names);
  // The orientations any window may take: portrait, upside down and both landscapes.
  unsigned supportedInterfaceOrientationsForWindow() const {
    return platform::kInterfaceOrientationMaskAll;
  }

  // ---- Properties.

  const std::shared_ptr<platform::Window>& window() const { return window_; }
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  // A subclass may set its own web view before launch; launch then uses it.
  void setWebView(std::shared_ptr<platform::WebView> webView) { webView_ = std::move(webView); }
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
  const std::string& sessionKey() const { return sessionKey_; }
  bool loadFromString() const { return loadFromString_; }
  // True once the start page was not found and the inline error page was shown instead.
  bool showedStartPageError() const { return showedStartPageError_; }
  void setLoadFromString(bool on) { loadFromString_ = on; }
  uint8_t webViewDidFinishLoadFlag() const { return webViewDidFinishLoadFlag_; }
  void setWebViewDidFinishLoadFlag(uint8_t flag) { webViewDidFinishLoadFlag_ = flag; }
  const std::string& pushNotificationString() const { return pushNotificationString_; }
  void setPushNotificationString(std::string script) {
    pushNotificationString_ = std::move(script);
  }
  const base::DictionaryRef& launchNotification() const { return launchNotification_; }
  void setLaunchNotification(base::DictionaryRef n) { launchNotification_ = std::move(n); }
  const std::string& rpushToken() const { return rpushToken_; }
  void setRpushToken(std::string token) { rpushToken_ = std::move(token); }
  const platform::net::URL& invokedURL() const { return invokedURL_; }
  void setInvokedURL(platform::net::URL url) { invokedURL_ = std::move(url); }
  int64_t orientationType() const { return orientationType_; }
  void setOrientationType(int64_t type) { orientationType_ = type; }
  // The SDK facades installed (null slots: not installed), as the container was made with them.
  const Services& services() const { return services_; }
  // The push service: services().push, or the inert facade when that is null.
  const std::shared_ptr<sdk::push::PushFacade>& pushFacade() const { return push_; }
  // The Hallo SDK (null while it is not installed).
  const std::shared_ptr<sdk::hallo::HLApiFacade>& halloFacade() const { return services_.hallo; }
  void setHalloFacade(std::shared_ptr<sdk::hallo::HLApiFacade> hallo) {
    services_.hallo = std::move(hallo);
  }
  // The payment plug-in waiting for a Parley pay reply (set by that plug-in), or null.
  const std::shared_ptr<ParleyPayHandler>& parleyPay() const { return parleyPay_; }
  void setParleyPay(std::shared_ptr<ParleyPayHandler> pay) { parleyPay_ = std::move(pay); }
  // The login plug-in waiting for a Parley authorization reply (set by that plug-in), or null.
  // The application delegate answers it; the slot lives here so that the plug-in, which knows
  // only the container, can fill it.
  const std::shared_ptr<ParleyAccountHandler>& parleyAccount() const { return parleyAccount_; }
  void setParleyAccount(std::shared_ptr<ParleyAccountHandler> account) {
    parleyAccount_ = std::move(account);
  }

  const PluginRegistry& registry() const { return registry_; }
  // The platform services the container works with (the installed set).
  const platform::Platform& platform() const { return platformServices(); }
  // The installed platform set, as the container's start-up, its class helpers and the plug-ins'
  // contexts read it.
  static const platform::Platform& platformServices();

 protected:
  // The push service's notifications, observed from launch when "UseRPush" is true. The first
  // four need nothing; a pushed message is handed to the page by the page-event code.
  virtual void networkDidSetup(const platform::Notification&) {}
  virtual void networkDidClose(const platform::Notification&) {}
  virtual void networkDidRegister(const platform::Notification&) {}
  virtual void networkDidLogin(const platform::Notification&) {}
  // A pushed message: its user info, as JSON, goes to the page's "Normal" push function at once
  // when a page has loaded, else to the "Close" function after the next page load (replacing a
  // message kept before).
  virtual void networkDidReceiveMessage(const platform::Notification& notification);

  // The page script kept at launch for the remote notification the application was launched
  // with: the "Close" push function called with the notification as an object literal.
  virtual std::string launchPushScript(const base::DictionaryRef& notification);

  // The Hallo delegate the container offers URLs with (it does nothing with replies); the
  // application delegate offers its own.
  virtual sdk::hallo::HLApiDelegate halloApiDelegate() { return {}; }
  // The plug-in of service "com.portico.pushnotification" as a push handler, or null.
  PushNotificationHandler* pushNotificationPlugin();

 private:
  bool canOpenURL(const platform::net::URL& url);
  void openURL(const platform::net::URL& url);
  void postHandleOpenURL(std::string_view url);
  // Loads the start page; false when it is missing and an inline error page is shown instead.
  bool loadStartPage();
  void installWebViewDelegate();

  PluginRegistry registry_;
  CommandBridge bridge_;
  Services services_;
  std::shared_ptr<sdk::push::PushFacade> push_;

  base::DictionaryRef launchNotification_;
  std::string pushNotificationString_;
  uint8_t webViewDidFinishLoadFlag_ = 0;
  std::string rpushToken_;
  bool loadFromString_ = false;
  bool showedStartPageError_ = false;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<PorticoViewController> viewController_;
  base::DictionaryRef settings_;
  platform::net::URL invokedURL_;
  int64_t orientationType_ = 0;
  std::string sessionKey_;
  std::map<std::string, std::shared_ptr<PTPlugin>, std::less<>> pluginObjects_;
  base::DictionaryRef pluginsMap_;
  std::shared_ptr<PTWhitelist> whitelist_;
  std::shared_ptr<const platform::net::URLProtocolClass> urlProtocol_;
  std::shared_ptr<platform::net::URLLoader> urlProtocolLoader_;  // where urlProtocol_ is registered
  std::vector<platform::ObserverToken> pushObservations_;
  std::shared_ptr<ParleyPayHandler> parleyPay_;
  std::shared_ptr<ParleyAccountHandler> parleyAccount_;
  // The pending 0.5 s deliveries of a kept push script (several loads start several).
  platform::WeakFactory<PorticoDelegate> pushTimers_{this};

  // Splash screen and start-up advertisement.
  std::shared_ptr<services::startad::StartAdFacade> startAd_;
  platform::ObserverToken orientationObservation_;
  std::function<bool(const std::string& path)> launchImageExists_;
  std::shared_ptr<platform::ImageView> imageView_;
  std::shared_ptr<platform::ActivityIndicatorView> activityView_;
  std::shared_ptr<platform::WebView> webViewWithAd_;
  std::shared_ptr<platform::View> adWebViewHost_;  // the window's view showing webViewWithAd_
  std::shared_ptr<services::startad::ZLoadStartAdWebViewDelegate> zLoadStartAdWebViewDelegate_;
  std::shared_ptr<services::startad::ZLoadStartAdManager> zLoadStartAdManager_;
  // Guards zLoadStartAdDownloadItems_ and isOnFileDownload_ (written from download work).
  mutable std::mutex splashMutex_;
  base::DictionaryRef zLoadStartAdDownloadItems_;
  bool isOnFileDownload_ = false;
  std::shared_ptr<void> zdbh_;
  base::DictionaryRef zLoadStartRequestItem_;
  bool isHasRequest_ = false;
  bool isAppJSLoaded_ = false;
  bool isInAdChange_ = false;
};

}  // namespace portico::container
