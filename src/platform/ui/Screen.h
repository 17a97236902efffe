#pragma once

#include "platform/Geometry.h"

namespace portico::platform {

// The device's screen: its bounds in points and its scale. Value type.
struct Screen {
  Rect bounds{{0, 0}, {320, 568}};
  double scale = 2.0;

  // The main screen: the installed device profile's screen, or a phone's 320 x 568 points at
  // scale 2 when the process runs without one. Main thread.
  static Screen mainScreen();
  // The part of the bounds left to the application (the whole screen: no status bar here).
  Rect applicationFrame() const { return bounds; }
};

}  // namespace portico::platform
