#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"
#include "platform/media/AudioPlayer.h"

// The media module's access to sound files, over libsndfile. Private to the module.
namespace portico::platform::soundfile {

// The format of the sound file at `path` / held in `data`. Fails (kAudioPlayerErrorDomain) when it
// is no sound file libsndfile reads or has no sample rate.
base::Result<AudioPlayer::Format> readFormat(const std::filesystem::path& path);
base::Result<AudioPlayer::Format> readFormat(std::span<const uint8_t> data);

// The samples of the sound file at `path` as one channel (channels averaged) of 16-bit samples at
// `sampleRate` (nearest sample), at most `maxFrames` of them. Fails when the file cannot be read.
base::Result<std::vector<int16_t>> readMono16(const std::filesystem::path& path, int sampleRate,
                                              size_t maxFrames);

// A WAV file being written. Main thread only.
class WavWriter {
 public:
  // Creates (or truncates) the file at `path` and writes its header: `sampleRate`, `channels`,
  // `bitsPerSample` (8, 16, 24 or 32 bit PCM). Fails with the reason when it cannot.
  static base::Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path,
                                                         int sampleRate, int channels,
                                                         int bitsPerSample);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends `frames` (one 16-bit sample per channel each, interleaved). Fails with the reason
  // when not all of them were written.
  base::Status write(std::span<const int16_t> samples);
  // Completes the header and closes the file; fails when that cannot be done. Also done, with the
  // outcome dropped, on destruction.
  base::Status close();

 private:
  explicit WavWriter(void* file, int channels) : file_(file), channels_(channels) {}
  void* file_;  // SNDFILE*
  int channels_;
};

}  // namespace portico::platform::soundfile
