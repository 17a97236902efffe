#include "platform/media/MovieAsset.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileStream.h"

namespace portico::platform {
namespace {

base::Error movieError(int64_t code, std::string description) {
  return base::Error::withDescription(kMovieAssetErrorDomain, code, description);
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// One box: its four-letter type and its body (after the header).
struct Box {
  char type[4];
  std::span<const uint8_t> body;
};

// The boxes inside `data`, in order. A box whose size runs past the data, or is smaller than its
// header, ends the list (what came before it is kept). A size of 0 means "to the end".
std::vector<Box> boxesIn(std::span<const uint8_t> data) {
  std::vector<Box> out;
  size_t at = 0;
  while (data.size() - at >= 8) {
    uint64_t size = be32(&data[at]);
    size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) break;
      size = be64(&data[at + 8]);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    if (size < header || size > data.size() - at) break;
    Box box;
    std::memcpy(box.type, &data[at + 4], 4);
    box.body = data.subspan(at + header, static_cast<size_t>(size) - header);
    out.push_back(box);
    at += static_cast<size_t>(size);
  }
  return out;
}

bool is(const Box& box, const char (&type)[5]) { return std::memcmp(box.type, type, 4) == 0; }

std::optional<Box> child(std::span<const uint8_t> data, const char (&type)[5]) {
  for (const Box& box : boxesIn(data)) {
    if (is(box, type)) return box;
  }
  return std::nullopt;
}

// The duration in seconds from a movie header's body; nothing when it is cut short.
std::optional<double> movieHeaderDuration(std::span<const uint8_t> mvhd) {
  if (mvhd.empty()) return std::nullopt;
  const bool wide = mvhd[0] == 1;  // version 1: 64-bit times and duration
  const size_t need = wide ? 4 + 8 + 8 + 4 + 8 : 4 + 4 + 4 + 4 + 4;
  if (mvhd.size() < need) return std::nullopt;
  const uint32_t timescale = be32(&mvhd[wide ? 20 : 12]);
  const uint64_t duration = wide ? be64(&mvhd[24]) : be32(&mvhd[16]);
  const uint64_t unknown = wide ? ~uint64_t{0} : uint64_t{0xFFFFFFFF};
  if (timescale == 0 || duration == unknown) return 0.0;
  return static_cast<double>(duration) / timescale;
}

// The width and height (16.16 fixed point) from a track header's body; nothing when cut short.
std::optional<Size> trackHeaderSize(std::span<const uint8_t> tkhd) {
  if (tkhd.empty()) return std::nullopt;
  // version+flags, times, track id, reserved, duration, then 8 reserved, layer, alternate
  // group, volume, 2 reserved and the 36-byte matrix.
  const size_t sizeAt = (tkhd[0] == 1 ? 4 + 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4 + 4) + 52;
  if (tkhd.size() < sizeAt + 8) return std::nullopt;
  return Size{be32(&tkhd[sizeAt]) / 65536.0, be32(&tkhd[sizeAt + 4]) / 65536.0};
}

// True when a track's media handler ("mdia" > "hdlr") is the video handler "vide".
bool isVideoTrack(std::span<const uint8_t> trak) {
  std::optional<Box> mdia = child(trak, "mdia");
  if (!mdia) return false;
  std::optional<Box> hdlr = child(mdia->body, "hdlr");
  // version+flags, pre-defined, then the handler type.
  return hdlr && hdlr->body.size() >= 12 && std::memcmp(&hdlr->body[8], "vide", 4) == 0;
}

base::Status readMovieBox(std::span<const uint8_t> moov, double& duration, Size& size) {
  std::optional<Box> mvhd = child(moov, "mvhd");
  std::optional<double> seconds = mvhd ? movieHeaderDuration(mvhd->body) : std::nullopt;
  if (!seconds) return movieError(kMovieAssetErrorFormat, "The movie has no readable header");
  duration = *seconds;
  for (const Box& box : boxesIn(moov)) {
    if (!is(box, "trak") || !isVideoTrack(box.body)) continue;
    std::optional<Box> tkhd = child(box.body, "tkhd");
    if (std::optional<Size> found = tkhd ? trackHeaderSize(tkhd->body) : std::nullopt) {
      size = *found;
      break;
    }
  }
  return {};
}

}  // namespace

base::Result<MovieAsset> MovieAsset::parse(std::span<const uint8_t> file) {
  for (const Box& box : boxesIn(file)) {
    if (!is(box, "moov")) continue;
    if (box.body.size() > kMovieAssetMaxMovieBox) {
      return movieError(kMovieAssetErrorTooLarge, "The movie box is too large");
    }
    MovieAsset asset;
    PORTICO_TRY(readMovieBox(box.body, asset.duration_, asset.naturalSize_));
    return asset;
  }
  return movieError(kMovieAssetErrorFormat, "The file holds no movie box");
}

base::Result<MovieAsset> MovieAsset::open(const std::filesystem::path& path) {
  InputFileStream in(path);
  if (!in) return movieError(kMovieAssetErrorFile, "Cannot open " + path.string());
  in.seekg(0, std::ios::end);
  const auto end = static_cast<uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  // Walk the top-level box headers (the media data may be gigabytes) to the movie box.
  uint64_t at = 0;
  while (true) {
    uint8_t header[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    uint64_t size = be32(header);
    uint64_t headerSize = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = be64(header + 8);
      headerSize = 16;
    }
    if (size == 0) size = end - at;  // the last box, to the end of the file
    // A box smaller than its header or running past the end ends the walk, as in parse().
    if (size < headerSize || size > end - at) break;
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      if (size - headerSize > kMovieAssetMaxMovieBox) {
        return movieError(kMovieAssetErrorTooLarge, "The movie box is too large");
      }
      std::vector<uint8_t> body(static_cast<size_t>(size - headerSize));
      if (!in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size())))
        return movieError(kMovieAssetErrorFormat, "The movie box is cut short");
      MovieAsset asset;
      PORTICO_TRY(readMovieBox(body, asset.duration_, asset.naturalSize_));
      return asset;
    }
    at += size;
  }
  if (in.bad()) return movieError(kMovieAssetErrorFile, "Cannot read " + path.string());
  return movieError(kMovieAssetErrorFormat, "The file holds no movie box");
}

}  // namespace portico::platform
