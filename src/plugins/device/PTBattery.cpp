/*
 * Passes battery changes on to the documents that wait for them. start stores the caller's
 * callback id in requests_ and, when monitoring is off, turns it on and observes the state and
 * level notifications. Both lead to updateBatteryStatus, which sends one fresh status to the
 * stored callbacks; stop sends its caller a closing status and ends monitoring with the last
 * request.
 */
#include "plugins/device/PTBattery.h"

#include "container/PluginResult.h"
#include "platform/device/Battery.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;

PTBattery::PTBattery(const container::PluginContext& context)
    : PTPlugin(context), battery_(context.platform.battery) {
  registerAction("start", &PTBattery::start);
  registerAction("stop", &PTBattery::stop);
}

PTBattery::~PTBattery() {
  // The waiting requests hear nothing more: the plug-in goes with the container.
  requests_.clear();
  stopMonitoring();
}

void PTBattery::start(base::Array& arguments, base::Dictionary&) {
  // A document that has ended waits for nothing.
  if (!requests_.add(caller(), textArgument(arguments, 0))) return;
  // Without a battery the request is still kept, and a later stop answers it with an unknown
  // level.
  if (!battery_ || battery_->isBatteryMonitoringEnabled()) return;
  battery_->setBatteryMonitoringEnabled(true);
  observing_ = true;
  platform::NotificationCenter& center = context().notificationCenter();
  stateObserver_ =
      center.addObserver(platform::kUIDeviceBatteryStateDidChangeNotification, battery_.get(),
                         [this](const platform::Notification&) { updateBatteryStatus(); });
  levelObserver_ =
      center.addObserver(platform::kUIDeviceBatteryLevelDidChangeNotification, battery_.get(),
                         [this](const platform::Notification&) { updateBatteryStatus(); });
}

base::DictionaryRef PTBattery::getBatteryStatus() {
  // No battery reads as state 0 and level -1, the same values the fields start with.
  int state = battery_ ? static_cast<int>(battery_->batteryState()) : 0;
  float level = battery_ ? battery_->batteryLevel() : -1.0f;
  if (state != state_ || level != level_) {
    state_ = state;
    level_ = level;
  }
  bool isPlugged = state_ == static_cast<int>(platform::Battery::State::kCharging) ||
                   state_ == static_cast<int>(platform::Battery::State::kFull);
  base::Value levelValue;
  // An unknown state or level leaves the value null; otherwise a level of 0.5 is sent as 50.
  if (state_ != 0 && level_ != -1.0f) levelValue = static_cast<double>(level_ * 100.0f);
  return base::Dictionary::make({{"isPlugged", isPlugged}, {"level", levelValue}});
}

void PTBattery::updateBatteryStatus() {
  if (requests_.empty()) return;
  PluginResult result =
      PluginResult::resultWithStatus(CommandStatus::OK, base::Value(getBatteryStatus()));
  result.setKeepCallbackAsBool(true);
  for (const std::string& request : requests_.callbackIds()) {
    // A request of no call has nobody to hear it.
    if (!request.empty()) success(result, request);
  }
}

void PTBattery::stop(base::Array&, base::Dictionary&) {
  // Only the caller's own request ends; another document's goes on.
  std::optional<std::string> request = requests_.remove(caller());
  if (request && !request->empty()) {
    // This status is built before monitoring may be turned off below, and it closes the callback
    // that the updates kept open.
    PluginResult result =
        PluginResult::resultWithStatus(CommandStatus::OK, base::Value(getBatteryStatus()));
    result.setKeepCallbackAsBool(false);
    success(result, *request);
  }
  if (requests_.empty()) stopMonitoring();
}

void PTBattery::stopMonitoring() {
  // Monitoring that someone else turned on is left running: observing_ is set only by start.
  if (battery_ && observing_) battery_->setBatteryMonitoringEnabled(false);
  observing_ = false;
  stateObserver_ = {};
  levelObserver_ = {};
}

}  // namespace portico::plugins
