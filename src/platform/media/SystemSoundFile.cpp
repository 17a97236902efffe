#include "platform/media/SystemSoundFile.h"

#include "platform/device/SystemSound.h"
#include "platform/media/AudioPlayer.h"

namespace portico::platform {

int32_t createSystemSound(SystemSound& sounds, const std::filesystem::path& file,
                          uint32_t* soundId) {
  if (soundId == nullptr || !AudioPlayer::create(file).ok()) return kSystemSoundUnsupportedFile;
  *soundId = sounds.addSound(file);
  return 0;
}

}  // namespace portico::platform
