#pragma once

#include "platform/Geometry.h"

namespace portico::platform {

class DeviceProfile;

// The device's screen: its bounds in points and its scale. Value type.
struct Screen {
  Rect bounds{{0, 0}, {320, 568}};
  double scale = 2.0;

  // The main screen of the device `device` describes. Main thread.
  static Screen mainScreen(const DeviceProfile& device);
  // The part of the bounds left to the application (the whole screen: no status bar here).
  Rect applicationFrame() const { return bounds; }
};

}  // namespace portico::platform
