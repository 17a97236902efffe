#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "container/PTPlugin.h"
#include "platform/device/LocationManager.h"

namespace portico::plugins {

// The application's one-shot location plug-in (service "com.portico.location"): each request
// answers its callback id with the current latitude and longitude, as the text
// "{result:{latitude:%f,longitude:%f}}", and stops the location updates it started. A failure is
// answered as the error text; while the location is only unknown the updates go on, the page's
// callback is kept, and a later fix still answers it. Every answer goes to the latest request's
// callback id. Main thread only.
class ZFLocation : public container::PTPlugin {
 public:
  // The answer when location services are off.
  static constexpr const char* kServicesOffText = "用户未授权获取位置信息";

  explicit ZFLocation(const container::PluginContext& context);
  ~ZFLocation() override;

  // Action: arguments[0] is the callback id.
  void getCurrentLocation(base::Array& arguments, base::Dictionary& options);

  // Answers the success text / the error text to the stored callback id. An error after which a
  // fix may still come (`keepCallback`) leaves the page's callback waiting for it.
  void successCallBack(std::string_view text);
  void errorCallBack(std::string_view text, bool keepCallback = false);
  // A request still waiting for a fix stops its updates with the page that made it.
  void onPageGone() override;

  const std::string& callbackId() const { return callbackId_; }
  const std::string& latitude() const { return latitude_; }
  const std::string& longitude() const { return longitude_; }
  // The manager of the latest request; null before the first.
  platform::LocationManager* locationManager() const { return locationManager_.get(); }

 private:
  void didUpdateLocation(const platform::LocationFix& fix);

  std::string callbackId_;
  std::string latitude_;
  std::string longitude_;
  std::unique_ptr<platform::LocationManager> locationManager_;
};

}  // namespace portico::plugins
