#include "platform/ui/Screen.h"

#include "platform/device/DeviceProfile.h"

namespace portico::platform {
namespace {

// The shown window's size: one window per process shows the application.
std::optional<Size>& shownWindowSize() {
  static std::optional<Size> size;
  return size;
}

}  // namespace

Screen Screen::mainScreen(const DeviceProfile& device) {
  Screen screen;
  screen.bounds = Rect{{0, 0}, {device.screenWidth(), device.screenHeight()}};
  if (const std::optional<Size>& size = shownWindowSize()) screen.bounds.size = *size;
  screen.scale = device.screenScale();
  return screen;
}

void Screen::setWindowSize(std::optional<Size> size) { shownWindowSize() = size; }

std::optional<Size> Screen::windowSize() { return shownWindowSize(); }

}  // namespace portico::platform
