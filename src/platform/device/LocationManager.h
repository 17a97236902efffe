#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {

class RunLoop;
class Timer;

// The platform's domain of location errors and its codes.
inline constexpr const char* kLocationErrorDomain = "kCLErrorDomain";
inline constexpr int64_t kLocationErrorLocationUnknown = 0;
inline constexpr int64_t kLocationErrorDenied = 1;
inline constexpr int64_t kLocationErrorNetwork = 2;
inline constexpr int64_t kLocationErrorHeadingFailure = 3;
// The user-info key (value true) of a kLocationErrorLocationUnknown that is a failure for now
// only: the source goes on looking, and a position may still come.
inline constexpr const char* kLocationErrorStillLookingKey = "PorticoLocationStillLooking";
// How long a manager's position updates may go without a fix before its delegate hears, once,
// that the location is unknown for now (kLocationErrorLocationUnknown with
// kLocationErrorStillLookingKey), whatever the source: a source may run and never find a
// position (a receiver without a view of the sky, an unreachable web source).
inline constexpr double kLocationFixWaitSeconds = 30;

// Desired accuracies, in metres (best: as good as the source gives).
inline constexpr double kLocationAccuracyBest = -1;
inline constexpr double kLocationAccuracyNearestTenMeters = 10;
inline constexpr double kLocationAccuracyHundredMeters = 100;
inline constexpr double kLocationAccuracyKilometer = 1000;
inline constexpr double kLocationAccuracyThreeKilometers = 3000;
// A distance or heading filter that lets every update through.
inline constexpr double kLocationFilterNone = -1;

// Whether the application may use the location, with the platform's values.
enum class LocationAuthorizationStatus : int {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  AuthorizedAlways = 3,
  AuthorizedWhenInUse = 4,
};

// One position fix. Negative accuracies, course or speed mean "not known".
struct LocationFix {
  double timestamp = 0;           // seconds since 1970-01-01 UTC
  double latitude = 0;            // degrees
  double longitude = 0;           // degrees
  double altitude = 0;            // metres
  double course = -1;             // degrees from true north
  double speed = -1;              // metres per second
  double horizontalAccuracy = 0;  // metres
  double verticalAccuracy = -1;   // metres
};

// One compass reading.
struct HeadingReading {
  double timestamp = 0;        // seconds since 1970-01-01 UTC
  double magneticHeading = 0;  // degrees
  double trueHeading = 0;      // degrees; negative when not known
  double headingAccuracy = 0;  // degrees; negative when not known
};

class LocationManager;

// The device's position and compass, shared by the process (Platform::location): whether location
// services are on, the application's authorization, whether there is a compass, and the fixes and
// headings its source produces, handed to every manager that is updating. Subclasses are the
// sources: ProfileLocationService (the device profile's replayed files and gpsd, else the
// desktop's services) and, in tests, FakeLocationService. Main thread only (the loop's thread).
class LocationService : public std::enable_shared_from_this<LocationService> {
 public:
  explicit LocationService(std::shared_ptr<RunLoop> loop);
  virtual ~LocationService();
  LocationService(const LocationService&) = delete;
  LocationService& operator=(const LocationService&) = delete;

  bool locationServicesEnabled() const { return servicesEnabled_; }
  LocationAuthorizationStatus authorizationStatus() const { return authorization_; }
  bool headingAvailable() const { return headingAvailable_; }
  // Asks for use while the application is in use: a status not yet determined becomes
  // AuthorizedWhenInUse, and every manager is told; any other status stays.
  void requestWhenInUseAuthorization();

  // What the position source is called in messages ("GeoClue", "gpsd"); "the location source"
  // until set.
  const std::string& sourceName() const { return sourceName_; }
  void setSourceName(std::string name) { sourceName_ = std::move(name); }

  // The latest fix / heading the source produced, if any.
  const std::optional<LocationFix>& latestLocation() const { return latestLocation_; }
  const std::optional<HeadingReading>& latestHeading() const { return latestHeading_; }

  RunLoop& loop() const { return *loop_; }

  // What the managers ask for now: whether any is updating the position / the heading, and the
  // finest desired accuracy (metres, kLocationAccuracyBest below every other) among those
  // updating the position (kLocationAccuracyThreeKilometers when none is).
  bool locationWanted() const;
  bool headingWanted() const;
  double wantedAccuracy() const;

 protected:
  void setLocationServicesEnabled(bool enabled) { servicesEnabled_ = enabled; }
  void setHeadingAvailable(bool available) { headingAvailable_ = available; }
  // Sets the status and tells every manager when it changed.
  void setAuthorizationStatus(LocationAuthorizationStatus status);
  // A new fix / heading from the source: kept as the latest and handed to the updating managers.
  void deliverLocation(const LocationFix& fix);
  void deliverHeading(const HeadingReading& heading);
  // A failure of the source: told to every manager that is updating (a heading failure only to
  // those updating the heading).
  void deliverError(const base::Error& error);

  // Called after what the managers ask for may have changed: a manager started or stopped
  // updates, changed its desired accuracy or went away. Sources that run only while asked start
  // and stop here; the call must not deliver anything to the managers before it returns.
  virtual void demandChanged() {}

 private:
  friend class LocationManager;
  void attach(LocationManager* manager);
  void detach(LocationManager* manager);
  // The managers alive now (the list may change during a delivery).
  std::vector<LocationManager*> managers() const { return managers_; }
  bool isAttached(LocationManager* manager) const;

  std::shared_ptr<RunLoop> loop_;
  std::string sourceName_ = "the location source";
  bool servicesEnabled_ = true;
  bool headingAvailable_ = false;
  LocationAuthorizationStatus authorization_ = LocationAuthorizationStatus::NotDetermined;
  std::optional<LocationFix> latestLocation_;
  std::optional<HeadingReading> latestHeading_;
  std::vector<LocationManager*> managers_;
};

// What a location manager tells its owner. Optional: an empty member is not called. The manager
// may be destroyed inside any call.
struct LocationManagerDelegate {
  // New fixes, oldest first (the list form; when set, the single form below is not called).
  std::function<void(LocationManager&, const std::vector<LocationFix>& locations)>
      didUpdateLocations;
  // A new fix and the one delivered before it, if any.
  std::function<void(LocationManager&, const LocationFix& newLocation,
                     const std::optional<LocationFix>& oldLocation)>
      didUpdateToLocation;
  std::function<void(LocationManager&, const HeadingReading& heading)> didUpdateHeading;
  std::function<void(LocationManager&, const base::Error& error)> didFailWithError;
  std::function<void(LocationManager&, LocationAuthorizationStatus status)>
      didChangeAuthorizationStatus;
  // Whether the platform may show its compass calibration screen (never shown here).
  std::function<bool(LocationManager&)> shouldDisplayHeadingCalibration;
};

// One client's view of the location service: start and stop position and heading updates, with a
// distance filter (a fix closer than it to the last one delivered is held back), a desired
// accuracy (kept; the sources give what they have), a heading filter (a heading that moved less
// than it is held back) and the heading's reference orientation. A manager that starts updating
// receives the service's latest fix (or heading) at once, posted on the loop, then each new one;
// the filters count from that first one. Position updates that have had neither a fix nor a
// failure kLocationFixWaitSeconds after they started fail once with a location unknown for now
// (kLocationErrorStillLookingKey) and go on.
// Main thread only.
class LocationManager {
 public:
  explicit LocationManager(std::shared_ptr<LocationService> service);
  ~LocationManager();
  LocationManager(const LocationManager&) = delete;
  LocationManager& operator=(const LocationManager&) = delete;

  void setDelegate(LocationManagerDelegate delegate) { delegate_ = std::move(delegate); }

  bool locationServicesEnabled() const { return service_->locationServicesEnabled(); }
  bool headingAvailable() const { return service_->headingAvailable(); }
  LocationAuthorizationStatus authorizationStatus() const {
    return service_->authorizationStatus();
  }
  void requestWhenInUseAuthorization() { service_->requestWhenInUseAuthorization(); }

  void startUpdatingLocation();
  void stopUpdatingLocation();
  bool isUpdatingLocation() const { return updatingLocation_; }
  void startUpdatingHeading();
  void stopUpdatingHeading();
  bool isUpdatingHeading() const { return updatingHeading_; }

  // Metres; kLocationFilterNone (the default) lets every fix through.
  double distanceFilter() const { return distanceFilter_; }
  void setDistanceFilter(double metres) { distanceFilter_ = metres; }
  // Metres; kLocationAccuracyBest by default.
  double desiredAccuracy() const { return desiredAccuracy_; }
  void setDesiredAccuracy(double metres);
  // Degrees; 1 by default, kLocationFilterNone lets every heading through.
  double headingFilter() const { return headingFilter_; }
  void setHeadingFilter(double degrees) { headingFilter_ = degrees; }
  // The device orientation headings refer to (1 portrait, the default, to 6 face down).
  int headingOrientation() const { return headingOrientation_; }
  void setHeadingOrientation(int orientation) { headingOrientation_ = orientation; }

  // The last fix delivered to this manager, if any.
  const std::optional<LocationFix>& location() const { return lastLocation_; }
  const std::optional<HeadingReading>& heading() const { return lastHeading_; }

  // Distance in metres between two fixes on a sphere of the earth's mean radius.
  static double distanceBetween(const LocationFix& a, const LocationFix& b);

 private:
  friend class LocationService;
  void receiveLocation(const LocationFix& fix);
  void receiveHeading(const HeadingReading& heading);
  void receiveError(const base::Error& error);
  void receiveAuthorization(LocationAuthorizationStatus status);
  // The position updates had no fix within kLocationFixWaitSeconds: tells the delegate so.
  void fixWaitEnded();

  std::shared_ptr<LocationService> service_;
  LocationManagerDelegate delegate_;
  bool updatingLocation_ = false;
  bool updatingHeading_ = false;
  double distanceFilter_ = kLocationFilterNone;
  double desiredAccuracy_ = kLocationAccuracyBest;
  double headingFilter_ = 1;
  int headingOrientation_ = 1;
  std::optional<LocationFix> lastLocation_;
  std::optional<HeadingReading> lastHeading_;
  // Runs from the start of the position updates until their first fix or failure.
  std::unique_ptr<Timer> fixWait_;
  // Cancels the posted first deliveries when the manager goes.
  WeakFactory<LocationManager> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::platform
