#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace portico::platform {

class RunLoop;
class NotificationCenter;
class Sandbox;
class Bundle;
class UserDefaults;
class Keychain;
class URLCredentialStorage;
class PasteboardServer;
class AppRouter;
class DeviceProfile;
class SystemSound;
class Accelerometer;
class Battery;
class AudioSession;
class LocationService;
class Telephony;
class WebView;
class Application;
namespace net {
class URLLoader;
class CookieStorage;
class ReachabilityProvider;
}  // namespace net

// The set of platform services the process runs with. `src/app` installs the Linux set at start;
// tests install the fakes of `tests/support` per fixture (PlatformFixture). An installed set is
// always complete: a service the process does not need is an inert implementation, never null,
// so no caller guards against a missing one. Services are shared so a fixture can keep handles to
// its fakes and replace one (never with null) after installing the set.
struct Platform {
  std::shared_ptr<RunLoop> mainRunLoop;
  std::shared_ptr<NotificationCenter> notificationCenter;
  std::shared_ptr<Sandbox> sandbox;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<UserDefaults> userDefaults;
  std::shared_ptr<Keychain> keychain;
  // Credentials kept across launches, per protection space (in the keychain on Linux).
  std::shared_ptr<URLCredentialStorage> credentialStorage;
  std::shared_ptr<PasteboardServer> pasteboards;
  std::shared_ptr<AppRouter> appRouter;
  std::shared_ptr<DeviceProfile> deviceProfile;
  // System sounds (played on the sound output, logged and listed; the vibration also reaches
  // feedbackd where it runs).
  std::shared_ptr<SystemSound> systemSound;
  // The shared accelerometer (readings from the device profile's sample file, else the IIO
  // accelerometer in sysfs, or none).
  std::shared_ptr<Accelerometer> accelerometer;
  // The battery (read from the device profile's power-supply folder).
  std::shared_ptr<Battery> battery;
  // The shared audio session (category and activation).
  std::shared_ptr<AudioSession> audioSession;
  // The device's position and compass (the device profile's sources, else GeoClue and
  // iio-sensor-proxy's compass).
  std::shared_ptr<LocationService> location;
  // The modem: the SIM's carrier and text messages (ModemManager on Linux; the device profile's
  // "carrier" and "canSendText" override it, see carrierFor()).
  std::shared_ptr<Telephony> telephony;
  std::shared_ptr<net::URLLoader> urlLoader;
  std::shared_ptr<net::CookieStorage> cookieStorage;
  std::shared_ptr<net::ReachabilityProvider> reachability;
  // The running application (state, key window, status bar).
  std::shared_ptr<Application> application;
  // Makes web views (WebKitGTK in the application, FakeWebView in tests). May return null when a
  // web view cannot be made.
  std::function<std::shared_ptr<WebView>()> webViewFactory;
  // Makes web views for screens outside the container's navigation policy (the in-app browser):
  // no host filter, and none of the file privileges bundle pages get.
  std::function<std::shared_ptr<WebView>()> browserWebViewFactory;
  // Makes web views for the SDKs' own screens (their login and authorization pages): kept inside
  // the container's host allow-list as its own web views are, with none of the file privileges
  // bundle pages get. May return null when a web view cannot be made.
  std::function<std::shared_ptr<WebView>()> sdkWebViewFactory;
  // The folder whose picture and movie files stand in for the camera (`portico --camera DIR`).
  // Empty when the device has no camera; a camera is available only while the folder exists.
  std::filesystem::path cameraFolder;
  // The live camera when there is no camera folder (`portico --camera auto|DEVICE|pipeline:...`,
  // see CaptureSystem::fromCamera). Empty (or "none") when the device has no live camera.
  std::string liveCamera;
};

// The installed services. Aborts when nothing is installed (a start-up fault of our own). Only
// start-up code (the application's launcher, the container's launch) reads it; everything else
// receives the services it needs.
Platform& current();
// True when a platform is installed.
bool hasCurrent();
// The name of the first member of `platform` that is null or empty, or null when the set is
// complete.
const char* missingService(const Platform& platform);
// Replaces the installed services; returns the previous set (null when none). `platform` is null
// (nothing installed) or complete: installing a set with a missing service aborts, naming it.
// Main thread, before any service is used, or from a test fixture.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);

}  // namespace portico::platform
