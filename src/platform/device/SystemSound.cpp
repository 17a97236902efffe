/*
 * Logs and records each played sound, then passes it to the output and, for the vibration id, to
 * the vibrator.
 */
#include "platform/device/SystemSound.h"

#include <string>

#include "base/Log.h"

namespace portico::platform {

void SystemSound::play(uint32_t soundId) {
  played_.push_back(soundId);
  base::log("SystemSound: play " + std::to_string(soundId));
  if (output_) output_(soundId, soundFile(soundId));
  if (soundId == kSystemSoundIdVibrate && vibrator_) vibrator_();
}

uint32_t SystemSound::addSound(std::filesystem::path file) {
  // The first id is 4096, one past kSystemSoundIdVibrate, so registered ids start clear of the
  // vibration.
  uint32_t id = nextId_++;
  files_.emplace(id, std::move(file));
  return id;
}

std::filesystem::path SystemSound::soundFile(uint32_t soundId) const {
  auto found = files_.find(soundId);
  return found == files_.end() ? std::filesystem::path() : found->second;
}

}  // namespace portico::platform
