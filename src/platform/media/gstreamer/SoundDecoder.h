#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"

// Sounds libsndfile cannot read (such as AAC in an MP4 container), decoded whole by GStreamer.
namespace portico::platform::gst {

// A sound decoded into memory: interleaved native-endian 16-bit samples at the sound's own rate
// and channels.
struct DecodedSound {
  int sampleRate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
};

// Decodes the sound file at `path` / held in `data` on the calling thread, which waits for it.
// Fails (kAudioPlayerErrorDomain) with "`what` cannot be read: reason" when GStreamer cannot
// decode it, it has no sound, or its samples would take more than `maxBytes`.
base::Result<DecodedSound> decodeSound(const std::filesystem::path& path, size_t maxBytes,
                                       const std::string& what);
base::Result<DecodedSound> decodeSound(std::span<const uint8_t> data, size_t maxBytes,
                                       const std::string& what);

}  // namespace portico::platform::gst
