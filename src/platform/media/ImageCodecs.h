#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/media/Image.h"

// The codecs behind Image, one per library, each in the folder of its library. Every function is
// thread-safe and reports failures as kImageErrorDomain errors.
namespace portico::platform::codec {

// An error of kImageErrorDomain with `code` and `description`.
base::Error imageError(int64_t code, std::string_view description);
// The kImageErrorTooLarge error for a picture of width × height pixels over `maxPixels`.
base::Error tooLargeError(uint64_t width, uint64_t height, uint64_t maxPixels);

bool isJPEG(std::span<const uint8_t> data);
// Decodes a JPEG picture; refuses one whose header claims more than `maxPixels` pixels before
// allocating its pixels.
base::Result<Image> decodeJPEG(std::span<const uint8_t> data, uint64_t maxPixels);
// Encodes `image`'s stored pixels (alpha dropped) at `quality` 1-100, with an EXIF orientation
// marker when the orientation is not Up.
base::Result<base::Bytes> encodeJPEG(const Image& image, int quality);

bool isPNG(std::span<const uint8_t> data);
// Decodes a PNG picture; refuses one whose header claims more than `maxPixels` pixels before
// allocating its pixels.
base::Result<Image> decodePNG(std::span<const uint8_t> data, uint64_t maxPixels);
// decodePNG() by libpng alone: every PNG kind, and the errors as libpng words them.
base::Result<Image> decodePNGWithLibpng(std::span<const uint8_t> data, uint64_t maxPixels);
// decodePNG() of the common kinds in one pass (8-bit grey, grey and alpha, RGB or RGBA, not
// interlaced, no palette or transparency chunk), for a file that is sound up to the end of its
// picture data; nothing for any other file, which decodePNGWithLibpng() then decodes or refuses.
// Where both decode, the pixels are the same; a few malformed compressed streams zlib refuses
// (with matching checksums, so written that way) decode here.
std::optional<Image> decodeCommonPNG(std::span<const uint8_t> data, uint64_t maxPixels);
base::Result<base::Bytes> encodePNG(const Image& image);

bool isGIF(std::span<const uint8_t> data);
// Decodes the first frame of a GIF picture onto its logical screen; refuses one whose screen
// claims more than `maxPixels` pixels before allocating its pixels.
base::Result<Image> decodeGIF(std::span<const uint8_t> data, uint64_t maxPixels);

}  // namespace portico::platform::codec
