/*
 * Turns the reports of one location manager into page scripts for positions and callback answers
 * for compass headings. Position watches live in positions_, which writes each fix or error to
 * them and calls stopPositions() through the closure it was given. Compass requests share
 * headingData_, made by the first request and dropped when the compass stops; its status decides
 * whether a request waits, is answered from the last heading or gets a failure. headingCallers_
 * ties the asking documents to that state, so that a document's end drops its requests. Stopping
 * the compass clears both together.
 */
#include "plugins/device/PTLocation.h"

#include <algorithm>

#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/JavaScriptString.h"
#include "container/PorticoViewController.h"
#include "platform/CocoaError.h"
#include "platform/device/DeviceProfile.h"
#include "platform/webview/WebView.h"
#include "plugins/common/PageOptions.h"
#include "plugins/common/ScriptNumbers.h"

namespace portico::plugins {
namespace {

using container::Answer;
using container::AnswerKind;
using container::CommandStatus;
using container::PluginResult;

// The heading error codes the page is answered with.
constexpr int kHeadingFailure = 0;
constexpr int kNoCompass = 20;

}  // namespace

PTLocation::PTLocation(const container::PluginContext& context) : PTPlugin(context) {
  locationManager_ = std::make_unique<platform::LocationManager>(context.platform.location);
  platform::LocationManagerDelegate delegate;
  delegate.didUpdateToLocation =
      [this](platform::LocationManager&, const platform::LocationFix& fix,
             const std::optional<platform::LocationFix>&) { didUpdateToLocation(fix); };
  delegate.didUpdateHeading = [this](platform::LocationManager&,
                                     const platform::HeadingReading& heading) {
    didUpdateHeading(heading);
  };
  delegate.didFailWithError = [this](platform::LocationManager&, const base::Error& error) {
    didFailWithError(error);
  };
  delegate.shouldDisplayHeadingCalibration = [](platform::LocationManager&) { return true; };
  locationManager_->setDelegate(std::move(delegate));
  registerAction("startLocation", &PTLocation::startLocation);
  registerAction("stopLocation", &PTLocation::stopLocation);
  registerAction("getCurrentHeading", &PTLocation::getCurrentHeading);
  registerAction("watchHeadingFilter", &PTLocation::watchHeadingFilter);
  registerAction("stopHeading", &PTLocation::stopHeading);
}

PTLocation::~PTLocation() {
  // The delegate's closures hold this object's address, so they are taken away before the stops; a
  // report arriving later then finds nothing to call.
  locationManager_->setDelegate({});
  locationManager_->stopUpdatingLocation();
  locationManager_->stopUpdatingHeading();
}

bool PTLocation::isLocationServicesEnabled() const {
  return locationManager_->locationServicesEnabled();
}

bool PTLocation::isAuthorized() const {
  switch (locationManager_->authorizationStatus()) {
    // An undecided status passes, so a start is not refused before the user has been asked.
    case platform::LocationAuthorizationStatus::NotDetermined:
    case platform::LocationAuthorizationStatus::AuthorizedAlways:
    // Authorized while in use is what the one-shot location plug-in asks for; without it here,
    // that plug-in's own request would lock this one out.
    case platform::LocationAuthorizationStatus::AuthorizedWhenInUse:
      return true;
    default:
      return false;
  }
}

bool PTLocation::hasHeadingSupport() const { return locationManager_->headingAvailable(); }

std::string PTLocation::locationJSONRepresentation(const platform::LocationFix& fix) {
  // The timestamp goes from seconds to whole milliseconds, so 12.5 becomes 12500, and the fix's
  // course is what the page sees as heading.
  return "{ timestamp: " + scriptFixed(fix.timestamp * 1000.0, 0) +
         ",                 coords: { latitude: " + scriptFixed(fix.latitude, 6) +
         ", longitude: " + scriptFixed(fix.longitude, 6) +
         ", altitude: " + scriptFixed(fix.altitude, 2) +
         ", heading: " + scriptFixed(fix.course, 2) + ", speed: " + scriptFixed(fix.speed, 2) +
         ", accuracy: " + scriptFixed(fix.horizontalAccuracy, 2) +
         ", altitudeAccuracy: " + scriptFixed(fix.verticalAccuracy, 2) + " }               }";
}

std::string PTLocation::errorJSONRepresentation(const base::Error& error) {
  // The description sits between single quotes in a script, so it is escaped; a raw quote in it
  // would end the string early and break the call.
  return "{ code: " + std::to_string(static_cast<int32_t>(error.code())) + ", message: '" +
         container::javaScriptStringContent(error.localizedDescription()) + "'}";
}

std::string PTLocation::setErrorScript(const base::Error& error) {
  const std::string literal = errorJSONRepresentation(error);
  container::containerLog(literal);
  return "navigator.geolocation.setError(" + literal + ");";
}

void PTLocation::startLocation(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = textArgument(arguments, 0);
  if (!isLocationServicesEnabled()) {
    // A true "forcePrompt" lets the start go on to the platform although location services are
    // off; a missing or false one ends here with error code 1.
    const base::Value* force = options.find("forcePrompt");
    if (force == nullptr || !force->boolValue()) {
      writeJavascriptFor(caller(),
                         setErrorScript(base::Error::withDescription(
                             kPTLocationErrorDomain, 1, "Location services is not enabled")));
      return;
    }
  }
  if (!isAuthorized()) {
    // The error code is the authorization status number itself. The domain does not reach the
    // page, because the literal holds just code and message.
    writeJavascriptFor(caller(), setErrorScript(base::Error::withDescription(
                                     platform::kCocoaErrorDomain,
                                     static_cast<int>(locationManager_->authorizationStatus()),
                                     "App is not authorized for Location Services")));
    return;
  }
  // The caller's own watch: the container's start at launch (no document's) is one that no
  // document's end or stop ends.
  if (!positions_.add(caller(), callbackId)) return;  // a document that has ended watches nothing
  locationManager_->startUpdatingLocation();
  locationStarted_ = true;
  // Filter and accuracy belong to the one shared manager: a later caller's values replace the
  // earlier ones for all watches, and an absent option leaves the current value as it is.
  if (const base::Value* filter = options.find("distanceFilter")) {
    locationManager_->setDistanceFilter(numberValue(*filter));
  }
  if (const base::Value* accuracy = options.find("desiredAccuracy")) {
    const int64_t metres = integerValue(*accuracy);
    double desired = platform::kLocationAccuracyThreeKilometers;
    // From 10 metres up, the constant chosen is no coarser than the request: 50 selects ten
    // metres, 100 selects a hundred metres, 2500 selects a kilometre, and 3000 or more keeps three
    // kilometres. Anything below 10, negative numbers included, selects the best accuracy.
    if (metres < 10) {
      desired = platform::kLocationAccuracyBest;
    } else if (metres < 100) {
      desired = platform::kLocationAccuracyNearestTenMeters;
    } else if (metres < 1000) {
      desired = platform::kLocationAccuracyHundredMeters;
    } else if (metres < 3000) {
      desired = platform::kLocationAccuracyKilometer;
    }
    locationManager_->setDesiredAccuracy(desired);
  }
}

void PTLocation::stopLocation(base::Array&, base::Dictionary&) {
  // The caller's watch ends; the updates go on for the other documents and the container.
  positions_.remove(caller());
  if (positions_.empty() && locationStarted_ && isLocationServicesEnabled()) {
    locationManager_->stopUpdatingLocation();
    locationStarted_ = false;
  }
}

void PTLocation::stopPositions() {
  // The flag makes a repeated call harmless: once the updates are marked stopped, the manager is
  // not called again.
  if (!locationStarted_) return;
  locationManager_->stopUpdatingLocation();
  locationStarted_ = false;
}

bool PTLocation::tieHeadingCaller(const container::Caller& caller) {
  // The container's own requests are never ended for a document.
  if (caller.isContainer() || headingCallers_.count(caller.document()) != 0) return true;
  // One tie covers all compass requests of a document. The closure captures the document's number
  // by value, because the caller reference may be gone when the document ends.
  container::DocumentTie tie =
      tieToCaller(caller, [this, ended = caller.document()] { headingCallerEnded(ended); });
  if (!tie) return false;
  headingCallers_.emplace(caller.document(), std::move(tie));
  return true;
}

void PTLocation::dropHeadingRequests(uint64_t document) {
  if (!headingData_) return;
  auto ofDocument = [document](const HeadingRequest& request) {
    return request.caller.document() == document;
  };
  // The erasure sends no answers, so a caller that owes the watch a final result must send it
  // before coming here, as stopHeading() does.
  std::erase_if(headingData_->headingCallbacks(), ofDocument);
  if (headingData_->headingFilter() && ofDocument(*headingData_->headingFilter())) {
    headingData_->setHeadingFilter(std::nullopt);
  }
}

void PTLocation::headingCallerEnded(uint64_t document) {
  // The number was passed by value, so it stays usable even if erasing the tie destroys the
  // closure that made this call.
  headingCallers_.erase(document);
  dropHeadingRequests(document);
  // Another document's requests, or the container's, keep the compass on.
  if (!headingData_ || !headingCallers_.empty() || headingAskedFor()) return;
  // Unlike stopCompass(), this sends no final result, since the requests of the ended document are
  // already dropped. Status 0 means that updates were not asked for, so there is nothing to stop.
  if (headingData_->headingStatus() != 0) locationManager_->stopUpdatingHeading();
  headingData_.reset();
}

bool PTLocation::headingAskedFor() const {
  return headingData_ &&
         (!headingData_->headingCallbacks().empty() || headingData_->headingFilter().has_value());
}

void PTLocation::didUpdateToLocation(const platform::LocationFix& newLocation) {
  positions_.write("navigator.geolocation.setLocation(" + locationJSONRepresentation(newLocation) +
                   ");");
}

void PTLocation::sendHeadingError(std::string_view callbackId, int code) {
  // The failure is marked by AnswerKind::Error; the status of the result itself stays OK, and its
  // message is an error object made from the code.
  PluginResult result = PluginResult::resultWithStatusMessageToErrorObject(CommandStatus::OK, code);
  answerCall(callbackId, result, AnswerKind::Error, Answer::Now);
}

void PTLocation::getCurrentHeading(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = textArgument(arguments, 0);
  if (!hasHeadingSupport()) {
    sendHeadingError(callbackId, kNoCompass);
    return;
  }
  if (!tieHeadingCaller(caller())) return;  // a document that has ended waits for nothing
  if (!headingData_) headingData_ = std::make_unique<PTHeadingData>();
  // The presence of the option counts, whatever its value. The flag belongs to the shared state,
  // so it keeps the compass running after the first heading for every caller.
  if (options.contains("repeats")) headingData_->setHeadingRepeats(true);
  headingData_->headingCallbacks().push_back({callbackId, caller()});
  const uint64_t status = headingData_->headingStatus();
  // With a heading at hand (2) or after a failure (3) the answer goes out at once. In status 0 or
  // 1 the request stays listed until didUpdateHeading() or didFailWithError() answers it.
  if (status == 2 || status == 3) {
    returnHeadingInfo(callbackId, false);
  } else {
    startHeadingWithFilter(0.2);
  }
}

void PTLocation::watchHeadingFilter(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = textArgument(arguments, 0);
  const base::Value* option = options.find("filter");
  const double filter = option ? numberValue(*option) : 0;
  if (!hasHeadingSupport()) {
    sendHeadingError(callbackId, kNoCompass);
    return;
  }
  if (!tieHeadingCaller(caller())) return;  // a document that has ended watches nothing
  if (!headingData_) headingData_ = std::make_unique<PTHeadingData>();
  if (headingData_->headingStatus() == 2) {
    const std::optional<HeadingRequest>& watch = headingData_->headingFilter();
    // The earlier watch gets the last heading with keep-callback off, which finishes its callback.
    // A repeated call with the same callback id skips this, since that callback stays in use.
    if (watch && watch->callbackId != callbackId) returnHeadingInfo(watch->callbackId, false);
  } else {
    startHeadingWithFilter(filter);
  }
  // The new watch is stored after the earlier one was answered, because `watch` above refers to
  // this same field.
  headingData_->setHeadingFilter(HeadingRequest{callbackId, caller()});
  // A compass already running did not pass through startHeadingWithFilter(), so the new filter has
  // to be set here to take effect.
  locationManager_->setHeadingFilter(filter);
}

void PTLocation::startHeadingWithFilter(double degrees) {
  const int orientation =
      context().platform.deviceProfile ? context().platform.deviceProfile->orientation() : 0;
  // The heading orientation changes only when the device reports one and the application's view
  // controller supports it, so headings follow an orientation the interface can take. Otherwise
  // the manager keeps its present setting.
  if (orientation != 0) {
    auto* root = dynamic_cast<container::PorticoViewController*>(appViewController().get());
    if (root != nullptr) {
      const std::vector<platform::InterfaceOrientation>& supported = root->supportedOrientations();
      if (std::find(supported.begin(), supported.end(),
                    static_cast<platform::InterfaceOrientation>(orientation)) != supported.end()) {
        locationManager_->setHeadingOrientation(orientation);
      }
    }
  }
  locationManager_->setHeadingFilter(degrees);
  locationManager_->startUpdatingHeading();
  // Status 1 makes the next heading count as the first one, which releases the waiting one-shot
  // requests.
  if (headingData_) headingData_->setHeadingStatus(1);
}

void PTLocation::returnHeadingInfo(std::string_view callbackId, bool keepCallback) {
  if (!headingData_) return;
  if (headingData_->headingStatus() == 3) {
    sendHeadingError(callbackId, kHeadingFailure);
    return;
  }
  // Before the first heading nothing is sent, so a watch stopped in status 1 ends without a final
  // result.
  if (headingData_->headingStatus() != 2 || !headingData_->headingInfo()) return;
  const platform::HeadingReading& heading = *headingData_->headingInfo();
  base::DictionaryRef message = base::Dictionary::make();
  message->set("timestamp", heading.timestamp * 1000.0);
  message->set("magneticHeading", heading.magneticHeading);
  // True north can be worked out only from a known position, so without running position updates
  // the page gets null instead of a misleading number.
  message->set("trueHeading",
               locationStarted_ ? base::Value(heading.trueHeading) : base::Value(nullptr));
  message->set("headingAccuracy", heading.headingAccuracy);
  PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value(message));
  result.setKeepCallback(keepCallback);
  answerCall(callbackId, result, AnswerKind::Success, Answer::Now);
}

void PTLocation::didUpdateHeading(const platform::HeadingReading& heading) {
  if (!headingData_) return;
  headingData_->setHeadingInfo(heading);
  if (headingData_->headingStatus() == 1) {
    // The status must change before the answers go out, because returnHeadingInfo() sends nothing
    // in status 1.
    headingData_->setHeadingStatus(2);
    std::vector<HeadingRequest> waiting;
    // Swapping empties the shared list first, so a request added while the answers go out cannot
    // disturb the loop.
    waiting.swap(headingData_->headingCallbacks());
    for (const HeadingRequest& request : waiting) returnHeadingInfo(request.callbackId, false);
    // With two one-shot requests, no "repeats" and no watch, both are answered and the compass
    // stops. The return is needed because stopCompass() has destroyed headingData_.
    if (!headingData_->headingRepeats() && !headingData_->headingFilter()) {
      stopCompass();
      return;
    }
  }
  if (const std::optional<HeadingRequest>& watch = headingData_->headingFilter()) {
    returnHeadingInfo(watch->callbackId, true);
  }
  // A heading that arrives after a failure moves status 3 back to 2, so later requests get a
  // reading again.
  headingData_->setHeadingStatus(2);
}

void PTLocation::stopHeading(base::Array&, base::Dictionary&) {
  if (!headingData_ || headingData_->headingStatus() == 0) return;
  // The caller's own watch gets its final result and its requests go; another document's, or
  // the container's, keep the compass on.
  const container::Caller stopping = caller();
  // This is a copy because dropHeadingRequests() may clear the stored watch. The final result must
  // precede that removal and any stop, since it is read from headingData_.
  const std::optional<HeadingRequest> watch = headingData_->headingFilter();
  if (watch && watch->caller == stopping) returnHeadingInfo(watch->callbackId, false);
  headingCallers_.erase(stopping.document());
  dropHeadingRequests(stopping.document());
  if (headingAskedFor() || !headingCallers_.empty()) return;
  // No watch is left at this point, so stopCompass() sends no second final result.
  stopCompass();
}

void PTLocation::stopCompass() {
  if (!headingData_ || headingData_->headingStatus() == 0) return;
  if (std::optional<HeadingRequest> watch = headingData_->headingFilter()) {
    // The final result needs the status and the last heading, so it goes out before headingData_
    // is reset. One-shot requests still listed are dropped unanswered.
    returnHeadingInfo(watch->callbackId, false);
    headingData_->setHeadingFilter(std::nullopt);
  }
  locationManager_->stopUpdatingHeading();
  headingData_.reset();
  headingCallers_.clear();
}

void PTLocation::didFailWithError(const base::Error& error) {
  if (error.code() == platform::kLocationErrorHeadingFailure) {
    if (headingData_) {
      if (headingData_->headingStatus() == 1) {
        std::vector<HeadingRequest> waiting;
        waiting.swap(headingData_->headingCallbacks());
        for (const HeadingRequest& request : waiting) {
          sendHeadingError(request.callbackId, kHeadingFailure);
        }
      } else if (const std::optional<HeadingRequest>& watch = headingData_->headingFilter()) {
        sendHeadingError(watch->callbackId, kHeadingFailure);
      }
      // The failure is remembered: a later getCurrentHeading() is answered with it at once, while
      // a later watchHeadingFilter() starts the compass again.
      headingData_->setHeadingStatus(3);
    }
  } else if (error.code() > 2) {
    // Position codes above 2 reach the page as 0, with domain and user info kept: 5 becomes 0,
    // while 1 passes unchanged below.
    positions_.write(setErrorScript(base::Error(error.domain(), 0, error.userInfo())));
  } else {
    positions_.write(setErrorScript(error));
  }
  // Every failure ends the updates, and with them every watch, the container's too.
  locationManager_->stopUpdatingLocation();
  // Clearing the flag before the watches means that a stopPositions() call made by positions_
  // returns at once. It also turns trueHeading to null in later heading answers.
  locationStarted_ = false;
  positions_.clear();
}

}  // namespace portico::plugins
