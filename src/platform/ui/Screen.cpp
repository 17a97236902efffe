#include "platform/ui/Screen.h"

namespace portico::platform {

Screen Screen::mainScreen() {
  // TODO: take the size and scale from the device profile once it is installed by the platform.
  return Screen{};
}

}  // namespace portico::platform
