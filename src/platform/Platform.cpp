/*
 * Keeps the process's set of services in one function-local static, which current(), hasCurrent()
 * and install() reach through installed(). install() runs missingService() over a new set before
 * swapping it in, so an incomplete set does not replace the present one. No lock guards the
 * pointer, so installing must not overlap with reading.
 */
#include "platform/Platform.h"

#include <cstdio>

#include "base/Exception.h"

namespace portico::platform {
namespace {
std::unique_ptr<Platform>& installed() {
  // The one installed set: start-up code installs it for the process (see Platform.h for who may
  // read it).
  static std::unique_ptr<Platform> p;
  return p;
}
}  // namespace

Platform& current() {
  PORTICO_CHECK(installed() != nullptr);
  return *installed();
}

bool hasCurrent() { return installed() != nullptr; }

// Tests the members in the order they are declared, so with several gaps the first one is named.
// The two camera members are not tested, since empty there means no camera.
const char* missingService(const Platform& p) {
  if (!p.mainRunLoop) return "mainRunLoop";
  if (!p.notificationCenter) return "notificationCenter";
  if (!p.sandbox) return "sandbox";
  if (!p.bundle) return "bundle";
  if (!p.userDefaults) return "userDefaults";
  if (!p.keychain) return "keychain";
  if (!p.credentialStorage) return "credentialStorage";
  if (!p.pasteboards) return "pasteboards";
  if (!p.appRouter) return "appRouter";
  if (!p.deviceProfile) return "deviceProfile";
  if (!p.systemSound) return "systemSound";
  if (!p.accelerometer) return "accelerometer";
  if (!p.battery) return "battery";
  if (!p.audioSession) return "audioSession";
  if (!p.location) return "location";
  if (!p.telephony) return "telephony";
  if (!p.urlLoader) return "urlLoader";
  if (!p.cookieStorage) return "cookieStorage";
  if (!p.reachability) return "reachability";
  if (!p.application) return "application";
  if (!p.webViewFactory) return "webViewFactory";
  if (!p.browserWebViewFactory) return "browserWebViewFactory";
  if (!p.sdkWebViewFactory) return "sdkWebViewFactory";
  return nullptr;
}

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform) {
  if (platform) {
    if (const char* missing = missingService(*platform)) {
      // A fault of the start-up code that built the set: say which service it forgot.
      std::fprintf(stderr, "portico: the platform set to install has no %s\n", missing);
      PORTICO_CHECK(missing == nullptr);
    }
  }
  // After the swap the parameter holds the previous set, so returning it hands ownership to the
  // caller instead of destroying those services here.
  std::swap(installed(), platform);
  return platform;
}

}  // namespace portico::platform
