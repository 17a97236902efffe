/*
 * Builds a Platform for one test, with its storage in folders under the given root and fakes for
 * location, telephony, reachability, credentials, text measuring and web views. The URL loader is
 * the curl one, not a fake. Services are made in the order they need each other: the sandbox
 * before the user defaults and keychain, the notification center before the battery, and the
 * cookie storage before the loader. The run loop passed in is shared by the services that take
 * one.
 */
#include "tests/support/TestPlatform.h"

#include "base/Exception.h"
#include "platform/device/Accelerometer.h"
#include "platform/device/Battery.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/SystemSound.h"
#include "platform/device/fake/FakeLocationService.h"
#include "platform/device/fake/FakeTelephony.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/ipc/fake/FakeURLOpener.h"
#include "platform/media/AudioSession.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Keychain.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/storage/fake/FakeURLCredentialStorage.h"
#include "platform/ui/Application.h"
#include "platform/ui/fake/FakeTextMeasurer.h"
#include "platform/webview/fake/FakeWebView.h"

namespace portico::testing {

// Platforms made on the same root use the same home, bundle, pasteboard and camera paths, so tests
// that must not meet need a root each.
std::unique_ptr<platform::Platform> makeTestPlatform(
    const std::filesystem::path& root, std::shared_ptr<platform::RunLoop> mainRunLoop) {
  auto services = std::make_unique<platform::Platform>();
  services->mainRunLoop = mainRunLoop;
  services->notificationCenter = std::make_shared<platform::NotificationCenter>();
  auto sandbox = std::make_shared<platform::Sandbox>(root / "home");
  // A home the application made, as a launch leaves it.
  PORTICO_CHECK(sandbox->claimHome(true).ok());
  services->sandbox = sandbox;
  // The bundle's information is built in memory, with the identifier as its one key. The user
  // defaults and the router get the same identifier and have to stay in step with it.
  services->bundle = std::make_shared<platform::Bundle>(
      root / "bundle",
      base::Dictionary::make({{"CFBundleIdentifier", base::Value(kTestBundleIdentifier)}},
                             base::Mutability::Immutable));
  services->userDefaults = platform::UserDefaults::create(*sandbox, kTestBundleIdentifier);
  services->keychain = platform::Keychain::create(*sandbox);
  services->credentialStorage = std::make_shared<platform::FakeURLCredentialStorage>();
  // Creation can fail, so the result is checked before it is dereferenced.
  base::Result<std::shared_ptr<platform::PasteboardServer>> pasteboards =
      platform::PasteboardServer::create(root / "pasteboards");
  PORTICO_CHECK(pasteboards.ok());
  services->pasteboards = *pasteboards;
  // Held in a local first, so that the fake opener is in place before the platform gets the
  // router.
  auto router = std::make_shared<platform::AppRouter>(mainRunLoop, kTestBundleIdentifier);
  router->setExternalOpener(std::make_unique<platform::FakeURLOpener>());
  services->appRouter = router;
  services->deviceProfile = std::make_shared<platform::DeviceProfile>();
  services->systemSound = std::make_shared<platform::SystemSound>();
  // The empty list means there are no readings to play.
  services->accelerometer =
      std::make_shared<platform::Accelerometer>(mainRunLoop, std::vector<platform::Acceleration>{});
  // No power supplies: tests point a Battery of their own at a fixture folder.
  services->battery = std::make_shared<platform::Battery>(mainRunLoop, services->notificationCenter,
                                                          std::filesystem::path());
  services->audioSession = std::make_shared<platform::AudioSession>();
  // No position or compass: tests install a FakeLocationService of their own.
  services->location = std::make_shared<platform::FakeLocationService>(mainRunLoop);
  services->telephony = std::make_shared<platform::FakeTelephony>(mainRunLoop);
  services->cookieStorage = std::make_shared<platform::net::CookieStorage>();
  platform::net::CurlURLLoader::Options loaderOptions;
  // The loader and the platform share one cookie storage, so a test can reach the loader's cookies
  // through the platform.
  loaderOptions.cookieStorage = services->cookieStorage;
  services->urlLoader = platform::net::CurlURLLoader::create(std::move(loaderOptions));
  services->reachability = std::make_shared<platform::net::FakeReachabilityProvider>();
  services->application = std::make_shared<platform::Application>();
  services->application->setTextMeasurer(std::make_shared<platform::FakeTextMeasurer>());
  // Each call makes a new fake view, so views share no object.
  services->webViewFactory = []() -> std::shared_ptr<platform::WebView> {
    return std::make_shared<platform::FakeWebView>();
  };
  // The browser and SDK factories are set from the first, so all three make fakes.
  services->browserWebViewFactory = services->webViewFactory;
  services->sdkWebViewFactory = services->webViewFactory;
  // Not made: a test that wants a camera creates the folder and puts pictures in it.
  services->cameraFolder = root / "camera";
  return services;
}

}  // namespace portico::testing
