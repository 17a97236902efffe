#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/Result.h"

namespace portico::platform {

// The domain of the audio player's errors.
inline constexpr const char* kAudioPlayerErrorDomain = "PorticoAudioPlayerErrorDomain";

// Plays one sound file. There is no sound device here: a player knows its file's length and
// format, and playing is not simulated. Main thread only.
class AudioPlayer {
 public:
  // A player for the sound file at `path`. Fails (kAudioPlayerErrorDomain, with the reader's
  // reason) when the file is missing or is no sound file the platform reads (WAV, AIFF, AU, FLAC,
  // Ogg and the other formats of libsndfile).
  static base::Result<std::unique_ptr<AudioPlayer>> create(const std::filesystem::path& path);

  // The sound's length in seconds: its frames divided by its sample rate.
  double duration() const { return duration_; }

  // The page-given id of the media the player plays.
  const std::string& mediaId() const { return mediaId_; }
  void setMediaId(std::string id) { mediaId_ = std::move(id); }

 private:
  explicit AudioPlayer(double duration) : duration_(duration) {}

  double duration_ = 0;
  std::string mediaId_;
};

}  // namespace portico::platform
