#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Value.h"

namespace portico::platform {
class Application;
class DeviceProfile;
struct Platform;
}  // namespace portico::platform

namespace portico::container {

class PluginHost;
class PushEvents;
struct ContainerPage;

// What the container tells each page that loads: its session key, the device description
// ("DeviceInfo") and the bundle's "Settings.plist" ("window.Settings"); with the load the
// network activity indicator goes off and the web view's data detectors are turned off. The
// session key is drawn once, when this object is made. PorticoDelegate owns it and calls
// pageDidLoad() from the web view's load ends. Main thread only.
class PageLoadEvents {
 public:
  // Page-load events for the web view of `page`, asking `plugins` for the connection plug-in
  // and `push` for the push token (both outlive it), with `platform`'s device profile and
  // application.
  PageLoadEvents(const platform::Platform& platform, PluginHost& plugins, const PushEvents& push,
                 const ContainerPage& page);

  // A launch begins: no page has loaded.
  void launch() { webViewDidFinishLoadFlag_ = 0; }
  // A page has loaded: the flag is set; with a web view, the session key, DeviceInfo and the
  // settings are written to it, the activity indicator goes off and data detectors go off. False
  // when there is no web view (nothing was written).
  bool pageDidLoad();

  // The page's device description, as "DeviceInfo" gets it at every page load: the device's
  // model, system version and name, the bundle's VERSION, the connection type when the
  // connection plug-in is mapped, and the push token and device id with "UseRPush".
  base::DictionaryRef deviceInfo();

  // The session key, a signed 32-bit decimal drawn at creation.
  const std::string& sessionKey() const { return sessionKey_; }
  // 1 once a page has loaded since launch, else 0.
  uint8_t webViewDidFinishLoadFlag() const { return webViewDidFinishLoadFlag_; }

 private:
  std::shared_ptr<platform::DeviceProfile> deviceProfile_;
  std::shared_ptr<platform::Application> application_;
  PluginHost& plugins_;
  const PushEvents& push_;
  const ContainerPage& page_;
  std::string sessionKey_;
  uint8_t webViewDidFinishLoadFlag_ = 0;
};

}  // namespace portico::container
