// The audio player's file access over libsndfile.
#include "platform/media/AudioPlayer.h"

#include <sndfile.h>

namespace portico::platform {

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::create(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    // sf_strerror(nullptr) describes the failed open.
    return base::Error::withDescription(
        kAudioPlayerErrorDomain, 1,
        "The sound file " + path.string() + " cannot be read: " + sf_strerror(nullptr));
  }
  // Opening serves only to fill info, which stays valid after the handle is closed.
  sf_close(file);
  if (info.samplerate <= 0) {
    return base::Error::withDescription(kAudioPlayerErrorDomain, 2,
                                        "The sound file " + path.string() + " has no sample rate.");
  }
  // Length in seconds, frames over rate: 22050 frames at 44100 Hz give 0.5, where integer division
  // would give 0. The check above keeps a zero rate out of the divisor.
  return std::unique_ptr<AudioPlayer>(
      new AudioPlayer(static_cast<double>(info.frames) / static_cast<double>(info.samplerate)));
}

}  // namespace portico::platform
