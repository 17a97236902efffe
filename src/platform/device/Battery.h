#pragma once

#include <filesystem>
#include <memory>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

class DeviceProfile;
class NotificationCenter;

// Posted by Battery (as the object) when, while monitoring, the state or the level changes.
inline constexpr const char* kUIDeviceBatteryStateDidChangeNotification =
    "UIDeviceBatteryStateDidChangeNotification";
inline constexpr const char* kUIDeviceBatteryLevelDidChangeNotification =
    "UIDeviceBatteryLevelDidChangeNotification";

// The device's battery (Platform::battery), read from a power-supply folder laid out as Linux's
// /sys/class/power_supply: the first entry by name whose "type" reads "Battery" is the battery;
// its "capacity" (percent) gives the level and its "status" the state ("Charging" charging,
// "Full" full, "Discharging" and "Not charging" unplugged, anything else unknown). Without a
// battery the state is unknown and the level -1. The values are read when monitoring starts and
// then every kPollInterval while it is on; a change posts the matching notification. While
// monitoring is off the state is unknown and the level -1, as the phone platform answers.
// Main thread only.
class Battery {
 public:
  enum class State : int { kUnknown = 0, kUnplugged = 1, kCharging = 2, kFull = 3 };

  static constexpr Duration kPollInterval = seconds(2);

  // A battery read from `powerSupplyPath`; timers run on `loop`, notifications go to `center`.
  Battery(std::shared_ptr<RunLoop> loop, std::shared_ptr<NotificationCenter> center,
          std::filesystem::path powerSupplyPath);
  ~Battery();
  Battery(const Battery&) = delete;
  Battery& operator=(const Battery&) = delete;

  // The battery the profile names ("powerSupplyPath", default "/sys/class/power_supply").
  static std::shared_ptr<Battery> fromProfile(const DeviceProfile& profile,
                                              std::shared_ptr<RunLoop> loop,
                                              std::shared_ptr<NotificationCenter> center);

  bool isBatteryMonitoringEnabled() const { return monitoring_; }
  // Turning monitoring on reads the battery at once (posting nothing) and starts the polling;
  // turning it off stops it.
  void setBatteryMonitoringEnabled(bool enabled);
  State batteryState() const { return monitoring_ ? state_ : State::kUnknown; }
  // 0 to 1, or -1 when unknown.
  float batteryLevel() const { return monitoring_ ? level_ : -1.0f; }

  // Reads the folder now (while monitoring) and posts what changed.
  void refresh();

  const std::filesystem::path& powerSupplyPath() const { return path_; }

 private:
  void read(State& state, float& level) const;
  void schedule();

  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<NotificationCenter> center_;
  std::filesystem::path path_;
  bool monitoring_ = false;
  State state_ = State::kUnknown;
  float level_ = -1.0f;
  std::unique_ptr<Timer> timer_;
};

}  // namespace portico::platform
