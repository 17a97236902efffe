/*
 * Runs Battery on a folder laid out like the kernel's power supply class, with one subfolder per
 * supply holding type, capacity and status files. The tests rewrite those files, advance the
 * fixture's run loop to the next poll, and compare the getters or the notifications posted since
 * the last look. Level and state are known only while monitoring is on.
 */
#include "platform/device/Battery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

class BatteryTest : public portico::testing::PlatformFixture {
 protected:
  // Writes one supply, replacing the values of an earlier call with the same name. An empty
  // capacity or status leaves that file unwritten, but does not remove one already there.
  void supply(const std::string& name, const std::string& type, const std::string& capacity,
              const std::string& status) {
    fs::create_directories(folder / name);
    std::ofstream(folder / name / "type") << type << "\n";
    if (!capacity.empty()) std::ofstream(folder / name / "capacity") << capacity << "\n";
    if (!status.empty()) std::ofstream(folder / name / "status") << status << "\n";
  }

  // Hands over the names collected so far and empties the list, so each call covers the time since
  // the one before.
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    out.swap(names);
    return out;
  }

  fs::path folder = home() / "power_supply";
  // Declared before the observer that writes to it, so it is constructed first and destroyed last.
  std::vector<std::string> names;
  ObserverToken observer = notifications().addObserver({}, nullptr, [this](const Notification& n) {
    if (n.name.find("Battery") != std::string::npos) names.push_back(n.name);
  });
};

TEST_F(BatteryTest, ReadsTheFirstBatteryAndMapsItsStatus) {
  struct Case {
    const char* status;
    Battery::State state;
  };
  const Case cases[] = {{"Charging", Battery::State::kCharging},
                        {"Full", Battery::State::kFull},
                        {"Discharging", Battery::State::kUnplugged},
                        {"Not charging", Battery::State::kUnplugged},
                        {"Unknown", Battery::State::kUnknown}};
  // Mains power has no capacity and sorts before the batteries, so the type has to decide which
  // supply is read.
  supply("AC", "Mains", "", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    supply("BAT1", "Battery", "90", "Full");  // the later name is not read
    supply("BAT0", "Battery", "58", c.status);
    Battery battery(platform().mainRunLoop, platform().notificationCenter, folder);
    EXPECT_EQ(battery.batteryState(), Battery::State::kUnknown);  // not monitoring
    EXPECT_EQ(battery.batteryLevel(), -1.0f);
    battery.setBatteryMonitoringEnabled(true);
    EXPECT_EQ(battery.batteryState(), c.state);
    EXPECT_FLOAT_EQ(battery.batteryLevel(), 0.58f);
  }
  EXPECT_TRUE(posted().empty());  // starting reads without posting

  // A folder that does not exist reads as no battery: the values stay unknown even while
  // monitoring.
  Battery none(platform().mainRunLoop, platform().notificationCenter, home() / "nothing");
  none.setBatteryMonitoringEnabled(true);
  EXPECT_EQ(none.batteryState(), Battery::State::kUnknown);
  EXPECT_EQ(none.batteryLevel(), -1.0f);
}

TEST_F(BatteryTest, PollsWhileMonitoringAndPostsChanges) {
  supply("BAT0", "Battery", "80", "Discharging");
  auto profile = DeviceProfile::fromDictionary(
      *base::Dictionary::make({{"powerSupplyPath", "power_supply"}}), "com.portico.test", home());
  auto battery =
      Battery::fromProfile(*profile, platform().mainRunLoop, platform().notificationCenter);
  EXPECT_EQ(battery->powerSupplyPath(), folder);
  battery->setBatteryMonitoringEnabled(true);
  loop().advance(seconds(2));
  EXPECT_TRUE(posted().empty());  // nothing changed
  std::ofstream(folder / "BAT0" / "capacity") << "79\n";
  // The change was made at 2 s and the next poll falls at 4 s. This stops at 3.9 s with nothing
  // posted; the last 0.1 s brings the poll, which posts the level alone since the status is the
  // same.
  loop().advance(seconds(1.9));
  EXPECT_TRUE(posted().empty());
  loop().advance(seconds(0.1));
  EXPECT_EQ(posted(), std::vector<std::string>{kUIDeviceBatteryLevelDidChangeNotification});
  std::ofstream(folder / "BAT0" / "status") << "Charging\n";
  std::ofstream(folder / "BAT0" / "capacity") << "80\n";
  loop().advance(seconds(2));
  // When one poll finds both changed, the state is posted before the level; the comparison depends
  // on that order.
  EXPECT_EQ(posted(), (std::vector<std::string>{kUIDeviceBatteryStateDidChangeNotification,
                                                kUIDeviceBatteryLevelDidChangeNotification}));
  battery->setBatteryMonitoringEnabled(false);
  std::ofstream(folder / "BAT0" / "capacity") << "10\n";
  // Long enough for several polls, so a timer still running after monitoring stopped would post
  // the drop to 10.
  loop().advance(seconds(10));
  EXPECT_TRUE(posted().empty());

  // A profile without powerSupplyPath gets the system's own folder.
  EXPECT_EQ(
      Battery::fromProfile(DeviceProfile(), platform().mainRunLoop, platform().notificationCenter)
          ->powerSupplyPath(),
      "/sys/class/power_supply");
}

}  // namespace
}  // namespace portico::platform
