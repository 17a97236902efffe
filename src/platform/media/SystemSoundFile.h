#pragma once

#include <cstdint>
#include <filesystem>

namespace portico::platform {

class SystemSound;

// The status createSystemSound() gives for a file that is missing or is no sound file.
inline constexpr int32_t kSystemSoundUnsupportedFile = -1500;

// Makes a system sound of the sound file `file` (read with libsndfile: WAV, AIFF, CAF,
// formats, FLAC, ...): 0 and the new id in `soundId` when the file opens as a sound,
// kSystemSoundUnsupportedFile (and `soundId` untouched) when it is missing or unreadable.
// Main thread only.
int32_t createSystemSound(SystemSound& sounds, const std::filesystem::path& file,
                          uint32_t* soundId);

}  // namespace portico::platform
