#include "platform/ui/Screen.h"

#include "platform/device/DeviceProfile.h"

namespace portico::platform {

Screen Screen::mainScreen(const DeviceProfile& device) {
  Screen screen;
  screen.bounds = Rect{{0, 0}, {device.screenWidth(), device.screenHeight()}};
  screen.scale = device.screenScale();
  return screen;
}

}  // namespace portico::platform
