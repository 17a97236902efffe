#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "container/PTPlugin.h"
#include "platform/device/LocationManager.h"
#include "plugins/device/PTHeadingData.h"

namespace portico::plugins {

// The error domain of the plug-in's own errors.
inline constexpr const char* kPTLocationErrorDomain = "kPTLocationErrorDomain";

// Continuous position fixes and compass headings for the page (service
// "com.portico.geolocation"; the container also starts position updates at launch when
// "EnableLocation" is true). Fixes and position errors are pushed to the page functions
// "navigator.geolocation.setLocation(...)" and "navigator.geolocation.setError(...)" as object
// literals; headings answer their callback ids. The plug-in holds one location manager for its
// life. Main thread only.
class PTLocation : public container::PTPlugin {
 public:
  explicit PTLocation(const container::PluginContext& context);
  ~PTLocation() override;

  // Actions: arguments[0] is the callback id.
  void startLocation(base::Array& arguments, base::Dictionary& options);
  void stopLocation(base::Array& arguments, base::Dictionary& options);
  void getCurrentHeading(base::Array& arguments, base::Dictionary& options);
  void watchHeadingFilter(base::Array& arguments, base::Dictionary& options);
  void stopHeading(base::Array& arguments, base::Dictionary& options);
  // Position updates a page started and every compass request stop with the page. Updates
  // started before any page showed (the container's own start at launch) are the application's
  // and go on.
  void onPageGone() override;

  bool isLocationServicesEnabled() const;
  // Status 0 (not determined), 3 (always) and 4 (while in use) are authorized.
  bool isAuthorized() const;
  bool hasHeadingSupport() const;
  void startHeadingWithFilter(double degrees);
  void returnHeadingInfo(std::string_view callbackId, bool keepCallback);

  // Delegate reports of the location manager.
  void didUpdateToLocation(const platform::LocationFix& newLocation);
  void didUpdateHeading(const platform::HeadingReading& heading);
  void didFailWithError(const base::Error& error);

  // The page-script object literal of a fix: "{ timestamp: %.00f, ... }" with its fixed blanks.
  static std::string locationJSONRepresentation(const platform::LocationFix& fix);
  // The page-script object literal of an error: "{ code: %d, message: '%@'}", the description
  // escaped as string content.
  static std::string errorJSONRepresentation(const base::Error& error);

  platform::LocationManager& locationManager() { return *locationManager_; }
  const PTHeadingData* headingData() const { return headingData_.get(); }
  bool locationStarted() const { return locationStarted_; }

 private:
  void writeSetError(const base::Error& error);
  void sendHeadingError(std::string_view callbackId, int code);

  std::unique_ptr<platform::LocationManager> locationManager_;
  std::unique_ptr<PTHeadingData> headingData_;
  bool locationStarted_ = false;
  bool startedByPage_ = false;  // the running updates were started by a page
};

}  // namespace portico::plugins
