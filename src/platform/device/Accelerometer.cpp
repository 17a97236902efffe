/*
 * Delivers acceleration readings to one delegate through a run loop, with a one-shot timer booked
 * anew after each delivery. A reading comes from a Reader, asked afresh each time, or from a list
 * of samples played in a circle. fromProfile() chooses the source: the profile's sample file
 * first, then a sensor found by iioReader(), else an empty list that never delivers. Setting a
 * delegate starts the cycle and clearing it stops the cycle.
 */
#include "platform/device/Accelerometer.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/FileStream.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/SampleFiles.h"

namespace portico::platform {
namespace {

bool takeNumber(std::string_view& text, double& out) { return takeSampleNumber(text, out); }

}  // namespace

Accelerometer::Accelerometer(std::shared_ptr<RunLoop> loop, std::vector<Acceleration> samples)
    : loop_(std::move(loop)), samples_(std::move(samples)) {}

std::shared_ptr<Accelerometer> Accelerometer::fromReader(std::shared_ptr<RunLoop> loop,
                                                         Reader reader) {
  auto accelerometer =
      std::make_shared<Accelerometer>(std::move(loop), std::vector<Acceleration>{});
  accelerometer->reader_ = std::move(reader);
  return accelerometer;
}

Accelerometer::~Accelerometer() = default;

std::optional<Accelerometer::Reader> Accelerometer::iioReader(
    const std::filesystem::path& devices) {
  std::error_code ec;
  std::vector<std::filesystem::path> candidates;
  // With the error code, a missing or unreadable folder ends the loop instead of throwing, and the
  // result is then empty.
  for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (std::filesystem::exists(it->path() / "in_accel_x_raw", ec))
      candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified, so the smallest path makes the choice repeatable. Paths
  // compare as text: a name ending in "device10" comes before one ending in "device2".
  std::filesystem::path device = *std::min_element(candidates.begin(), candidates.end());
  // The reader outlives this call, so it holds its own copy of the path. It opens the files again
  // at each reading to get current values.
  return Reader([device]() -> std::optional<Acceleration> {
    auto number = [&device](const std::string& name) -> std::optional<double> {
      InputFileStream in(device / name);
      std::string text;
      if (!in || !std::getline(in, text)) return std::nullopt;
      std::string_view view = text;
      double value = 0;
      if (!takeNumber(view, value)) return std::nullopt;
      return value;
    };
    // A device gives one scale for all axes (in_accel_scale) or one per axis.
    const std::optional<double> shared = number("in_accel_scale");
    auto axis = [&](const std::string& name) -> std::optional<double> {
      std::optional<double> raw = number("in_accel_" + name + "_raw");
      std::optional<double> scale = number("in_accel_" + name + "_scale");
      // An axis's own scale wins over the shared one.
      if (!scale) scale = shared;
      if (!raw || !scale) return std::nullopt;
      constexpr double kStandardGravity = 9.80665;
      // Raw times scale is in m/s², and the division turns it into multiples of gravity: raw 1000
      // at scale 0.00980665 gives 1.0.
      return *raw * *scale / kStandardGravity;
    };
    std::optional<double> x = axis("x");
    std::optional<double> y = axis("y");
    std::optional<double> z = axis("z");
    if (!x || !y || !z) return std::nullopt;
    return Acceleration{*x, *y, *z};
  });
}

std::shared_ptr<Accelerometer> Accelerometer::fromProfile(const DeviceProfile& profile,
                                                          std::shared_ptr<RunLoop> loop) {
  std::vector<Acceleration> samples;
  if (std::optional<std::filesystem::path> file = profile.pathValue("accelerometerSamples")) {
    base::Result<std::vector<Acceleration>> read = readSamples(*file);
    if (read.ok()) {
      samples = std::move(read).value();
    } else {
      base::log("Accelerometer: no samples from " + file->string() + ": " +
                read.error().localizedDescription());
    }
  }
  // A sample file that could not be read, or held no usable line, leads here just as a profile
  // without one does.
  if (samples.empty()) {
    if (std::optional<Reader> reader = iioReader()) {
      return fromReader(std::move(loop), std::move(*reader));
    }
  }
  return std::make_shared<Accelerometer>(std::move(loop), std::move(samples));
}

base::Result<std::vector<Acceleration>> Accelerometer::readSamples(
    const std::filesystem::path& path) {
  std::vector<Acceleration> samples;
  base::Status read =
      readSampleLines(path, "PorticoAccelerometer", [&](std::string_view text, size_t) {
        Acceleration a;
        // A line counts only when it holds three finite numbers and nothing more; other lines are
        // passed over without an error.
        if (takeNumber(text, a.x) && takeNumber(text, a.y) && takeNumber(text, a.z) &&
            base::text::trim(text).empty() && std::isfinite(a.x) && std::isfinite(a.y) &&
            std::isfinite(a.z)) {
          samples.push_back(a);
        }
        return true;
      });
  if (!read.ok()) return read.error();
  return samples;
}

void Accelerometer::setUpdateInterval(double seconds) {
  // Zero, negative and NaN intervals all fail the comparison and take the default.
  updateInterval_ = seconds > 0 ? seconds : kDefaultUpdateInterval;
  // The next reading comes one new interval from now.
  if (timer_) scheduleNext();
}

void Accelerometer::setDelegate(const void* owner, Delegate delegate) {
  delegateOwner_ = delegate ? owner : nullptr;
  delegate_ = std::move(delegate);
  if (!delegate_) {
    // Dropping the timer ends the cycle until a delegate is set again.
    timer_.reset();
  } else if (!timer_) {
    // Replacing a delegate while a timer is pending keeps that timer, so the new one gets the
    // reading already due.
    scheduleNext();
  }
}

void Accelerometer::scheduleNext() {
  if ((samples_.empty() && !reader_) || !loop_) return;
  timer_ = loop_->postDelayed(seconds(updateInterval_), [this] { deliver(); });
}

void Accelerometer::deliver() {
  // Cleared first, so that a timer found at the end can only be one the callback booked by setting
  // a delegate.
  timer_.reset();
  if (!delegate_) return;
  std::optional<Acceleration> reading;
  if (reader_) {
    reading = reader_();
  } else if (!samples_.empty()) {
    reading = samples_[next_];
    // Wraps at the end: three samples play as 0, 1, 2, 0.
    next_ = (next_ + 1) % samples_.size();
  }
  // The delegate may clear itself (or set another) from its callback.
  Delegate delegate = delegate_;
  if (reading) delegate(*reading);
  // Goes on even when the reader gave nothing, so a sensor that fails once is asked again. The
  // timer test prevents booking twice.
  if (delegate_ && !timer_) scheduleNext();
}

}  // namespace portico::platform
