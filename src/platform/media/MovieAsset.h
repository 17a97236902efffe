#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/Result.h"
#include "platform/Geometry.h"

namespace portico::platform {

// The error domain of movie files that cannot be read, and its codes.
inline constexpr const char* kMovieAssetErrorDomain = "PorticoMovieAssetErrorDomain";
enum MovieAssetErrorCode : int64_t {
  kMovieAssetErrorFile = 1,     // the file cannot be read
  kMovieAssetErrorFormat = 2,   // not a QuickTime or MP4 file (no movie box), or a damaged one
  kMovieAssetErrorTooLarge = 3  // the movie box is larger than kMovieAssetMaxMovieBox
};

// The largest movie box ("moov": the description of the tracks, not their samples) read. Real
// movies' boxes are a few hundred kilobytes at most.
inline constexpr uint64_t kMovieAssetMaxMovieBox = uint64_t{32} * 1024 * 1024;

// What a QuickTime (.mov) or MP4 file says about itself: its duration, from the movie header box
// ("mvhd"), and the natural size of its first video track, from that track's header ("tkhd",
// before its transform). Only box headers and the movie box are read, never the media samples;
// every length is checked against the data. Value type; thread-safe.
class MovieAsset {
 public:
  // Reads the file's top-level box headers and its movie box. Fails with kMovieAssetErrorFile,
  // kMovieAssetErrorFormat (no movie box, or a movie box without a readable movie header) or
  // kMovieAssetErrorTooLarge.
  static base::Result<MovieAsset> open(const std::filesystem::path& path);
  // The same for a whole file in memory.
  static base::Result<MovieAsset> parse(std::span<const uint8_t> file);

  // The duration in seconds (the movie header's duration over its time scale); 0 when the
  // header gives no time scale or marks the duration unknown.
  double duration() const { return duration_; }
  // The video track's width and height in points; (0, 0) for a movie without a video track.
  Size naturalSize() const { return naturalSize_; }

 private:
  double duration_ = 0;
  Size naturalSize_;
};

}  // namespace portico::platform
