/*
 * Turns the callbacks of a location manager's delegate into four public vectors, each in order of
 * arrival, so that a test can run its loop and then check what was reported.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/Error.h"
#include "platform/device/LocationManager.h"

namespace portico::testing {

// Records what location managers are told: a fixture's mix-in. Test thread only.
class LocationRecorder {
 public:
  using LocationFix = platform::LocationFix;
  using HeadingReading = platform::HeadingReading;
  using LocationService = platform::LocationService;
  using LocationManager = platform::LocationManager;
  using LocationManagerDelegate = platform::LocationManagerDelegate;
  using LocationAuthorizationStatus = platform::LocationAuthorizationStatus;

  // A manager on `service` whose delegate records here.
  std::unique_ptr<LocationManager> managerOn(std::shared_ptr<LocationService> service) {
    auto manager = std::make_unique<LocationManager>(std::move(service));
    LocationManagerDelegate delegate;
    // The callbacks hold a bare pointer to this recorder, so it must stay in place and outlive
    // their last call; as a fixture's base it outlasts managers local to a test body.
    delegate.didUpdateToLocation = [this](LocationManager&, const LocationFix& fix,
                                          const std::optional<LocationFix>&) {
      fixes.push_back(fix);
    };
    delegate.didUpdateHeading = [this](LocationManager&, const HeadingReading& heading) {
      headings.push_back(heading);
    };
    delegate.didFailWithError = [this](LocationManager&, const base::Error& e) {
      errors.push_back(e);
    };
    delegate.didChangeAuthorizationStatus = [this](LocationManager&,
                                                   LocationAuthorizationStatus status) {
      statuses.push_back(status);
    };
    manager->setDelegate(std::move(delegate));
    return manager;
  }

  // Managers made by one recorder share these lists and nothing here empties them, so sizes count
  // from the fixture's construction, not from the latest managerOn().
  std::vector<LocationFix> fixes;
  std::vector<HeadingReading> headings;
  std::vector<base::Error> errors;
  std::vector<LocationAuthorizationStatus> statuses;
};

}  // namespace portico::testing
