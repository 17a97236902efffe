/*
 * Answers page requests for the device's position through one location manager at a time. A
 * request that passes the services check joins requests_ and replaces the manager with a new one,
 * whose delegate lambdas bring fixes and failures back into this object. A fix is turned into
 * text, sent to the waiting callbacks and ends their wait; an error ends it too, unless a fix may
 * still come. The callback ids are read from requests_ when an answer is sent, so a request that
 * joined under an earlier manager is answered through the current one.
 */
#include "plugins/device/ZFLocation.h"

#include <charconv>

#include "platform/device/DeviceProfile.h"
#include "plugins/common/PageOptions.h"
#include "plugins/common/ScriptNumbers.h"

namespace portico::plugins {
namespace {

// The system version read as a floating-point number ("8.4" is 8.4, "7.1.2" is 7.1).
double versionNumber(const std::string& version) {
  // Stays 0 when the text does not start with a number, which the caller then treats as older than
  // 8.0.
  double number = 0;
  std::from_chars(version.data(), version.data() + version.size(), number);
  return number;
}

}  // namespace

ZFLocation::ZFLocation(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("getCurrentLocation", &ZFLocation::getCurrentLocation);
}

ZFLocation::~ZFLocation() {
  // The delegate's lambdas capture this, so they are detached before the members go.
  if (locationManager_) locationManager_->setDelegate({});
}

void ZFLocation::getCurrentLocation(base::Array& arguments, base::Dictionary&) {
  const std::string callbackId = textArgument(arguments, 0);
  const std::shared_ptr<platform::LocationService>& service = context().platform.location;
  if (!service->locationServicesEnabled()) {
    // The refusal is this request's; the ones waiting already go on waiting.
    answerCall(callbackId,
               container::PluginResult::resultWithStatus(
                   container::CommandStatus::Error, base::Value(std::string(kServicesOffText))),
               container::AnswerKind::Error, container::Answer::Now);
    return;
  }
  if (!requests_.add(caller(), callbackId)) return;  // a document that has ended waits for nothing
  // The old manager lives until the assignment below has built its successor; without its delegate
  // it can no longer report here.
  if (locationManager_) locationManager_->setDelegate({});
  locationManager_ = std::make_unique<platform::LocationManager>(service);
  platform::LocationManagerDelegate delegate;
  delegate.didUpdateLocations = [this](platform::LocationManager&,
                                       const std::vector<platform::LocationFix>& fixes) {
    // An empty batch is skipped because back() needs an element; of several fixes only the last is
    // used.
    if (!fixes.empty()) didUpdateLocation(fixes.back());
  };
  delegate.didUpdateToLocation =
      [this](platform::LocationManager&, const platform::LocationFix& fix,
             const std::optional<platform::LocationFix>&) { didUpdateLocation(fix); };
  delegate.didChangeAuthorizationStatus = [this](platform::LocationManager& manager,
                                                 platform::LocationAuthorizationStatus status) {
    if (status == platform::LocationAuthorizationStatus::AuthorizedAlways ||
        status == platform::LocationAuthorizationStatus::AuthorizedWhenInUse) {
      // Updates are also started below without waiting for the user's decision, so a grant that
      // comes later starts them again. Other statuses leave the requests waiting.
      manager.startUpdatingLocation();
    }
  };
  delegate.didFailWithError = [this](platform::LocationManager&, const base::Error& error) {
    // The updates go on: a location that is only unknown for now may still come.
    const bool mayStillCome =
        error.domain() == platform::kLocationErrorDomain &&
        error.code() == platform::kLocationErrorLocationUnknown && error.userInfo() &&
        error.userInfo()->get(platform::kLocationErrorStillLookingKey) == base::Value(true);
    errorCallBack(error.localizedDescription(), mayStillCome);
  };
  locationManager_->setDelegate(std::move(delegate));
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyHundredMeters);
  const std::shared_ptr<platform::DeviceProfile>& device = context().platform.deviceProfile;
  // Compared as numbers, so "10.0" counts as newer than 8.0. With "7.1", or without a device
  // profile, no permission is requested and updates start directly.
  if (device && versionNumber(device->systemVersion()) >= 8.0) {
    locationManager_->requestWhenInUseAuthorization();
  }
  locationManager_->startUpdatingLocation();
}

void ZFLocation::didUpdateLocation(const platform::LocationFix& fix) {
  latitude_ = scriptFixed(fix.latitude, 6);
  longitude_ = scriptFixed(fix.longitude, 6);
  // The keys are unquoted, so a strict JSON parser rejects this text. It must be sent before
  // requests_ is cleared, or no callback would be found.
  successCallBack("{result:{latitude:" + latitude_ + ",longitude:" + longitude_ + "}}");
  // Answered: nothing waits any more.
  requests_.clear();
  if (locationManager_) locationManager_->stopUpdatingLocation();
}

void ZFLocation::stopUpdates() {
  if (!locationManager_) return;
  // Detached first, so that stopping cannot call back into this object. The last coordinates
  // remain readable afterwards.
  locationManager_->setDelegate({});
  locationManager_->stopUpdatingLocation();
  locationManager_.reset();
}

// Leaves requests_ filled; the caller clears it, whereas errorCallBack does so itself after a
// final error.
void ZFLocation::successCallBack(std::string_view text) {
  container::PluginResult result = container::PluginResult::resultWithStatus(
      container::CommandStatus::OK, base::Value(std::string(text)));
  for (const std::string& request : requests_.callbackIds()) {
    answerCall(request, result, container::AnswerKind::Success, container::Answer::Now);
  }
}

void ZFLocation::errorCallBack(std::string_view text, bool keepCallback) {
  container::PluginResult result = container::PluginResult::resultWithStatus(
      container::CommandStatus::Error, base::Value(std::string(text)));
  // Set before the loop because the same result goes to each request.
  result.setKeepCallback(keepCallback);
  for (const std::string& request : requests_.callbackIds()) {
    answerCall(request, result, container::AnswerKind::Error, container::Answer::Now);
  }
  // A final error is each request's one answer: none waits for a fix any more.
  if (!keepCallback) requests_.clear();
}

}  // namespace portico::plugins
