#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Result.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {

class DeviceProfile;

// One accelerometer reading, in units of gravity.
struct Acceleration {
  double x = 0;
  double y = 0;
  double z = 0;
};

// The device's accelerometer, shared by the process (Platform::accelerometer). While it has a
// delegate it delivers one reading per update interval on the main run loop. Readings come from
// the device profile's "accelerometerSamples" file: one "x y z" line per interval, "#" comments and
// blank lines skipped, replayed in a loop; without a sample file from the machine's IIO
// accelerometer in sysfs (in_accel_{x,y,z}_raw times in_accel_scale, or the axis's own
// in_accel_{x,y,z}_scale, in m/s², over 9.80665), read at each interval; without either there
// are no readings. One delegate at a time: setting one replaces the previous one, and its owner tells who set it, so a
// client can clear the delegate only while it is its own. Main thread only.
class Accelerometer {
 public:
  using Delegate = std::function<void(const Acceleration& reading)>;
  // Takes one reading from a live sensor; nothing when it cannot be read now.
  using Reader = std::function<std::optional<Acceleration>()>;

  static constexpr double kDefaultUpdateInterval = 0.1;

  // An accelerometer that replays `samples` on `loop`.
  Accelerometer(std::shared_ptr<RunLoop> loop, std::vector<Acceleration> samples);
  // An accelerometer that asks `reader` for each reading.
  static std::shared_ptr<Accelerometer> fromReader(std::shared_ptr<RunLoop> loop, Reader reader);
  ~Accelerometer();
  Accelerometer(const Accelerometer&) = delete;
  Accelerometer& operator=(const Accelerometer&) = delete;

  // The accelerometer the profile describes: its sample file, or no readings when there is none
  // or it cannot be read (logged).
  static std::shared_ptr<Accelerometer> fromProfile(const DeviceProfile& profile,
                                                    std::shared_ptr<RunLoop> loop);
  // The readings of a sample file. Fails when it cannot be read or is not a regular file of at
  // most kMaxSampleFileBytes; lines that are not three finite numbers are skipped.
  static base::Result<std::vector<Acceleration>> readSamples(const std::filesystem::path& path);
  // A reader of the first IIO device (by name) under `devices` that has in_accel_x_raw; nothing
  // when there is none.
  static std::optional<Reader> iioReader(
      const std::filesystem::path& devices = "/sys/bus/iio/devices");

  // Seconds between readings (kDefaultUpdateInterval unless set); a value of 0 or less keeps the
  // default. The next reading comes one new interval after the change.
  double updateInterval() const { return updateInterval_; }
  void setUpdateInterval(double seconds);

  // Makes `delegate` (set by `owner`) receive the readings; an empty delegate clears it.
  void setDelegate(const void* owner, Delegate delegate);
  void clearDelegate() { setDelegate(nullptr, {}); }
  // Who set the current delegate; null without one.
  const void* delegateOwner() const { return delegateOwner_; }

 private:
  void scheduleNext();
  void deliver();

  std::shared_ptr<RunLoop> loop_;
  std::vector<Acceleration> samples_;
  Reader reader_;
  size_t next_ = 0;
  double updateInterval_ = kDefaultUpdateInterval;
  const void* delegateOwner_ = nullptr;
  Delegate delegate_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace portico::platform
