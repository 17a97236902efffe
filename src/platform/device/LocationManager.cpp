/*
 * Shares one source of positions and headings among many managers. What the source reports enters
 * through the service's deliver methods and goes to each attached manager, which drops it when it
 * is not updating or its filter holds it back, and otherwise calls its delegate. Demand flows the
 * other way: a manager changes its own flags first and then calls demandChanged(), and the
 * service's wanted methods work out the total from those flags. Managers are held as bare
 * pointers, attached on construction and detached on destruction, so calls made later or in a loop
 * first check that the manager still exists.
 */
#include "platform/device/LocationManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/Log.h"
#include "base/Number.h"
#include "base/Value.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

// Runs `fn` on `loop` unless the manager behind `alive` is gone by then.
void postWhileAlive(RunLoop& loop, std::weak_ptr<LocationManager> weak, std::function<void()> fn) {
  // The callers' `fn` holds a bare manager pointer, so the check has to happen when the task runs,
  // not when it is posted.
  loop.post([weak = std::move(weak), fn = std::move(fn)] {
    if (weak.lock()) fn();
  });
}

}  // namespace

LocationService::LocationService(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}

LocationService::~LocationService() = default;

void LocationService::requestWhenInUseAuthorization() {
  // A status that is already decided, a refusal included, is left as it is.
  if (authorization_ == LocationAuthorizationStatus::NotDetermined) {
    setAuthorizationStatus(LocationAuthorizationStatus::AuthorizedWhenInUse);
  }
}

void LocationService::setAuthorizationStatus(LocationAuthorizationStatus status) {
  if (status == authorization_) return;
  authorization_ = status;
  // Told on the loop's next turn, as the platform tells it after the user answered.
  for (LocationManager* manager : managers()) {
    // The status is captured by value, so two quick changes are reported as two different statuses
    // rather than the last one twice.
    postWhileAlive(*loop_, manager->alive_.weak(),
                   [manager, status] { manager->receiveAuthorization(status); });
  }
}

void LocationService::deliverLocation(const LocationFix& fix) {
  // Kept even if no manager wants it now: startUpdatingLocation() hands it to a manager that
  // starts later.
  latestLocation_ = fix;
  for (LocationManager* manager : managers()) {
    // An earlier manager's delegate may have destroyed this one during the loop, so it is looked
    // up again before the call.
    if (isAttached(manager)) manager->receiveLocation(fix);
  }
}

void LocationService::deliverHeading(const HeadingReading& heading) {
  latestHeading_ = heading;
  for (LocationManager* manager : managers()) {
    if (isAttached(manager)) manager->receiveHeading(heading);
  }
}

void LocationService::deliverError(const base::Error& error) {
  for (LocationManager* manager : managers()) {
    if (isAttached(manager)) manager->receiveError(error);
  }
}

void LocationService::attach(LocationManager* manager) { managers_.push_back(manager); }

void LocationService::detach(LocationManager* manager) {
  managers_.erase(std::remove(managers_.begin(), managers_.end(), manager), managers_.end());
}

bool LocationService::locationWanted() const {
  return std::any_of(managers_.begin(), managers_.end(),
                     [](const LocationManager* m) { return m->updatingLocation_; });
}

bool LocationService::headingWanted() const {
  return std::any_of(managers_.begin(), managers_.end(),
                     [](const LocationManager* m) { return m->updatingHeading_; });
}

// The smallest distance wins: managers asking for 100 and 10 metres give 10. Idle managers are
// skipped, and with none updating the result is three kilometres, the coarsest it can be.
double LocationService::wantedAccuracy() const {
  double finest = kLocationAccuracyThreeKilometers;
  for (const LocationManager* manager : managers_) {
    if (!manager->updatingLocation_) continue;
    // "Best" is negative: anything below ten metres asks for the best the source has.
    finest = std::min(finest, std::max(manager->desiredAccuracy_, kLocationAccuracyBest));
  }
  return finest;
}

bool LocationService::isAttached(LocationManager* manager) const {
  return std::find(managers_.begin(), managers_.end(), manager) != managers_.end();
}

LocationManager::LocationManager(std::shared_ptr<LocationService> service)
    : service_(std::move(service)) {
  PORTICO_ASSERT_ON_LOOP(service_->loop());
  service_->attach(this);
}

LocationManager::~LocationManager() {
  // Detaching comes first so that demandChanged() no longer counts this manager in the service's
  // totals.
  service_->detach(this);
  if (updatingLocation_ || updatingHeading_) service_->demandChanged();
}

void LocationManager::startUpdatingLocation() {
  if (updatingLocation_) return;
  updatingLocation_ = true;
  // The distance filter counts from the first fix of these updates.
  lastLocation_.reset();
  // The wait ends with the first fix or position error; otherwise fixWaitEnded() tells the
  // delegate that nothing has been found yet.
  fixWait_ =
      service_->loop().postDelayed(seconds(kLocationFixWaitSeconds), [this] { fixWaitEnded(); });
  // A fix the service already has is passed on in a later turn, so the delegate is not called from
  // inside this method. The flag is tested again because updates may have been stopped in between.
  postWhileAlive(service_->loop(), alive_.weak(), [this] {
    if (updatingLocation_ && service_->latestLocation())
      receiveLocation(*service_->latestLocation());
  });
  service_->demandChanged();
}

void LocationManager::stopUpdatingLocation() {
  if (!updatingLocation_) return;
  updatingLocation_ = false;
  fixWait_.reset();
  service_->demandChanged();
}

void LocationManager::setDesiredAccuracy(double metres) {
  desiredAccuracy_ = metres;
  // An idle manager does not count in wantedAccuracy(), so its change alters no demand until it
  // starts.
  if (updatingLocation_) service_->demandChanged();
}

void LocationManager::startUpdatingHeading() {
  if (updatingHeading_) return;
  updatingHeading_ = true;
  // Without a previous heading the filter cannot apply, so the first reading after a start is
  // reported.
  lastHeading_.reset();
  postWhileAlive(service_->loop(), alive_.weak(), [this] {
    if (updatingHeading_ && service_->latestHeading()) receiveHeading(*service_->latestHeading());
  });
  service_->demandChanged();
}

void LocationManager::stopUpdatingHeading() {
  if (!updatingHeading_) return;
  updatingHeading_ = false;
  service_->demandChanged();
}

// Great-circle distance in metres by the haversine formula, on a sphere of the Earth's mean
// radius. One degree of latitude comes to about 111195 m.
double LocationManager::distanceBetween(const LocationFix& a, const LocationFix& b) {
  constexpr double kEarthRadius = 6371008.8;
  constexpr double kRadians = std::numbers::pi / 180;
  const double dLat = (b.latitude - a.latitude) * kRadians;
  const double dLon = (b.longitude - a.longitude) * kRadians;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.latitude * kRadians) * std::cos(b.latitude * kRadians) *
                       std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can lift the root just above 1 for opposite points, where asin would give NaN.
  return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

void LocationManager::receiveLocation(const LocationFix& fix) {
  if (!updatingLocation_) return;
  // Any fix ends the wait, even one that the distance filter then holds back.
  fixWait_.reset();
  // The distance is measured from the last reported fix, not the last received one, so slow
  // movement adds up. With a filter of 10 m and fixes at 0, 4, 8 and 12 m along a line, those at 0
  // and 12 are reported.
  if (lastLocation_ && distanceFilter_ > 0 &&
      distanceBetween(*lastLocation_, fix) < distanceFilter_) {
    return;
  }
  std::optional<LocationFix> old = lastLocation_;
  lastLocation_ = fix;
  // The delegate may destroy the manager: the calls use copies.
  if (auto list = delegate_.didUpdateLocations) {
    // The list callback takes precedence; the older and newer fix pair is reported only when no
    // list callback is set.
    list(*this, std::vector<LocationFix>{fix});
  } else if (auto single = delegate_.didUpdateToLocation) {
    single(*this, fix, old);
  }
}

void LocationManager::receiveHeading(const HeadingReading& heading) {
  if (!updatingHeading_) return;
  if (lastHeading_ && headingFilter_ > 0) {
    double moved =
        std::fabs(std::fmod(heading.magneticHeading - lastHeading_->magneticHeading, 360.0));
    // Takes the shorter way round the circle: from 350 to 10 degrees the difference is 340, which
    // becomes 20.
    moved = std::min(moved, 360.0 - moved);
    if (moved < headingFilter_) return;
  }
  lastHeading_ = heading;
  if (auto report = delegate_.didUpdateHeading) report(*this, heading);
}

void LocationManager::receiveError(const base::Error& error) {
  const bool headingError =
      error.domain() == kLocationErrorDomain && error.code() == kLocationErrorHeadingFailure;
  // A heading failure concerns only managers that update headings. Any other error reaches a
  // manager with either kind of update on.
  if (headingError ? !updatingHeading_ : !(updatingLocation_ || updatingHeading_)) return;
  // A failure of the position source answers the wait for a fix.
  if (!headingError) fixWait_.reset();
  if (auto report = delegate_.didFailWithError) report(*this, error);
}

void LocationManager::fixWaitEnded() {
  fixWait_.reset();
  const std::string what = service_->sourceName() + " found no position in " +
                           base::formatGeneral(kLocationFixWaitSeconds) + " s";
  base::log("Location: " + what + "; it goes on looking");
  // The delegate may destroy the manager: nothing follows the call.
  if (auto report = delegate_.didFailWithError) {
    // Updating stays on and a later fix is still delivered. The extra key set to true lets the
    // delegate tell this report from a failure that ends the search.
    report(*this, base::Error(kLocationErrorDomain, kLocationErrorLocationUnknown,
                              base::Dictionary::make({{base::kLocalizedDescriptionKey,
                                                       "The location is unknown: " + what},
                                                      {kLocationErrorStillLookingKey, true}})));
  }
}

void LocationManager::receiveAuthorization(LocationAuthorizationStatus status) {
  // No updating flag is tested here, so idle managers hear of a changed permission too.
  if (auto report = delegate_.didChangeAuthorizationStatus) report(*this, status);
}

}  // namespace portico::platform
