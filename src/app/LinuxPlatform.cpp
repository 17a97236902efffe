#include "app/LinuxPlatform.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/Log.h"
#include "container/PTWhitelist.h"
#include "container/PorticoDelegate.h"
#include "platform/device/Accelerometer.h"
#include "platform/device/Battery.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/ProfileLocationService.h"
#include "platform/device/SystemSound.h"
#include "platform/device/dbus/DesktopServices.h"
#include "platform/device/dbus/ModemManagerTelephony.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/ExternalURLOpener.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/ipc/SharedFolder.h"
#include "platform/ipc/gio/GioApplications.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/SystemSoundFile.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/linux/LinuxReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Keychain.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/URLCredentialStorage.h"
#include "platform/storage/UserDefaults.h"
#include "platform/storage/secret/SecretServiceStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/PageDialogAlert.h"
#include "platform/ui/WebProcessAlert.h"
#include "platform/ui/gtk/PangoTextMeasurer.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

namespace portico::app {
namespace {

// Every web view keeps all of WebKit's data in the application's home, so two homes never see
// each other's site data and removing a home removes it. The pages' cookies are the process's:
// WebKit keeps the persistent ones in the home's Library/Cookies, and they are kept in step with
// the cookie store of native loads.
platform::WebKitGtkWebView::StorageFolders webKitFolders(
    const platform::Sandbox& sandbox, std::shared_ptr<platform::net::CookieStorage> cookies) {
  platform::WebKitGtkWebView::StorageFolders folders;
  folders.data = sandbox.libraryDirectory() / "WebKit";
  folders.cache = sandbox.cachesDirectory() / "WebKit";
  folders.cookies = sandbox.libraryDirectory() / "Cookies" / "Cookies.sqlite";
  folders.cookieStorage = std::move(cookies);
  return folders;
}

// The in-app browser's pages may go anywhere, so its views get a network session of their own,
// apart from the container's, whose host filter lets every host through but takes no page to this
// machine by a name (as every session's filter does): folders of its own for its pages' data and
// caches, and its cookies in memory, in step with the process's cookie store (which the
// container's pages keep on disk).
platform::WebKitGtkWebView::StorageFolders browserFolders(
    const platform::Sandbox& sandbox, std::shared_ptr<platform::net::CookieStorage> cookies) {
  platform::WebKitGtkWebView::StorageFolders folders;
  folders.data = sandbox.libraryDirectory() / "WebKitBrowser";
  folders.cache = sandbox.cachesDirectory() / "WebKitBrowser";
  folders.cookieStorage = std::move(cookies);
  return folders;
}

}  // namespace

bool namesLiveCamera(const std::filesystem::path& camera) {
  const std::string text = camera.string();
  if (platform::isCameraKeyword(text) || text.rfind("/dev/", 0) == 0) return true;
  std::error_code ec;
  if (std::filesystem::is_character_file(camera, ec)) return true;
  if (text.empty() || text.find('/') != std::string::npos ||
      std::filesystem::exists(std::filesystem::symlink_status(camera, ec))) {
    return false;
  }
  return platform::desktopHasCamera(text);
}

base::Result<std::unique_ptr<platform::Platform>> makeLinuxPlatform(
    const LinuxPlatformOptions& options) {
  using namespace platform;
  auto services = std::make_unique<Platform>();

  PORTICO_TRY_ASSIGN(std::shared_ptr<Bundle> bundle, Bundle::create(options.bundlePath));
  std::string bundleIdentifier = bundle->bundleIdentifier();
  if (bundleIdentifier.empty()) {
    return base::Error::withDescription(
        "PorticoLaunchErrorDomain", 1,
        "The bundle's Info.plist has no CFBundleIdentifier: " + options.bundlePath.string());
  }
  services->bundle = bundle;

  // A home named by the user must be the application's own: the application writes in it and
  // empties its tmp folder. The default location is the application's by its name.
  std::shared_ptr<Sandbox> sandbox;
  bool named = options.home.has_value() || std::getenv("PORTICO_HOME") != nullptr;
  if (options.home) {
    sandbox = std::make_shared<Sandbox>(*options.home);
  } else {
    PORTICO_TRY_ASSIGN(sandbox, Sandbox::create(bundleIdentifier));
  }
  if (base::Status claimed = sandbox->claimHome(!named); !claimed.ok()) {
    return base::Error::withDescription(kLaunchErrorDomain, kLaunchRefused,
                                        claimed.error().localizedDescription());
  }
  services->sandbox = sandbox;

  std::shared_ptr<RunLoop> loop = GlibRunLoop::createForMainThread();
  services->mainRunLoop = loop;
  services->notificationCenter = std::make_shared<NotificationCenter>();
  services->userDefaults = UserDefaults::create(*sandbox, bundleIdentifier);
  // Keychain items go to the desktop's Secret Service whenever one is there and unlocked (read at
  // launch off the main thread, written behind); the file store serves otherwise.
  services->keychain =
      Keychain::create(*sandbox, std::make_unique<SecretServiceStore>(bundleIdentifier));
  services->credentialStorage =
      std::make_shared<platform::KeychainURLCredentialStorage>(services->keychain);

  // Without a shared folder of this user's own the application still has pasteboards, private to
  // it: other applications cannot exchange data with it.
  PORTICO_TRY_ASSIGN(std::filesystem::path pasteboardFolder,
                     sharedFolderOrOwn(
                         PasteboardServer::kSharedFolderName,
                         [&] { return sandbox->cachesDirectory() / "Pasteboards"; },
                         "the pasteboards, shared with no other application,"));
  PORTICO_TRY_ASSIGN(services->pasteboards, PasteboardServer::create(pasteboardFolder));

  auto router = std::make_shared<AppRouter>(loop, bundleIdentifier);
  router->setOwnURLSchemes(bundle->urlSchemes());
  // The desktop's installed applications that handle URL schemes are the peers this application
  // can open; its own schemes stay its own.
  for (InstalledApp& app : gioApplications(bundle->urlSchemes())) {
    router->installApp(std::move(app));
  }
  router->setExternalOpener(std::make_unique<ProcessURLOpener>());
  services->appRouter = router;

  // A profile asked for by name must exist and be usable: the built-in phone would silently stand
  // in for it.
  auto profileRefused = [&](std::string_view problem) {
    return base::Error::withDescription(
        kLaunchErrorDomain, kLaunchRefused,
        "the device profile " + base::logField(options.deviceProfile.value_or("").string()) +
            " is refused: " + std::string(problem));
  };
  if (options.deviceProfile) {
    struct stat st {};
    if (::stat(options.deviceProfile->c_str(), &st) != 0 && errno == ENOENT) {
      return profileRefused("there is no such file");
    }
    base::Result<std::shared_ptr<DeviceProfile>> profile =
        DeviceProfile::load(*options.deviceProfile, bundleIdentifier);
    if (!profile.ok()) return profileRefused(profile.error().localizedDescription());
    services->deviceProfile = *profile;
  } else {
    services->deviceProfile = std::make_shared<DeviceProfile>(bundleIdentifier);
  }
  const std::filesystem::path camera = options.camera.value_or("auto");
  if (namesLiveCamera(camera)) {
    services->liveCamera = camera.string();
  } else {
    // Made absolute so the camera stays where the command line named it.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(camera, ec);
    services->cameraFolder = ec ? camera : folder;
  }
  services->systemSound = std::make_shared<SystemSound>();
  connectSystemSoundOutput(*services->systemSound, loop);
  useDesktopVibration(*services->systemSound, bundleIdentifier);
  services->accelerometer = Accelerometer::fromProfile(*services->deviceProfile, loop);
  services->battery =
      Battery::fromProfile(*services->deviceProfile, loop, services->notificationCenter);
  services->audioSession = std::make_shared<AudioSession>();
  base::Result<std::shared_ptr<ProfileLocationService>> location =
      ProfileLocationService::fromProfile(*services->deviceProfile, loop, Clock::system()->now());
  if (!location.ok()) return profileRefused(location.error().localizedDescription());
  useDesktopLocation(**location, bundleIdentifier);
  services->location = *location;
  services->telephony = std::make_shared<ModemManagerTelephony>(loop);
  services->cookieStorage = std::make_shared<net::CookieStorage>();
  net::CurlURLLoader::Options loaderOptions;
  loaderOptions.cookieStorage = services->cookieStorage;
  services->urlLoader = net::CurlURLLoader::create(std::move(loaderOptions));
  services->reachability = std::make_shared<net::LinuxReachabilityProvider>();
  services->application = std::make_shared<Application>();
  services->application->setTextMeasurer(std::make_shared<PangoTextMeasurer>());
  services->application->setRemoteNotificationRegistrar(
      std::make_shared<KeychainRemoteNotificationRegistrar>(*services->mainRunLoop,
                                                            services->keychain));
  // Web views need the container's whitelist: the launcher installs webViewFactoryFor() and
  // sdkWebViewFactoryFor(). Until then no web view is made.
  services->webViewFactory = [] { return std::shared_ptr<WebView>(); };
  services->sdkWebViewFactory = [] { return std::shared_ptr<WebView>(); };
  services->browserWebViewFactory = [folders = browserFolders(*sandbox, services->cookieStorage),
                                     application =
                                         std::weak_ptr<Application>(services->application)]() {
    std::shared_ptr<WebKitGtkWebView> view = WebKitGtkWebView::createUnprivileged(folders);
    view->setWebProcessErrorPresenter(webProcessErrorAlert(application));
    view->setPageDialogPresenter(pageDialogAlert(application));
    return std::shared_ptr<WebView>(view);
  };
  return services;
}

platform::HostAllowList hostAllowListFor(const container::PTWhitelist* whitelist) {
  platform::HostAllowList allowList;
  if (whitelist == nullptr) return allowList;
  allowList.allowAll = whitelist->allowAll();
  if (const base::ArrayRef& patterns = whitelist->whitelist()) {
    for (const base::Value& pattern : *patterns) {
      if (std::optional<std::string_view> text = pattern.asString()) {
        allowList.patterns.emplace_back(*text);
      }
    }
  }
  return allowList;
}

namespace {

// `webView` kept inside `whitelist`'s hosts (none when it is null): a page's request to a refused
// host is answered in place, and logged as the whitelist logs its refusals. Null (logged) when
// the restriction cannot be compiled.
std::shared_ptr<platform::WebView> restrictedTo(
    const container::PTWhitelist* whitelist, std::shared_ptr<platform::WebKitGtkWebView> webView) {
  base::Status restricted = webView->restrictHosts(
      hostAllowListFor(whitelist),
      platform::current().sandbox->cachesDirectory() / "ContentFilters",
      [](std::string_view url) { container::PTWhitelist::logRejection(url); });
  if (!restricted.ok()) {
    base::log("ERROR: " + restricted.error().localizedDescription());
    return nullptr;
  }
  // A page whose process keeps ending is shown as an alert the user can try again from.
  webView->setWebProcessErrorPresenter(
      platform::webProcessErrorAlert(platform::current().application));
  // A page's dialogs are the application's alerts, and go with the page.
  webView->setPageDialogPresenter(platform::pageDialogAlert(platform::current().application));
  return webView;
}

}  // namespace

platform::WebViewFactory webViewFactoryFor(std::weak_ptr<container::PorticoDelegate> delegate) {
  return [delegate]() -> std::shared_ptr<platform::WebView> {
    std::shared_ptr<container::PorticoDelegate> owner = delegate.lock();
    // Pages keep their storage where the user defaults point (a page may move it there; the move
    // takes effect at the next launch).
    platform::WebKitGtkWebView::StorageFolders folders =
        webKitFolders(*platform::current().sandbox, platform::current().cookieStorage);
    if (const auto& defaults = platform::current().userDefaults) {
      folders.localStorage =
          defaults->stringForKey(platform::kWebKitLocalStorageDatabasePathPreferenceKey)
              .value_or("");
      folders.databases = defaults->stringForKey(platform::kWebDatabaseDirectoryKey).value_or("");
    }
    return restrictedTo(owner ? owner->whitelist().get() : nullptr,
                        platform::WebKitGtkWebView::create(folders));
  };
}

platform::WebViewFactory sdkWebViewFactoryFor(
    std::shared_ptr<const std::weak_ptr<container::PorticoDelegate>> delegate) {
  return [delegate]() -> std::shared_ptr<platform::WebView> {
    std::shared_ptr<container::PorticoDelegate> owner = delegate->lock();
    return restrictedTo(owner ? owner->whitelist().get() : nullptr,
                        platform::WebKitGtkWebView::createUnprivileged(webKitFolders(
                            *platform::current().sandbox, platform::current().cookieStorage)));
  };
}

}  // namespace portico::app
