#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
struct Acceleration;
}

namespace portico::plugins {

// Tells the page once when the device is shaken (service class "ShakeDetect"):
// openShakeDetecting makes the plug-in the shared accelerometer's delegate at 60 readings a
// second; the fifth strong reading (an axis beyond 2 g) within a counting window of 2 seconds is
// a shake, answered with success 1 "OK" and the callback kept, after which detection stops until
// the page arms it again. The window start and the count are shared by the whole process, and
// the time is the main loop's clock. closeShakeDetecting, a shake and the plug-in's end clear the
// accelerometer's delegate only while it is this plug-in, so another client's readings go on.
// Detection serves the call that armed it last, and ends with that call's document; the end of a
// document whose arming a later call replaced leaves the detection to the newer one. Main thread
// only.
class ShakeDetect : public container::PTPlugin {
 public:
  static constexpr double kUpdateInterval = 1.0 / 60.0;
  static constexpr float kThreshold = 2.0f;
  static constexpr double kWindowSeconds = 2.0;

  explicit ShakeDetect(const container::PluginContext& context);
  ~ShakeDetect() override;

  void openShakeDetecting(base::Array& arguments, base::Dictionary& options);
  void closeShakeDetecting(base::Array& arguments, base::Dictionary& options);

  // One reading of the accelerometer.
  void accelerometerDidAccelerate(const platform::Acceleration& reading);

  const std::string& callbackId() const { return callbackId_; }

  // Starts the process-wide window and count afresh (for tests, which share one process).
  static void resetSharedWindow();

 private:
  void clearDelegateIfOwn();

  std::string callbackId_;
  container::DocumentTie armed_;                    // the arming call's, to its document
  platform::WeakFactory<ShakeDetect> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
