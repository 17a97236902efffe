#pragma once

#include <cstdint>

namespace portico::platform {
class DeviceProfile;
}

namespace portico::container {

// Classifies the device's screen into a small code: for a phone 1 (up to 480 pixels high, or a
// screen without a scale factor), 2 (up to 960), 3 (up to 1136), 6 (up to 1334) or 61 (higher),
// the height being the bounds height in points times the scale; for a tablet 5 with a scale
// factor, 4 without. A profile scale of 0 or less counts as no scale factor. Thread-safe.
class ZarnUIDevice {
 public:
  ZarnUIDevice() = delete;

  static int64_t currentResolution(const platform::DeviceProfile& device);
};

}  // namespace portico::container
