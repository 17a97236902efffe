/*
 * Turns accelerometer readings into script calls for the documents that asked for them. start
 * records the caller in watches_, sets the interval and claims the accelerometer's single delegate
 * slot; each reading then passes through didAccelerate and updateScript to watches_.write. stop
 * removes the caller's watch, and release gives the delegate up once none is left.
 */
#include "plugins/device/PTAccelerometer.h"

#include <algorithm>

#include "platform/device/Accelerometer.h"
#include "plugins/common/PageOptions.h"
#include "plugins/common/ScriptNumbers.h"

namespace portico::plugins {

PTAccelerometer::PTAccelerometer(const container::PluginContext& context)
    : PTPlugin(context), accelerometer_(context.platform.accelerometer) {
  registerAction("start", &PTAccelerometer::start);
  registerAction("stop", &PTAccelerometer::stop);
}

PTAccelerometer::~PTAccelerometer() {
  // Another client may own the delegate by now, and its readings must not be cut off.
  if (accelerometer_ && accelerometer_->delegateOwner() == this) accelerometer_->clearDelegate();
}

std::string PTAccelerometer::updateScript(const platform::Acceleration& acceleration) {
  return "navigator.accelerometer._onAccelUpdate(" + scriptFixed(acceleration.x, 6) + "," +
         scriptFixed(acceleration.y, 6) + "," + scriptFixed(acceleration.z, 6) + ");";
}

void PTAccelerometer::start(base::Array& arguments, base::Dictionary& options) {
  int64_t frequency = 100;
  if (const base::Value* given = options.find("frequency")) {
    frequency = given->intValue();
    // In milliseconds: 20 becomes 40, 5000 becomes 1000, and 0 becomes 100 rather than the lower
    // bound 40.
    frequency = frequency == 0 ? 100 : std::clamp<int64_t>(frequency, 40, 1000);
  }
  if (!accelerometer_) return;
  // A document that has ended starts nothing.
  if (!watches_.add(caller(), textArgument(arguments, 0))) return;
  // 250 ms becomes 0.25 s; the interval is shared, so it also changes the rate for documents
  // already watching.
  accelerometer_->setUpdateInterval(static_cast<double>(frequency) / 1000.0);
  // Another client may have taken the accelerometer meanwhile: a start takes it back.
  if (!isRunning_ || accelerometer_->delegateOwner() != this) {
    accelerometer_->setDelegate(
        this, [this](const platform::Acceleration& acceleration) { didAccelerate(acceleration); });
    isRunning_ = true;
  }
}

void PTAccelerometer::stop(base::Array&, base::Dictionary&) {
  // Another document's readings go on, and so do the container's.
  watches_.remove(caller());
  if (watches_.empty()) release();
}

void PTAccelerometer::release() {
  if (accelerometer_ && accelerometer_->delegateOwner() == this) accelerometer_->clearDelegate();
  isRunning_ = false;
}

void PTAccelerometer::didAccelerate(const platform::Acceleration& acceleration) {
  // A reading that arrives after release is dropped here.
  if (isRunning_) watches_.write(updateScript(acceleration));
}

}  // namespace portico::plugins
