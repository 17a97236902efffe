#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace portico::platform {

class RunLoop;
class SystemSound;

// The status createSystemSound() gives for a file that is missing or is no sound file.
inline constexpr int32_t kSystemSoundUnsupportedFile = -1500;

// Makes a system sound of the sound file `file` (read with libsndfile: WAV, AIFF, CAF,
// formats, FLAC, ...): 0 and the new id in `soundId` when the file opens as a sound,
// kSystemSoundUnsupportedFile (and `soundId` untouched) when it is missing or unreadable.
// Main thread only.
int32_t createSystemSound(SystemSound& sounds, const std::filesystem::path& file,
                          uint32_t* soundId);

// Makes the sounds `sounds` plays heard on the sound output, each playing to its end on `loop`
// while others may still play: a registered sound plays its file, a numbered system sound a short
// tone, and the vibration (kSystemSoundIdVibrate) nothing. A sound that cannot be played is
// logged. Main thread only (the loop's thread).
void connectSystemSoundOutput(SystemSound& sounds, std::shared_ptr<RunLoop> loop);

}  // namespace portico::platform
