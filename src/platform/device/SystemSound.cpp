#include "platform/device/SystemSound.h"

#include <string>

#include "base/Log.h"

namespace portico::platform {

void SystemSound::play(uint32_t soundId) {
  played_.push_back(soundId);
  base::log("SystemSound: play " + std::to_string(soundId));
}

}  // namespace portico::platform
