/*
 * Turns the tablet flag, scale and pixel height into a code, testing the limits in ascending order
 * so the first that fits wins.
 */
#include "container/ZarnUIDevice.h"

#include "platform/device/DeviceProfile.h"

namespace portico::container {

int64_t ZarnUIDevice::currentResolution(const platform::DeviceProfile& device) {
  const bool hasScale = device.screenScale() > 0;
  if (device.userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad) return hasScale ? 5 : 4;
  if (!hasScale) return 1;
  // 568 points at scale 2 give 1136, hence 3.
  const double height = device.screenHeight() * device.screenScale();
  if (height <= 480) return 1;
  if (height <= 960) return 2;
  if (height <= 1136) return 3;
  if (height <= 1334) return 6;
  return 61;
}

}  // namespace portico::container
