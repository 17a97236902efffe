#pragma once

#include <optional>

#include "platform/Geometry.h"

namespace portico::platform {

class DeviceProfile;

// The device's screen: its bounds in points and its scale. Value type.
//
// On the desktop the application's screen is its main window: once a renderer shows the window,
// it reports the window's size (setWindowSize), and the main screen has that size from then on,
// so screens laid out from its bounds when they load fit the window the user sees, however
// small. A screen that shows when the size changes hears it from the renderer
// (ViewController::viewWillTransitionToSize).
struct Screen {
  Rect bounds{{0, 0}, {320, 568}};
  double scale = 2.0;

  // The main screen of the device `device` describes, the size of the shown window once one was
  // reported. Main thread.
  static Screen mainScreen(const DeviceProfile& device);
  // Reports the size of the window the application shows (none: no window shows). Main thread.
  static void setWindowSize(std::optional<Size> size);
  static std::optional<Size> windowSize();
  // The part of the bounds left to the application (the whole screen: no status bar here).
  Rect applicationFrame() const { return bounds; }
};

}  // namespace portico::platform
