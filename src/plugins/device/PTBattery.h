#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::platform {
class Battery;
}

namespace portico::plugins {

// Reports the battery's level and charging state to one waiting page request, once per platform
// change notification, keeping that request's callback open (service "com.portico.battery").
// The status object is {"isPlugged": charging or full, "level": level x 100, or null when the
// state or the level is unknown}. Main thread only.
class PTBattery : public container::PTPlugin {
 public:
  explicit PTBattery(const container::PluginContext& context);
  ~PTBattery() override;

  // Keeps the callback id (element 0) and starts battery monitoring. No immediate answer.
  void start(base::Array& arguments, base::Dictionary& options);
  // Sends a last status without keep-callback to the waiting request, if any, and stops.
  void stop(base::Array& arguments, base::Dictionary& options);

  // Reads the battery, keeps what changed and builds the status object.
  base::DictionaryRef getBatteryStatus();
  // A change notification: sends the status (keep-callback set) to the waiting request.
  void updateBatteryStatus();
  // Monitoring the page started stops with it; its request hears nothing more.
  void onPageGone() override;

  int state() const { return state_; }
  float level() const { return level_; }

 private:
  std::shared_ptr<platform::Battery> battery_;
  int state_ = 0;
  float level_ = -1.0f;
  std::string callbackId_;
  bool observing_ = false;  // this plug-in turned monitoring on
  platform::ObserverToken stateObserver_;
  platform::ObserverToken levelObserver_;
};

}  // namespace portico::plugins
