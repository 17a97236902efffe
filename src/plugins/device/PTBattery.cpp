#include "plugins/device/PTBattery.h"

#include "container/PluginResult.h"
#include "platform/device/Battery.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;

PTBattery::PTBattery(const container::PluginContext& context)
    : PTPlugin(context), battery_(context.platform.battery) {
  registerAction("start", &PTBattery::start);
  registerAction("stop", &PTBattery::stop);
}

PTBattery::~PTBattery() {
  base::ArrayRef none = base::Array::make();
  base::DictionaryRef options = base::Dictionary::make();
  stop(*none, *options);
}

void PTBattery::start(base::Array& arguments, base::Dictionary&) {
  std::optional<std::string_view> id;
  if (!arguments.empty()) id = arguments.at(0).asString();
  callbackId_ = id ? std::string(*id) : std::string();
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
  int state = battery_ ? static_cast<int>(battery_->batteryState()) : 0;
  float level = battery_ ? battery_->batteryLevel() : -1.0f;
  if (state != state_ || level != level_) {
    state_ = state;
    level_ = level;
  }
  bool isPlugged = state_ == static_cast<int>(platform::Battery::State::kCharging) ||
                   state_ == static_cast<int>(platform::Battery::State::kFull);
  base::Value levelValue;
  if (state_ != 0 && level_ != -1.0f) levelValue = static_cast<double>(level_ * 100.0f);
  return base::Dictionary::make({{"isPlugged", isPlugged}, {"level", levelValue}});
}

void PTBattery::updateBatteryStatus() {
  if (callbackId_.empty()) return;
  PluginResult result =
      PluginResult::resultWithStatus(CommandStatus::OK, base::Value(getBatteryStatus()));
  result.setKeepCallbackAsBool(true);
  success(result, callbackId_);
}

void PTBattery::onPageGone() {
  // The last status of stop() would go to no page.
  callbackId_.clear();
  base::ArrayRef none = base::Array::make();
  base::DictionaryRef options = base::Dictionary::make();
  stop(*none, *options);
}

void PTBattery::stop(base::Array&, base::Dictionary&) {
  if (!callbackId_.empty()) {
    PluginResult result =
        PluginResult::resultWithStatus(CommandStatus::OK, base::Value(getBatteryStatus()));
    result.setKeepCallbackAsBool(false);
    success(result, callbackId_);
  }
  callbackId_.clear();
  if (battery_ && observing_) battery_->setBatteryMonitoringEnabled(false);
  observing_ = false;
  stateObserver_ = {};
  levelObserver_ = {};
}

}  // namespace portico::plugins
