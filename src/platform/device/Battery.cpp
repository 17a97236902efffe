/*
 * Turns a power-supply folder of small text files into a battery state and level, and turns
 * differences between two reads into notifications. Switching monitoring on fills the cached pair
 * without posting and arms a timer. Each firing runs refresh(), which reads again, compares with
 * the cache, stores and posts, and then the timer is armed anew. The public getters answer from
 * the cache, so they never touch the files.
 */
#include "platform/device/Battery.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "base/Text.h"
#include "platform/FileStream.h"
#include "platform/device/DeviceProfile.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::platform {
namespace {

// The first line of the attribute file `name` in `folder`, trimmed; empty when unreadable.
std::string attribute(const std::filesystem::path& folder, const char* name) {
  InputFileStream in(folder / name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(base::text::trim(line));
}

}  // namespace

Battery::Battery(std::shared_ptr<RunLoop> loop, std::shared_ptr<NotificationCenter> center,
                 std::filesystem::path powerSupplyPath)
    : loop_(std::move(loop)), center_(std::move(center)), path_(std::move(powerSupplyPath)) {}

Battery::~Battery() = default;

std::shared_ptr<Battery> Battery::fromProfile(const DeviceProfile& profile,
                                              std::shared_ptr<RunLoop> loop,
                                              std::shared_ptr<NotificationCenter> center) {
  std::filesystem::path path =
      profile.pathValue("powerSupplyPath").value_or("/sys/class/power_supply");
  return std::make_shared<Battery>(std::move(loop), std::move(center), std::move(path));
}

void Battery::read(State& state, float& level) const {
  state = State::kUnknown;
  level = -1.0f;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes each poll pick the same battery, such as BAT0
  // before BAT1.
  std::sort(entries.begin(), entries.end());
  for (const std::filesystem::path& entry : entries) {
    if (attribute(entry, "type") != "Battery") continue;
    std::string capacity = attribute(entry, "capacity");
    int percent = 0;
    auto [end, error] =
        std::from_chars(capacity.data(), capacity.data() + capacity.size(), percent);
    // The whole text must be a number: "87" gives 0.87 and "104" is capped to 1.0, while "87%" or
    // an unreadable file leaves the level at -1.
    if (error == std::errc() && end == capacity.data() + capacity.size() && percent >= 0) {
      level = static_cast<float>(std::min(percent, 100)) / 100.0f;
    }
    std::string status = attribute(entry, "status");
    if (status == "Charging") {
      state = State::kCharging;
    } else if (status == "Full") {
      state = State::kFull;
    } else if (status == "Discharging" || status == "Not charging") {
      state = State::kUnplugged;
    }
    return;
  }
}

void Battery::setBatteryMonitoringEnabled(bool enabled) {
  if (enabled == monitoring_) return;
  monitoring_ = enabled;
  if (!enabled) {
    timer_.reset();
    return;
  }
  read(state_, level_);
  schedule();
}

void Battery::schedule() {
  timer_ = loop_->postDelayed(kPollInterval, [this] {
    refresh();
    // Monitoring may have been switched off during refresh(); arming again regardless would
    // restart the polling.
    if (monitoring_) schedule();
  });
}

void Battery::refresh() {
  if (!monitoring_) return;
  State state;
  float level;
  read(state, level);
  bool stateChanged = state != state_;
  // Exact comparison works because equal percentages go through the same division and give equal
  // floats.
  bool levelChanged = level != level_;
  // Both values are stored before either post, so an observer of one change never reads a stale
  // other half.
  state_ = state;
  level_ = level;
  if (stateChanged) center_->post(kUIDeviceBatteryStateDidChangeNotification, this);
  if (levelChanged) center_->post(kUIDeviceBatteryLevelDidChangeNotification, this);
}

}  // namespace portico::platform
