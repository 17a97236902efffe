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

// The largest sound, in bytes of decoded 16-bit samples, that is decoded into memory when
// libsndfile cannot read it (about 23 minutes of 48 kHz stereo).
inline constexpr size_t kMaxDecodedSoundBytes = size_t{256} << 20;

// The format of the sound file at `path` / held in `data`. Sounds in an MP4 or QuickTime container
// libsndfile cannot read (such as AAC in an M4A file) are decoded whole by GStreamer, on the
// calling thread. Fails (kAudioPlayerErrorDomain) when neither reads it or it has no sample rate.
base::Result<AudioPlayer::Format> readFormat(const std::filesystem::path& path);
base::Result<AudioPlayer::Format> readFormat(std::span<const uint8_t> data);

// The samples of the sound file at `path` as one channel (channels averaged) of 16-bit samples at
// `sampleRate` (nearest sample), at most `maxFrames` of them. Fails when the file cannot be read.
base::Result<std::vector<int16_t>> readMono16(const std::filesystem::path& path, int sampleRate,
                                              size_t maxFrames);

struct MemorySound;

// A sound file read in order, from the start or from a frame sought to: the source of a playing
// pipeline. Samples come as interleaved native-endian signed integers of sampleBits() bits, so
// that sounds of up to 16 bits arrive exactly as stored. One thread at a time.
class SoundReader {
 public:
  // Opens the sound file at `path` / held in `data` (kept by the reader). A sound readFormat()
  // hands to GStreamer is decoded whole into memory first, on the calling thread. Fails
  // (kAudioPlayerErrorDomain) as readFormat() does.
  static base::Result<std::unique_ptr<SoundReader>> open(const std::filesystem::path& path);
  static base::Result<std::unique_ptr<SoundReader>> open(std::vector<uint8_t> data);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  int sampleRate() const { return sampleRate_; }
  int channels() const { return channels_; }
  int64_t frames() const { return frames_; }
  // 16 for sounds of up to 16 bits a sample, else 32.
  int sampleBits() const { return sampleBits_; }

  // Reads up to `frames` frames into `out` (room for frames × channels() samples of
  // sampleBits()); answers the frames read, 0 at the end or on a read error.
  int64_t read(void* out, int64_t frames);
  // Moves to `frame` (clamped to the sound); false when the file cannot seek.
  bool seek(int64_t frame);

 private:
  SoundReader() = default;
  static base::Result<std::unique_ptr<SoundReader>> finishOpen(std::unique_ptr<SoundReader> reader,
                                                               void* file, const std::string& what);
  // A reader of `decoded` (a gst::DecodedSound) or its failure.
  template <typename Decoded>
  static base::Result<std::unique_ptr<SoundReader>> fromDecoded(Decoded decoded);

  void* file_ = nullptr;                 // SNDFILE*
  std::unique_ptr<MemorySound> memory_;  // the bytes of a sound read from memory
  std::vector<int16_t> decoded_;         // the samples of a sound GStreamer decoded (no file_)
  int64_t decodedFrame_ = 0;             // the next frame of decoded_ to read
  int sampleRate_ = 0;
  int channels_ = 0;
  int64_t frames_ = 0;
  int sampleBits_ = 16;
};

// A WAV file being written. Main thread only.
class WavWriter {
 public:
  // Creates (or truncates) the file at `path` and writes its header: `sampleRate`, `channels`,
  // `bitsPerSample` (8, 16, 24 or 32 bit PCM). Fails with the reason when it cannot.
  static base::Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path,
                                                         int sampleRate, int channels,
                                                         int bitsPerSample);
  // The same into the file open at `fd`, for reading and writing, which the writer takes over
  // (it is closed whatever the outcome): the file is emptied first. `name` names the file in
  // errors.
  static base::Result<std::unique_ptr<WavWriter>> create(int fd, const std::string& name,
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
