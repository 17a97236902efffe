#pragma once

#include "container/PTPlugin.h"

namespace portico::plugins {

// Probes whether the page's engine offers device-motion and device-orientation events; it starts
// nothing (service "com.portico.motion"). Main thread only.
class PTMotion : public container::PTPlugin {
 public:
  explicit PTMotion(const container::PluginContext& context);

  // Whether motion and orientation events were found available; nothing sets them.
  bool isDeviceMotionAvailable() const { return deviceMotionAvailable_; }
  bool isDeviceOrientationAvailable() const { return deviceOrientationAvailable_; }

  // Asks the page: true when "window.DeviceMotionEvent != undefined" (or the orientation
  // counterpart) evaluates to "true".
  bool deviceMotionAvailable();
  bool deviceOrientationAvailable();

  // Starting the events does nothing: the page's engine delivers them itself.
  void startDeviceMotionEvents() {}
  void startDeviceOrientationEvents() {}

 private:
  bool probe(std::string_view script);

  bool deviceMotionAvailable_ = false;
  bool deviceOrientationAvailable_ = false;
};

}  // namespace portico::plugins
