#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "container/PTPlugin.h"
#include "platform/device/LocationManager.h"
#include "plugins/device/CallerWatches.h"

namespace portico::plugins {

// The application's one-shot location plug-in (service "com.portico.location"): a request is
// answered with the current latitude and longitude, as the text
// "{result:{latitude:%f,longitude:%f}}", and the location updates it started stop. A failure is
// answered as the error text; while the location is only unknown the updates go on, the page's
// callback is kept, and a later fix still answers it. Each calling document (the page's or a
// frame's) waits with its latest request: every answer goes to the latest request of each
// waiting document, and a fix answers them all. A document's end drops its request; the updates
// stop once no request waits. Main thread only.
class ZFLocation : public container::PTPlugin {
 public:
  // The answer when location services are off.
  static constexpr const char* kServicesOffText = "用户未授权获取位置信息";

  explicit ZFLocation(const container::PluginContext& context);
  ~ZFLocation() override;

  // Action: arguments[0] is the callback id.
  void getCurrentLocation(base::Array& arguments, base::Dictionary& options);

  // Answers the success text / the error text to every waiting request. An error after which a
  // fix may still come (`keepCallback`) leaves the page's callback waiting for it.
  void successCallBack(std::string_view text);
  void errorCallBack(std::string_view text, bool keepCallback = false);

  const std::string& latitude() const { return latitude_; }
  const std::string& longitude() const { return longitude_; }
  // The manager of the latest request; null before the first.
  platform::LocationManager* locationManager() const { return locationManager_.get(); }

 private:
  void didUpdateLocation(const platform::LocationFix& fix);
  // The updates stop and the manager goes: no request waits any more.
  void stopUpdates();

  std::string latitude_;
  std::string longitude_;
  std::unique_ptr<platform::LocationManager> locationManager_;
  CallerWatches requests_{*this, [this] { stopUpdates(); }};  // the waiting requests
};

}  // namespace portico::plugins
