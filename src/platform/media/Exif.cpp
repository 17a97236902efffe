// The EXIF orientation of a JPEG file, read from its markers without a JPEG library.
#include <cstring>

#include "platform/media/Image.h"

namespace portico::platform {
namespace {

constexpr int kUp = 1;

// The Orientation entry of the first IFD of a TIFF structure (the payload of an "Exif" segment
// after its six-byte name); kUp when there is none or the structure is damaged.
int tiffOrientation(std::span<const uint8_t> tiff) {
  if (tiff.size() < 8) return kUp;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return kUp;
  // Callers check that [at, at + 2) and [at, at + 4) lie inside.
  auto u16 = [&](size_t at) {
    return little ? static_cast<uint32_t>(tiff[at] | tiff[at + 1] << 8)
                  : static_cast<uint32_t>(tiff[at] << 8 | tiff[at + 1]);
  };
  auto u32 = [&](size_t at) {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return kUp;
  const size_t ifd = u32(4);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return kUp;
  const size_t count = u16(ifd);
  // Entries past the end of the data are not read: a damaged count ends the walk.
  const size_t fits = (tiff.size() - ifd - 2) / 12;
  for (size_t i = 0; i < count && i < fits; ++i) {
    const size_t entry = ifd + 2 + i * 12;
    // Tag 0x0112 (Orientation), type 3 (SHORT), count 1: the value sits in the entry itself.
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return kUp;
    const uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : kUp;
  }
  return kUp;
}

}  // namespace

int jpegExifOrientation(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return kUp;
  size_t at = 2;
  // Each round moves past at least two bytes, so the walk ends within the data.
  while (at + 2 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return kUp;  // not a marker: damaged
    const uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    // Markers without a length: TEM, the restart markers and a repeated start of image.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The picture data (start of scan) or the end: no EXIF segment came before it.
    if (marker == 0xDA || marker == 0xD9) return kUp;
    if (jpeg.size() - at < 2) return kUp;
    const size_t length = size_t{jpeg[at]} << 8 | jpeg[at + 1];
    if (length < 2 || length > jpeg.size() - at) return kUp;
    std::span<const uint8_t> payload = jpeg.subspan(at + 2, length - 2);
    // The first "Exif" APP1 segment decides (an XMP segment also uses APP1).
    if (marker == 0xE1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      return tiffOrientation(payload.subspan(6));
    }
    at += length;
  }
  return kUp;
}

}  // namespace portico::platform
