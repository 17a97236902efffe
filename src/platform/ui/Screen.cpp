#include "platform/ui/Screen.h"

#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"

namespace portico::platform {

Screen Screen::mainScreen() {
  Screen screen;
  if (hasCurrent() && current().deviceProfile) {
    const DeviceProfile& profile = *current().deviceProfile;
    screen.bounds = Rect{{0, 0}, {profile.screenWidth(), profile.screenHeight()}};
    screen.scale = profile.screenScale();
  }
  return screen;
}

}  // namespace portico::platform
