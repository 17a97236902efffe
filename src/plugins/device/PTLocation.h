#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "container/PTPlugin.h"
#include "platform/device/LocationManager.h"
#include "plugins/device/CallerWatches.h"
#include "plugins/device/PTHeadingData.h"

namespace portico::plugins {

// The error domain of the plug-in's own errors.
inline constexpr const char* kPTLocationErrorDomain = "kPTLocationErrorDomain";

// Continuous position fixes and compass headings for the pages (service
// "com.portico.geolocation"; the container also starts position updates at launch when
// "EnableLocation" is true). Fixes and position errors are pushed to the page functions
// "navigator.geolocation.setLocation(...)" and "navigator.geolocation.setError(...)" as object
// literals; headings answer their callback ids. The plug-in holds one location manager for its
// life.
// Each calling document (the page's or a frame's) has its own position watch, and the container's
// own start (a call bound to no document) is one more: the updates run while any watch does, a
// document's fixes go to that document only, and the container's go to the page shown. A
// document's stopLocation or end ends its own watch only, never another document's or the
// container's. A platform failure ends every watch. The compass has one watch (a later
// watchHeadingFilter sends the earlier one its final result) and one-shot requests; a document's
// stopHeading or end drops its own requests and watch only, and stops the compass once nobody
// asks for it. The caller is the one the container ran the action for (PTPlugin::caller). Main
// thread only.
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
  // The page script that reports `error` (logged).
  static std::string setErrorScript(const base::Error& error);
  void sendHeadingError(std::string_view callbackId, int code);
  // The position updates stop: no watch is left.
  void stopPositions();
  // Ties the compass requests of `caller` to its document (once per document); false when that
  // document has ended.
  bool tieHeadingCaller(const container::Caller& caller);
  // The document `document` ended: its compass requests go, and the compass stops when no
  // document asks for it any more.
  void headingCallerEnded(uint64_t document);
  // Drops the compass requests and the watch of `document` (0: the container's), unanswered.
  void dropHeadingRequests(uint64_t document);
  // Whether a compass request or watch is open.
  bool headingAskedFor() const;
  // Stops the compass for everyone: the watch gets its final result, the requests go.
  void stopCompass();

  std::unique_ptr<platform::LocationManager> locationManager_;
  std::unique_ptr<PTHeadingData> headingData_;
  bool locationStarted_ = false;
  CallerWatches positions_{*this, [this] { stopPositions(); }};
  // The documents with compass requests while the compass is in use.
  std::map<uint64_t, container::DocumentTie> headingCallers_;
};

}  // namespace portico::plugins
