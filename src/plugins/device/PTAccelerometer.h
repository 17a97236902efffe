#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "plugins/device/CallerWatches.h"

namespace portico::platform {
class Accelerometer;
struct Acceleration;
}  // namespace portico::platform

namespace portico::plugins {

// Streams accelerometer readings to the documents that started them by calling
// "navigator.accelerometer._onAccelUpdate(x,y,z);" (in g, six decimals, with a dot whatever the
// locale) at the rate the latest start chose (service "com.portico.accelerometer"). Each calling
// document (the page's or a frame's) has its own watch: a second document joins the running
// readings, and a document's stop or end ends its own watch only; the readings stop once no
// watch is left. The platform's one accelerometer has one delegate, so the most recent starter
// (this plug-in or another client) receives the readings. Main thread only.
class PTAccelerometer : public container::PTPlugin {
 public:
  explicit PTAccelerometer(const container::PluginContext& context);
  ~PTAccelerometer() override;

  // Option "frequency" (milliseconds): 0 (or a text reading as 0) means 100, otherwise clamped to
  // 40..1000; absent 100. Sets the update interval (also while running) and starts the caller's
  // watch (caller(); arguments[0] is the callback id). No answer.
  void start(base::Array& arguments, base::Dictionary& options);
  // Ends the caller's watch; the readings stop when it was the last. No answer.
  void stop(base::Array& arguments, base::Dictionary& options);
  // A reading: written to every watching document while running.
  void didAccelerate(const platform::Acceleration& acceleration);

  bool isRunning() const { return isRunning_; }
  // The script for one reading.
  static std::string updateScript(const platform::Acceleration& acceleration);

 private:
  // Lets the accelerometer go: no watch is left.
  void release();

  std::shared_ptr<platform::Accelerometer> accelerometer_;
  bool isRunning_ = false;
  CallerWatches watches_{*this, [this] { release(); }};
};

}  // namespace portico::plugins
