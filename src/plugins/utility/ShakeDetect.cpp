/*
 * Counts strong accelerometer readings and tells the page when enough of them fall close together.
 * Opening stores the callback id, takes over the accelerometer's delegate and ties that arming to
 * the calling document; each reading then passes through accelerometerDidAccelerate, which updates
 * the process-wide window and, on a shake, releases the delegate and replies. Releasing goes
 * through clearDelegateIfOwn in every case.
 */
#include "plugins/utility/ShakeDetect.h"

#include <cmath>
#include <optional>

#include "container/PluginResult.h"
#include "platform/device/Accelerometer.h"
#include "platform/runloop/RunLoop.h"
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;

// The counting window shared by every ShakeDetect of the process (main thread only).
struct SharedWindow {
  std::optional<platform::TimePoint> start;
  int count = 0;
};

// Shakes are counted per device, not per page: the device has one accelerometer.
SharedWindow& sharedWindow() {
  static SharedWindow window;
  return window;
}

}  // namespace

ShakeDetect::ShakeDetect(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("openShakeDetecting", &ShakeDetect::openShakeDetecting);
  registerAction("closeShakeDetecting", &ShakeDetect::closeShakeDetecting);
}

ShakeDetect::~ShakeDetect() { clearDelegateIfOwn(); }

void ShakeDetect::resetSharedWindow() { sharedWindow() = SharedWindow{}; }

void ShakeDetect::clearDelegateIfOwn() {
  const std::shared_ptr<platform::Accelerometer>& accelerometer = context().platform.accelerometer;
  if (accelerometer && accelerometer->delegateOwner() == this) accelerometer->clearDelegate();
}

void ShakeDetect::openShakeDetecting(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdOf(arguments);
  const std::shared_ptr<platform::Accelerometer>& accelerometer = context().platform.accelerometer;
  if (!accelerometer) return;
  std::weak_ptr<ShakeDetect> alive = alive_.weak();
  accelerometer->setDelegate(this, [this, alive](const platform::Acceleration& reading) {
    if (!alive.expired()) accelerometerDidAccelerate(reading);
  });
  accelerometer->setUpdateInterval(kUpdateInterval);
  // Nobody hears a shake once the arming document has ended: detection stops, unless a later
  // call has armed it since (that call's document decides then).
  armed_ = tieToCaller([this, callbackId = callbackId_] {
    // A later call has stored its own id by now, so a differing id means this ending document no
    // longer owns the detection.
    if (callbackId_ != callbackId) return;
    clearDelegateIfOwn();
    callbackId_.clear();
  });
}

// The callback id and the shared window stay as they are, so reopening soon afterwards continues
// the same count.
void ShakeDetect::closeShakeDetecting(base::Array&, base::Dictionary&) { clearDelegateIfOwn(); }

void ShakeDetect::accelerometerDidAccelerate(const platform::Acceleration& reading) {
  SharedWindow& window = sharedWindow();
  const platform::TimePoint now = context().mainRunLoop().now();
  // The window is fixed, not sliding: with a start at 0 s, four strong readings by 1.9 s and one
  // at 2.1 s give no shake, because the last opens a new window and counts as 1.
  if (!window.start || now > *window.start + platform::seconds(kWindowSeconds)) {
    window.count = 0;
    window.start = now;
  }
  // Exactly 2.0 on an axis is not strong, and the sign does not matter.
  const bool strong = std::fabs(static_cast<float>(reading.x)) > kThreshold ||
                      std::fabs(static_cast<float>(reading.y)) > kThreshold ||
                      std::fabs(static_cast<float>(reading.z)) > kThreshold;
  if (!strong) return;
  if (++window.count > 4) {
    window.count = 0;
    window.start = now;
    clearDelegateIfOwn();
    PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK);
    result.setKeepCallbackAsBool(true);
    success(result, callbackId_);
  }
}

}  // namespace portico::plugins
