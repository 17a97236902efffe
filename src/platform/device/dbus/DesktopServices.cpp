/*
 * Connects the location and sound services to clients that talk to desktop services over D-Bus.
 * Requests go out through closures handed to the service, and fixes, headings, authorization
 * changes and errors come back through callbacks that hold the location service weakly. Those
 * closures hold the strong references that keep the clients alive after these functions return.
 * Vibration needs no way back, so its closure only triggers the vibrator.
 */
#include "platform/device/dbus/DesktopServices.h"

#include <chrono>
#include <memory>

#include "platform/device/ProfileLocationService.h"
#include "platform/device/SystemSound.h"
#include "platform/device/dbus/FeedbackdVibrator.h"
#include "platform/device/dbus/GeoClueClient.h"
#include "platform/device/dbus/SensorProxyCompass.h"

namespace portico::platform {
namespace {

// Wall-clock seconds with a fraction, the same scale as the timestamps GeoClueClient puts on its
// fixes, so headings and fixes can be compared in time.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The service must already be owned by a shared_ptr, or shared_from_this() throws. A strong
// pointer in the callbacks would close a cycle: service, closure, client, callback, service.
void useDesktopLocation(ProfileLocationService& location, const std::string& desktopId,
                        int agentWaitMs) {
  // The sources live as long as the service (its live sources own them) and reach it only while
  // it lives.
  std::weak_ptr<ProfileLocationService> weak =
      std::static_pointer_cast<ProfileLocationService>(location.shared_from_this());
  // A source that the profile names keeps its slot here empty.
  ProfileLocationService::LiveSources live;
  if (!location.namesLocationSource()) {
    location.setSourceName("GeoClue");
    GeoClueClient::Callbacks callbacks;
    callbacks.location = [weak](const LocationFix& fix) {
      if (auto service = weak.lock()) service->deliverLocation(fix);
    };
    callbacks.started = [weak] {
      // GeoClue (and its agent) letting the application in is the user's permission.
      auto service = weak.lock();
      // The client reports a start after each restart too, for instance when the accuracy level
      // changes. Only an undecided status is raised, so a status already settled is not
      // overwritten.
      if (service && service->authorizationStatus() == LocationAuthorizationStatus::NotDetermined) {
        service->setAuthorization(LocationAuthorizationStatus::AuthorizedWhenInUse);
      }
    };
    callbacks.failed = [weak](GeoClueClient::Failure failure, const std::string& message) {
      auto service = weak.lock();
      if (!service) return;
      // Only a refusal changes the authorization. The other failures deliver an error and leave
      // the status as it was, so a later successful start can still settle it.
      switch (failure) {
        case GeoClueClient::Failure::kNotAuthorized:
          service->setAuthorization(LocationAuthorizationStatus::Denied);
          service->deliverError(base::Error::withDescription(
              kLocationErrorDomain, kLocationErrorDenied,
              "The location service does not allow this application: " + message));
          break;
        case GeoClueClient::Failure::kNoService:
          service->deliverError(base::Error::withDescription(
              kLocationErrorDomain, kLocationErrorLocationUnknown,
              "There is no location service (GeoClue) on this machine"));
          break;
        case GeoClueClient::Failure::kNoAgent:
          service->deliverError(base::Error::withDescription(
              kLocationErrorDomain, kLocationErrorLocationUnknown,
              "Nobody could allow this application to use the location: " + message));
          break;
        case GeoClueClient::Failure::kFailed:
          service->deliverError(
              base::Error::withDescription(kLocationErrorDomain, kLocationErrorLocationUnknown,
                                           "The location service failed: " + message));
          break;
      }
    };
    // Shared rather than unique ownership, because a std::function needs a closure that can be
    // copied.
    auto client = std::make_shared<GeoClueClient>(desktopId, std::move(callbacks), agentWaitMs);
    live.location = [client](bool wanted, double accuracy) { client->setWanted(wanted, accuracy); };
  }
  if (!location.namesHeadingSource()) {
    SensorProxyCompass::Callbacks callbacks;
    callbacks.availability = [weak](bool available) {
      auto service = weak.lock();
      if (!service) return;
      service->setHeadingAvailable(available);
      // The availability is recorded in either case, but losing an unused compass is no error to
      // anybody.
      if (!available && service->headingWanted()) {
        service->deliverError(base::Error::withDescription(
            kLocationErrorDomain, kLocationErrorHeadingFailure, "The compass went away"));
      }
    };
    callbacks.heading = [weak](double degrees) {
      if (auto service = weak.lock()) {
        // The compass knows no declination, nor how accurate it is: the true heading and the
        // accuracy are not known.
        service->deliverHeading(HeadingReading{secondsNow(), degrees, -1, -1});
      }
    };
    auto compass = std::make_shared<SensorProxyCompass>(std::move(callbacks));
    live.heading = [compass](bool wanted) { compass->setWanted(wanted); };
  }
  location.setLiveSources(std::move(live));
}

void useDesktopVibration(SystemSound& sound, const std::string& appId) {
  // The closure is the only owner left once this returns, so the vibrator lives as long as the
  // closure does.
  auto vibrator = std::make_shared<FeedbackdVibrator>(appId);
  sound.setVibrator([vibrator] { vibrator->vibrate(); });
}

}  // namespace portico::platform
