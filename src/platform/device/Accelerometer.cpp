#include "platform/device/Accelerometer.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/device/DeviceProfile.h"

namespace portico::platform {
namespace {

// Reads one number at the front of `text` (locale-independently), skipping white space.
bool takeNumber(std::string_view& text, double& out) {
  text = base::text::trim(text);
  auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  if (result.ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(result.ptr - text.data()));
  return true;
}

}  // namespace

Accelerometer::Accelerometer(std::shared_ptr<RunLoop> loop, std::vector<Acceleration> samples)
    : loop_(std::move(loop)), samples_(std::move(samples)) {}

Accelerometer::~Accelerometer() = default;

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
  return std::make_shared<Accelerometer>(std::move(loop), std::move(samples));
}

base::Result<std::vector<Acceleration>> Accelerometer::readSamples(
    const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    return base::Error::withDescription("PorticoAccelerometer", 1,
                                        "The sample file cannot be read.");
  }
  std::vector<Acceleration> samples;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = base::text::trim(line);
    if (text.empty() || text.front() == '#') continue;
    Acceleration a;
    if (takeNumber(text, a.x) && takeNumber(text, a.y) && takeNumber(text, a.z) &&
        base::text::trim(text).empty()) {
      samples.push_back(a);
    }
  }
  return samples;
}

void Accelerometer::setUpdateInterval(double seconds) {
  updateInterval_ = seconds > 0 ? seconds : kDefaultUpdateInterval;
  // The next reading comes one new interval from now.
  if (timer_) scheduleNext();
}

void Accelerometer::setDelegate(const void* owner, Delegate delegate) {
  delegateOwner_ = delegate ? owner : nullptr;
  delegate_ = std::move(delegate);
  if (!delegate_) {
    timer_.reset();
  } else if (!timer_) {
    scheduleNext();
  }
}

void Accelerometer::scheduleNext() {
  if (samples_.empty() || !loop_) return;
  timer_ = loop_->postDelayed(seconds(updateInterval_), [this] { deliver(); });
}

void Accelerometer::deliver() {
  timer_.reset();
  if (!delegate_ || samples_.empty()) return;
  const Acceleration reading = samples_[next_];
  next_ = (next_ + 1) % samples_.size();
  // The delegate may clear itself (or set another) from its callback.
  Delegate delegate = delegate_;
  delegate(reading);
  if (delegate_ && !timer_) scheduleNext();
}

}  // namespace portico::platform
