#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"

namespace portico::platform {
class Accelerometer;
struct Acceleration;
}  // namespace portico::platform

namespace portico::plugins {

// Streams accelerometer readings to the page by calling
// "navigator.accelerometer._onAccelUpdate(x,y,z);" (in g, six decimals, with a dot whatever the
// locale) at the rate the page chooses (service "com.portico.accelerometer"). The platform's one
// accelerometer has one delegate, so the most recent starter (this plug-in or another client)
// receives the readings. Main thread only.
class PTAccelerometer : public container::PTPlugin {
 public:
  explicit PTAccelerometer(const container::PluginContext& context);
  ~PTAccelerometer() override;

  // Option "frequency" (milliseconds): 0 (or a text reading as 0) means 100, otherwise clamped to
  // 40..1000; absent 100. Sets the update interval (also while running) and starts the readings.
  // No answer.
  void start(base::Array& arguments, base::Dictionary& options);
  // Stops the readings. No answer.
  void stop(base::Array& arguments, base::Dictionary& options);
  // A reading: written to the page while running.
  void didAccelerate(const platform::Acceleration& acceleration);
  // The readings the page started stop with it.
  void onPageGone() override;

  bool isRunning() const { return isRunning_; }
  // The script for one reading.
  static std::string updateScript(const platform::Acceleration& acceleration);

 private:
  std::shared_ptr<platform::Accelerometer> accelerometer_;
  bool isRunning_ = false;
};

}  // namespace portico::plugins
