// The audio player's file access over libsndfile.
#include "platform/media/AudioPlayer.h"

#include <sndfile.h>

namespace portico::platform {

std::unique_ptr<AudioPlayer> AudioPlayer::create(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return nullptr;
  sf_close(file);
  if (info.samplerate <= 0) return nullptr;
  return std::unique_ptr<AudioPlayer>(
      new AudioPlayer(static_cast<double>(info.frames) / static_cast<double>(info.samplerate)));
}

}  // namespace portico::platform
