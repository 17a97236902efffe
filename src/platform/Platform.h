#pragma once

#include <functional>
#include <memory>

namespace portico::platform {

class RunLoop;
class NotificationCenter;
class Sandbox;
class Bundle;
class UserDefaults;
class Keychain;
class PasteboardServer;
class AppRouter;
class DeviceProfile;
class SystemSound;
class WebView;
class Application;
namespace net {
class URLLoader;
class CookieStorage;
class ReachabilityProvider;
}  // namespace net

// The set of platform services the process runs with. `src/app` installs the Linux set at start;
// tests install fakes per fixture. Members a process does not need stay null. Services are
// shared so a fixture can keep handles to its fakes.
struct Platform {
  std::shared_ptr<RunLoop> mainRunLoop;
  std::shared_ptr<NotificationCenter> notificationCenter;
  std::shared_ptr<Sandbox> sandbox;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<UserDefaults> userDefaults;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<PasteboardServer> pasteboards;
  std::shared_ptr<AppRouter> appRouter;
  std::shared_ptr<DeviceProfile> deviceProfile;
  // Numbered system sounds (logged and listed: there is no sound device).
  std::shared_ptr<SystemSound> systemSound;
  std::shared_ptr<net::URLLoader> urlLoader;
  std::shared_ptr<net::CookieStorage> cookieStorage;
  std::shared_ptr<net::ReachabilityProvider> reachability;
  // The running application (state, key window, status bar); null in tests that need no UI.
  std::shared_ptr<Application> application;
  // Makes web views (WebKitGTK in the application, FakeWebView in tests); empty when the process
  // shows no pages.
  std::function<std::shared_ptr<WebView>()> webViewFactory;
};

// The installed services. Aborts when nothing is installed (a start-up fault of our own).
Platform& current();
// True when a platform is installed.
bool hasCurrent();
// Replaces the installed services; returns the previous set (null when none). Main thread, before
// any service is used, or from a test fixture.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);

}  // namespace portico::platform
