#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/notification/NotificationCenter.h"
#include "plugins/device/CallerWatches.h"

namespace portico::platform {
class Battery;
}

namespace portico::plugins {

// Reports the battery's level and charging state to the waiting request of each calling document
// (the page's or a frame's; a document's later start replaces its request), once per platform
// change notification, keeping that request's callback open (service "com.portico.battery").
// The status object is {"isPlugged": charging or full, "level": level x 100, or null when the
// state or the level is unknown}. A document's request ends with its stop or with the document;
// monitoring stops once no request is left. Main thread only.
class PTBattery : public container::PTPlugin {
 public:
  explicit PTBattery(const container::PluginContext& context);
  ~PTBattery() override;

  // Keeps the callback id (element 0) as the caller's request and starts battery monitoring. No
  // immediate answer.
  void start(base::Array& arguments, base::Dictionary& options);
  // Sends a last status without keep-callback to the caller's waiting request, if any, and ends
  // it; monitoring stops when it was the last.
  void stop(base::Array& arguments, base::Dictionary& options);

  // Reads the battery, keeps what changed and builds the status object.
  base::DictionaryRef getBatteryStatus();
  // A change notification: sends the status (keep-callback set) to every waiting request.
  void updateBatteryStatus();

  int state() const { return state_; }
  float level() const { return level_; }

 private:
  // Stops the monitoring this plug-in turned on.
  void stopMonitoring();

  std::shared_ptr<platform::Battery> battery_;
  int state_ = 0;
  float level_ = -1.0f;
  bool observing_ = false;  // this plug-in turned monitoring on
  platform::ObserverToken stateObserver_;
  platform::ObserverToken levelObserver_;
  CallerWatches requests_{*this, [this] { stopMonitoring(); }};  // the waiting requests
};

}  // namespace portico::plugins
