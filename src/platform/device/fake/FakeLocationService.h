#pragma once

#include "platform/device/LocationManager.h"

namespace portico::platform {

// A location service a test scripts: it sets the switches and hands fixes, headings and failures
// to the managers itself. Main thread only.
class FakeLocationService final : public LocationService {
 public:
  using LocationService::LocationService;

  using LocationService::deliverError;
  using LocationService::deliverHeading;
  using LocationService::deliverLocation;
  using LocationService::setAuthorizationStatus;
  using LocationService::setHeadingAvailable;
  using LocationService::setLocationServicesEnabled;
};

}  // namespace portico::platform
